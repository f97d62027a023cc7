#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <atomic>
#include <future>
#include <iterator>
#include <nlohmann/json.hpp>
#include <thread>

#include "platform/linux/movie/loader.h"
#include "platform/linux/movie/writer.h"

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

// A clock that stands still until the test lets it run: then the writer's waits end at once, up to the time
// allowed, so that minutes of a recording pass in moments.
class SteppedClock : public MovieClock {
 public:
  int64_t now() override { return now_; }
  void waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& wake, int64_t deadline,
                 const std::function<bool()>& ready) override {
    for (;;) {
      if (ready()) {
        ++wakeups_;
        return;
      }
      const int64_t limit = limit_;
      if (deadline <= limit) {
        now_ = std::max<int64_t>(now_, deadline);
        return;
      }
      now_ = std::max<int64_t>(now_, limit);
      waiting_ = true;
      wake.wait_for(lock, std::chrono::milliseconds(1));
      waiting_ = false;
    }
  }

  // Lets the writer's time run to `time` and waits until it has done what falls before.
  void runTo(int64_t time) {
    limit_ = time;
    settle();
  }
  // Appends through `writer` and waits until the writer has taken the picture in and done with it.
  bool append(platform::MovieWriter& writer, const platform::Sample& sample) {
    const int64_t before = wakeups_;
    if (!writer.append(sample)) return false;
    if (!waitFor([&] { return wakeups_ > before; })) return false;
    settle();
    return true;
  }

 private:
  void settle() {
    if (!waitFor([&] { return waiting_ && now_ == limit_; })) ADD_FAILURE() << "the writer did not settle";
  }
  bool waitFor(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!condition()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
  }

  std::atomic<int64_t> now_ = 0;
  std::atomic<int64_t> limit_ = 0;
  std::atomic<int64_t> wakeups_ = 0;
  std::atomic<bool> waiting_ = false;
};

