#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <nlohmann/json.hpp>
#include <thread>

#include "platform/linux/movie_loader.h"
#include "platform/linux/movie_writer.h"

namespace linuxbackend {
namespace {

using nlohmann::json;
using platform::MediaTime;
using platform::VideoCodec;
using platform::VideoSettings;

constexpr int64_t second = 1'000'000'000;  // the host clock counts nanoseconds

struct Outcome {
  bool completed = false;
  std::optional<std::string> error;
};

std::string run(const std::string& command) {
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  char buffer[4096];
  while (size_t read = fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, read);
  pclose(pipe);
  return output;
}

json probe(const std::string& path) {
  return json::parse(run("ffprobe -v error -count_frames -show_entries stream=codec_name,width,height,"
                         "nb_read_frames,pix_fmt,color_primaries,color_transfer,color_space,color_range "
                         "-show_entries format=duration,format_name -of json '" + path + "'"));
}

// The errors that a full decode reports; empty for a sound movie.
std::string decodeErrors(const std::string& path) {
  return run("ffmpeg -nostdin -v error -i '" + path + "' -f null - 2>&1");
}

// A picture of one colour, with a bar whose place moves with `index`, so that every frame differs; or,
// `noisy`, of random pixels that cost the encoder all its bit rate.
platform::Sample picture(int width, int height, int index, MediaTime time, uint32_t bgra = 0xff204060,
                         bool noisy = false) {
  auto pixels = std::make_shared<std::vector<uint32_t>>(static_cast<size_t>(width) * height, bgra);
  for (int y = 0; y < height; ++y) (*pixels)[static_cast<size_t>(y) * width + (index * 7) % width] = 0xffffffff;
  uint32_t seed = static_cast<uint32_t>(index) * 2654435761u + 1;
  if (noisy)
    for (uint32_t& pixel : *pixels) pixel = (seed = seed * 1664525u + 1013904223u) | 0xff000000;
  auto buffer = std::shared_ptr<const platform::PixelBuffer>(
      new platform::PixelBuffer{reinterpret_cast<const uint8_t*>(pixels->data()), width, height, width * 4},
      [pixels](const platform::PixelBuffer* buffer) { delete buffer; });
  return platform::Sample{true, platform::frameComplete, time, buffer};
}

MediaTime at(int64_t nanoseconds) { return MediaTime{nanoseconds, 1'000'000'000, true}; }

std::unique_ptr<platform::MovieWriter> create(const std::string& path, const VideoSettings& settings) {
  auto writers = makeFfmpegMovieWriters();
  auto made = writers->create(path, settings);
  if (auto* error = std::get_if<std::string>(&made)) {
    ADD_FAILURE() << *error;
    return nullptr;
  }
  return std::move(std::get<std::unique_ptr<platform::MovieWriter>>(made));
}

// Appends every picture, waiting while the writer is busy, as a paced capture would.
bool appendWhenReady(platform::MovieWriter& writer, const platform::Sample& sample, int patience = 10) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(patience);
  while (!writer.readyForMoreMediaData()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return writer.append(sample);
}

Outcome finish(platform::MovieWriter& writer, MediaTime end) {
  writer.endSession(end);
  writer.markAsFinished();
  std::promise<Outcome> outcome;
  writer.finishWriting([&](bool completed, std::optional<std::string> error) {
    outcome.set_value({completed, std::move(error)});
  });
  return outcome.get_future().get();
}

std::string contents(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), {}};
}

class MovieWriterTest : public testing::Test {
 protected:
  void SetUp() override {
    folder_ = std::filesystem::temp_directory_path() / ("movie-test-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder_);
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }
  std::string path(const std::string& name) { return (folder_ / name).string(); }

  std::filesystem::path folder_;
};

TEST_F(MovieWriterTest, WritesTheCodecSizeColourAndTimingAsked) {
  struct Case {
    VideoCodec codec;
    const char* name;
  };
  for (const Case& item : {Case{VideoCodec::h264, "h264"}, Case{VideoCodec::hevc, "hevc"}}) {
    SCOPED_TRACE(item.name);
    const std::string movie = path(std::string(item.name) + ".mov");
    const VideoSettings settings{item.codec, 320, 240, 12'000'000, 30, 60, true};
    auto writer = create(movie, settings);
    ASSERT_TRUE(writer);
    const int64_t start = 5 * second;  // the host clock does not start at zero
    ASSERT_TRUE(writer->startWriting());
    writer->startSession(at(start));
    // 30 frames over one second, an idle second, then 15 more: a variable frame rate.
    int appended = 0;
    for (int index = 0; index < 45; ++index) {
      const int64_t time = start + index * second / 30 + (index >= 30 ? second : 0);
      appended += appendWhenReady(*writer, picture(320, 240, index, at(time)));
    }
    ASSERT_EQ(appended, 45);
    // The last frame was at 2.467 s; the stop comes half a second later and the repeat makes up the rest.
    ASSERT_TRUE(appendWhenReady(*writer, picture(320, 240, 44, at(start + 2967 * second / 1000))));
    const Outcome outcome = finish(*writer, at(start + 2967 * second / 1000));
    EXPECT_TRUE(outcome.completed) << outcome.error.value_or("");

    const json info = probe(movie);
    const json& stream = info["streams"][0];
    EXPECT_EQ(stream["codec_name"], item.name);
    EXPECT_EQ(stream["width"], 320);
    EXPECT_EQ(stream["height"], 240);
    EXPECT_EQ(stream["pix_fmt"], "yuv420p");
    EXPECT_EQ(stream["color_primaries"], "bt709");
    EXPECT_EQ(stream["color_transfer"], "bt709");
    EXPECT_EQ(stream["color_space"], "bt709");
    EXPECT_EQ(stream["color_range"], "tv");
    EXPECT_EQ(stream["nb_read_frames"], "46");
    EXPECT_NEAR(std::stod(info["format"]["duration"].get<std::string>()), 2.967, 1.0 / 30);
    EXPECT_EQ(decodeErrors(movie), "");
    // The encoders record their settings in the stream: the bit rate in kbit/s, the key-frame interval.
    const std::string bytes = contents(movie);
    EXPECT_NE(bytes.find("bitrate=12000"), std::string::npos);
    EXPECT_NE(bytes.find("keyint=60"), std::string::npos);
  }
}

TEST_F(MovieWriterTest, FitsAPictureOfAnotherSizeCentredOnBlack) {
  const std::string movie = path("resized.mov");
  auto writer = create(movie, VideoSettings{VideoCodec::h264, 320, 240, 12'000'000, 30, 60, true});
  ASSERT_TRUE(writer);
  ASSERT_TRUE(writer->startWriting());
  writer->startSession(at(0));
  // Half as wide and twice as tall, pure red: fitted to 60 × 240 in the middle.
  for (int index = 0; index < 3; ++index)
    ASSERT_TRUE(appendWhenReady(*writer, picture(80, 320, 0, at(index * second / 30), 0xffff0000)));
  ASSERT_TRUE(finish(*writer, at(second)).completed);

  const std::string rgb = run("ffmpeg -nostdin -v error -i '" + movie + "' -frames:v 1 -f rawvideo -pix_fmt rgb24 -");
  ASSERT_EQ(rgb.size(), 320u * 240 * 3);
  auto pixel = [&](int x, int y) {
    const auto* p = reinterpret_cast<const uint8_t*>(rgb.data()) + (static_cast<size_t>(y) * 320 + x) * 3;
    return std::array<int, 3>{p[0], p[1], p[2]};
  };
  for (auto [x, y] : {std::pair{10, 120}, std::pair{300, 120}}) {
    const auto border = pixel(x, y);
    EXPECT_LT(border[0] + border[1] + border[2], 30) << x;
  }
  const auto middle = pixel(165, 120);  // clear of the white bar at the picture's left edge
  EXPECT_GT(middle[0], 200);
  EXPECT_LT(middle[1] + middle[2], 40);
}

// A recording killed mid-way keeps a movie that reads and decodes, short of at most its last second and a half.
TEST_F(MovieWriterTest, AKilledWriterLeavesAPlayableMovie) {
  const std::string movie = path("killed.mov");
  int report[2];
  ASSERT_EQ(pipe(report), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(report[0]);
    auto writers = makeFfmpegMovieWriters();
    auto writer = std::move(std::get<0>(writers->create(movie, {VideoCodec::h264, 320, 240, 12'000'000, 30, 60, true})));
    writer->startWriting();
    writer->startSession(at(0));
    for (int index = 0;; ++index) {
      const int64_t time = index * second / 30;
      appendWhenReady(*writer, picture(320, 240, index, at(time)));
      if (index == 100) {
        const double seconds = static_cast<double>(time) / second;
        if (write(report[1], &seconds, sizeof seconds) != sizeof seconds) _exit(1);
        pause();  // killed here, with whatever is still in flight
      }
    }
  }
  close(report[1]);
  double appended = 0;
  ASSERT_EQ(read(report[0], &appended, sizeof appended), static_cast<ssize_t>(sizeof appended));
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  close(report[0]);

  const json info = probe(movie);
  ASSERT_TRUE(info.contains("format")) << info.dump();
  EXPECT_GE(std::stod(info["format"]["duration"].get<std::string>()), appended - 1.5);
  EXPECT_EQ(decodeErrors(movie), "");
}

TEST_F(MovieWriterTest, AWriteErrorFailsTheWriterWithItsDescription) {
  struct Case {
    const char* name;
    std::string movie;
    rlim_t sizeLimit;
    const char* error;
  };
  const Case cases[] = {
      {"device full", "/dev/full", RLIM_INFINITY, "No space left on device"},
      {"file size limit mid-way", path("limited.mov"), 300 * 1024, "File too large"},
  };
  for (const Case& item : cases) {
    SCOPED_TRACE(item.name);
    // A megabit per second of noise: the limit is reached in the third fragment.
    auto writer = create(item.movie, {VideoCodec::h264, 320, 240, 1'000'000, 30, 60, true});
    ASSERT_TRUE(writer);
    rlimit saved{};
    getrlimit(RLIMIT_FSIZE, &saved);
    const auto savedSignal = signal(SIGXFSZ, SIG_IGN);
    rlimit limited = saved;
    limited.rlim_cur = item.sizeLimit;
    setrlimit(RLIMIT_FSIZE, &limited);
    int appended = 0;
    bool refused = false;
    if (writer->startWriting()) {
      writer->startSession(at(0));
      // Frames until the writer stops taking them; it must stop within a few seconds of movie.
      for (int index = 0; index < 300 && !refused; ++index)
        refused = !appendWhenReady(*writer, picture(320, 240, index, at(index * second / 30), 0, true), 2);
      appended = 1;
    }
    const Outcome outcome = finish(*writer, at(10 * second));
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, savedSignal);

    EXPECT_FALSE(outcome.completed);
    EXPECT_EQ(outcome.error.value_or(""), item.error);
    if (item.sizeLimit != RLIM_INFINITY) {
      EXPECT_TRUE(appended && refused);
      EXPECT_FALSE(writer->readyForMoreMediaData());
      EXPECT_EQ(decodeErrors(item.movie), "");  // what was written before the failure still plays
    }
  }
}

TEST(MovieWritersTest, CreationFailsWithADescription) {
  auto writers = makeFfmpegMovieWriters();
  const VideoSettings settings{VideoCodec::h264, 320, 240, 12'000'000, 30, 60, true};
  auto missingFolder = writers->create("/nonexistent-folder/movie.mov", settings);
  ASSERT_TRUE(std::holds_alternative<std::string>(missingFolder));
  EXPECT_NE(std::get<std::string>(missingFolder).find("No such file or directory"), std::string::npos);

  MovieWritersLoader loader("/nonexistent-folder/libzelk-movie.so");
  auto unloadable = loader.create("/tmp/movie.mov", settings);
  ASSERT_TRUE(std::holds_alternative<std::string>(unloadable));
  EXPECT_NE(std::get<std::string>(unloadable).find("/nonexistent-folder/libzelk-movie.so"), std::string::npos);
}

}  // namespace
}  // namespace linuxbackend