std::unique_ptr<platform::MovieWriter> create(const std::string& path, const VideoSettings& settings,
                                              std::shared_ptr<MovieClock> clock = systemMovieClock()) {
  auto writers = makeFfmpegMovieWriters(std::move(clock));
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
    // Memory, where syncing a fragment costs nothing: some tests write thousands.
    const std::filesystem::path base = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : std::filesystem::temp_directory_path();
    folder_ = base / ("movie-test-" + std::to_string(getpid()));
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
    // The idle second lasted longer than a picture stands: one repeat in it.
    EXPECT_EQ(stream["nb_read_frames"], "47");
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

double durationOf(const std::string& movie) {
  const json info = probe(movie);
  if (!info.contains("format") || !info["format"].contains("duration")) return 0;
  return std::stod(info["format"]["duration"].get<std::string>());
}

// The longest sample of the movie, in seconds.
double longestSample(const std::string& movie) {
  const std::string durations =
      run("ffprobe -v error -select_streams v:0 -show_entries packet=duration_time -of csv=p=0 '" + movie + "'");
  double longest = 0;
  std::istringstream lines(durations);
  for (std::string line; std::getline(lines, line);)
    if (!line.empty()) longest = std::max(longest, std::stod(line));
  return longest;
}

// A small movie's writer on `clock`, writing, its session started at 0; null when it could not start.
std::unique_ptr<platform::MovieWriter> startOnClock(const std::string& movie, std::shared_ptr<SteppedClock> clock) {
  auto writer = create(movie, {VideoCodec::h264, 64, 64, 100'000, 30, 60, true}, std::move(clock));
  if (!writer || !writer->startWriting()) return nullptr;
  writer->startSession(at(0));
  return writer;
}

// A picture that stays for longer than a sample may last (2^31 µs) makes a movie as long as the stretch, whether
// the writer's clock brings the repeats or a late frame does.
TEST_F(MovieWriterTest, AStillPictureOfAnyLengthMakesAValidMovie) {
  struct Case {
    const char* name;
    bool clockRuns;
    int64_t still;  // ns
  };
  const Case cases[] = {{"the clock runs through 40 minutes", true, 2400 * second},
                        {"the next frame comes 2,200 s later", false, 2200 * second}};
  for (const Case& item : cases) {
    SCOPED_TRACE(item.name);
    const std::string movie = path("still.mov");
    auto clock = std::make_shared<SteppedClock>();
    auto writer = startOnClock(movie, clock);
    ASSERT_TRUE(writer);
    ASSERT_TRUE(clock->append(*writer, picture(64, 64, 0, at(0))));
    if (item.clockRuns) clock->runTo(item.still);
    ASSERT_TRUE(clock->append(*writer, picture(64, 64, 1, at(item.still))));
    const Outcome outcome = finish(*writer, at(item.still + second / 2));
    ASSERT_TRUE(outcome.completed) << outcome.error.value_or("");

    EXPECT_NEAR(durationOf(movie), static_cast<double>(item.still) / second + 0.5, 0.1);
    EXPECT_LE(longestSample(movie), 1.01);
    EXPECT_EQ(decodeErrors(movie), "");
  }
}

// The file on disk stays within about a second of the screen while the screen is still or changes slowly, with
// no later frame to push the last picture out.
TEST_F(MovieWriterTest, TheFileKeepsUpWithAStillOrSlowScreen) {
  struct Case {
    const char* name;
    int64_t every;  // ns between changes
  };
  for (const Case& item : {Case{"one change, then still", 100 * second}, Case{"a change every 0.9 s", 9 * second / 10}}) {
    SCOPED_TRACE(item.name);
    const std::string movie = path("durable.mov");
    auto clock = std::make_shared<SteppedClock>();
    auto writer = startOnClock(movie, clock);
    ASSERT_TRUE(writer);
    const int64_t stretch = 5 * second;
    for (int64_t time = 0, index = 0; time < stretch; time += item.every, ++index) {
      clock->runTo(time);
      ASSERT_TRUE(clock->append(*writer, picture(64, 64, static_cast<int>(index), at(time))));
    }
    clock->runTo(stretch);
    // The disk's own thread writes what the writer gave it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (durationOf(movie) < 3.5 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_GE(durationOf(movie), 3.5);
    EXPECT_EQ(decodeErrors(movie), "");
    EXPECT_TRUE(finish(*writer, at(stretch)).completed);
  }
}

// A writer creates its file when writing starts, so that a recording that never gets a frame leaves nothing; a
// path that cannot take a file is refused at once, and nothing is made there either.
TEST_F(MovieWriterTest, TheFileIsCreatedOnlyWhenWritingStarts) {
  const VideoSettings settings{VideoCodec::h264, 320, 240, 12'000'000, 30, 60, true};
  const std::string dropped = path("dropped.mov");
  create(dropped, settings).reset();
  EXPECT_FALSE(std::filesystem::exists(dropped));

  const std::string unstarted = path("unstarted.mov");
  auto writer = create(unstarted, settings);
  ASSERT_TRUE(writer);
  EXPECT_FALSE(finish(*writer, at(0)).completed);
  EXPECT_FALSE(std::filesystem::exists(unstarted));

  const std::string started = path("started.mov");
  writer = create(started, settings);
  ASSERT_TRUE(writer);
  ASSERT_TRUE(writer->startWriting());
  EXPECT_TRUE(std::filesystem::exists(started));
  writer.reset();

  std::ofstream(path("plain-file")) << "x";
  std::filesystem::create_directories(path("folder.mov"));
  struct Case {
    std::string path;
    const char* error;
  };
  const Case cases[] = {{path("missing-folder/movie.mov"), "No such file or directory"},
                        {path("folder.mov"), "Is a directory"},
                        {path("plain-file/movie.mov"), "Not a directory"}};
  auto writers = makeFfmpegMovieWriters();
  for (const Case& item : cases) {
    SCOPED_TRACE(item.path);
    auto made = writers->create(item.path, settings);
    ASSERT_TRUE(std::holds_alternative<std::string>(made));
    EXPECT_EQ(std::get<std::string>(made), item.path + ": " + item.error);
  }
  EXPECT_FALSE(std::filesystem::exists(path("missing-folder")));
  EXPECT_TRUE(std::filesystem::is_directory(path("folder.mov")));
  EXPECT_EQ(contents(path("plain-file")), "x");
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
