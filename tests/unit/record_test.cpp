#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <thread>

#include "cli/options.h"
#include "record/recording.h"
#include "tests/support/memory_desktop.h"

using json = nlohmann::json;
using memdesk::ManualQueue;
using memdesk::MemoryDesktop;
using memdesk::MemoryStream;
using memdesk::ProcessExit;
using platform::CaptureDisplay;
using platform::CaptureWindow;
using platform::Rect;
using platform::Screen;
using platform::ShareableContent;

namespace {

const platform::SerialQueue atOnce = [](std::function<void()> task) { task(); };

// Runs `body`; answers the message and status of a failure, or nothing when it returned.
template <typename Body>
std::optional<std::pair<std::string, int>> failureOf(MemoryDesktop& desktop, Body body) {
  desktop.error.clear();
  try {
    body();
  } catch (const ProcessExit& exit) {
    return std::make_pair(desktop.error, exit.status);
  }
  return std::nullopt;
}

std::vector<json> outputLines(const MemoryDesktop& desktop) {
  std::vector<json> lines;
  size_t start = 0;
  while (start < desktop.output.size()) {
    const size_t end = desktop.output.find('\n', start);
    lines.push_back(json::parse(desktop.output.substr(start, end - start)));
    start = end + 1;
  }
  return lines;
}

std::vector<std::string> eventNames(const MemoryDesktop& desktop) {
  std::vector<std::string> names;
  for (const auto& line : outputLines(desktop)) names.push_back(line["event"]);
  return names;
}

Screen screen(Rect frame, std::optional<int64_t> number, double scale) {
  Screen made;
  made.frame = frame;
  made.number = number;
  made.scale = scale;
  return made;
}

}  // namespace

TEST(RecordOptionsTest, ReadsTheTableAndRefusesWhatCannotNameARateOrAPosition) {
  const struct {
    std::vector<std::string> words;
    int32_t fps;
    std::optional<uint32_t> windowId;
    int64_t display;
    std::optional<double> max;
    bool cursor;
    const char* failure;
  } cases[] = {
      {{"--output", "a.mov"}, 60, std::nullopt, 1, std::nullopt, false, nullptr},
      {{"--output", "a.mov", "--fps", "29.97"}, 29, std::nullopt, 1, std::nullopt, false, nullptr},
      {{"--output", "a.mov", "--fps", "fast"}, 60, std::nullopt, 1, std::nullopt, false, nullptr},
      {{"--output", "a.mov", "--window-id", "abc", "--display", "2"}, 60, std::nullopt, 2, std::nullopt, false,
       nullptr},
      {{"--output", "a.mov", "--window-id", "4194307", "--display", "2.9"}, 60, 4194307u, 2, std::nullopt, false,
       nullptr},
      {{"--output", "a.mov", "--window-id", "4294967296"}, 60, std::nullopt, 1, std::nullopt, false, nullptr},
      {{"--output", "a.mov", "--window-id", "-1"}, 60, std::nullopt, 1, std::nullopt, false, nullptr},
      {{"--output", "a.mov", "--max", "2.5", "--cursor"}, 60, std::nullopt, 1, 2.5, true, nullptr},
      {{"--output", "a.mov", "--max", "soon"}, 60, std::nullopt, 1, std::nullopt, false, nullptr},
      {{"--output", "a.mov", "--max", "nan"}, 60, std::nullopt, 1, std::nullopt, false, nullptr},
      {{"--fps", "30"}, 0, std::nullopt, 0, std::nullopt, false, "record needs --output\n"},
      {{"--output", "a.mov", "--fps", "0.5"}, 0, std::nullopt, 0, std::nullopt, false,
       "record needs --fps between 1 and 1000\n"},
      {{"--output", "a.mov", "--fps", "-30"}, 0, std::nullopt, 0, std::nullopt, false,
       "record needs --fps between 1 and 1000\n"},
      {{"--output", "a.mov", "--fps", "inf"}, 0, std::nullopt, 0, std::nullopt, false,
       "record needs --fps between 1 and 1000\n"},
      {{"--output", "a.mov", "--fps", "2147483648"}, 0, std::nullopt, 0, std::nullopt, false,
       "record needs --fps between 1 and 1000\n"},
      {{"--output", "a.mov", "--fps", "1000.9"}, 1000, std::nullopt, 1, std::nullopt, false, nullptr},
      {{"--output", "a.mov", "--fps", "1001"}, 0, std::nullopt, 0, std::nullopt, false,
       "record needs --fps between 1 and 1000\n"},
      {{"--output", "a.mov", "--display", "0.5"}, 0, std::nullopt, 0, std::nullopt, false,
       "record needs --display of 1 or more\n"},
      {{"--output", "a.mov", "--display", "nan"}, 0, std::nullopt, 0, std::nullopt, false,
       "record needs --display of 1 or more\n"},
  };
  for (const auto& c : cases) {
    memdesk::InstalledDesktop installed;
    command = "record";
    args = c.words;
    RecordOptions options;
    const auto failure = failureOf(installed.desktop, [&] { options = recordOptions(); });
    const std::string what = ::testing::PrintToString(c.words);
    if (c.failure) {
      ASSERT_TRUE(failure) << what;
      EXPECT_EQ(failure->first, c.failure) << what;
      EXPECT_EQ(failure->second, 1) << what;
      continue;
    }
    ASSERT_FALSE(failure) << what << failure->first;
    EXPECT_EQ(options.output, "a.mov") << what;
    EXPECT_EQ(options.fps, c.fps) << what;
    EXPECT_EQ(options.windowId, c.windowId) << what;
    EXPECT_EQ(options.display, c.display) << what;
    EXPECT_EQ(options.max, c.max) << what;
    EXPECT_EQ(options.cursor, c.cursor) << what;
  }
}

TEST(ContentSelectionTest, PicksTheDisplayByPositionAmongNumberedScreens) {
  const std::vector<Screen> screens{screen({0, 0, 1280, 800}, 7, 1.0), screen({1280, 0, 1920, 1080}, std::nullopt, 3.0),
                                    screen({3200, 0, 1600, 900}, 9, 2.0)};
  const ShareableContent content{{{9, 1600, 900}, {7, 1280, 800}, {5, 640, 480}}, {}};
  const struct {
    int64_t display;
    std::vector<Screen> screens;
    uint32_t chosen;
    double width, scale;
  } cases[] = {
      {1, screens, 7, 1280, 1.0},
      {2, screens, 9, 1600, 2.0},                 // the unnumbered screen is skipped
      {3, screens, 7, 1280, 1.0},                 // past the numbered screens: the first one
      {1, {screen({0, 0, 10, 10}, 4, 1.5)}, 9, 1600, 1.5},  // no display has the number: the content's first
      {1, {}, 9, 1600, 2.0},                      // no screens at all
  };
  for (const auto& c : cases) {
    memdesk::InstalledDesktop installed;
    RecordOptions options;
    options.display = c.display;
    const auto selection = selectContent(content, std::nullopt, c.screens, options);
    EXPECT_EQ(selection.filter.kind, platform::ContentFilter::Kind::display) << c.display;
    EXPECT_EQ(selection.filter.id, c.chosen) << c.display;
    EXPECT_EQ(selection.width, c.width) << c.display;
    EXPECT_EQ(selection.scale, c.scale) << c.display;
  }
}

TEST(ContentSelectionTest, AWindowTakesTheScaleOfTheScreenHoldingItsCentre) {
  // The second screen stands to the right of the primary, its top 200 points lower (bottom-up frames).
  const std::vector<Screen> screens{screen({0, 0, 1000, 800}, 1, 1.0), screen({1000, -400, 800, 1000}, 2, 2.0)};
  const ShareableContent content{{{1, 1000, 800}},
                                 {{11, {100, 100, 401, 301}}, {12, {1200, 500, 300, 200}}, {13, {5000, 0, 10, 10}}}};
  const struct {
    uint32_t window;
    double width, height, scale;
  } cases[] = {{11, 401, 301, 1.0}, {12, 300, 200, 2.0}, {13, 10, 10, 1.0}};
  for (const auto& c : cases) {
    memdesk::InstalledDesktop installed;
    RecordOptions options;
    options.windowId = c.window;
    options.display = 2;  // not used in window mode
    const auto selection = selectContent(content, std::nullopt, screens, options);
    EXPECT_EQ(selection.filter.kind, platform::ContentFilter::Kind::window);
    EXPECT_EQ(selection.filter.id, c.window);
    EXPECT_EQ(selection.width, c.width);
    EXPECT_EQ(selection.height, c.height);
    EXPECT_EQ(selection.scale, c.scale) << c.window;
  }
}

TEST(ContentSelectionTest, FailsWithTheCommandsMessages) {
  const struct {
    std::optional<ShareableContent> content;
    std::optional<std::string> error;
    std::optional<uint32_t> window;
    const char* message;
  } cases[] = {
      {std::nullopt, "The display cannot be opened", std::nullopt,
       "Screen capture refused: The display cannot be opened. Screen Recording permission may be missing.\n"},
      {std::nullopt, std::nullopt, std::nullopt,
       "Screen capture refused: no content. Screen Recording permission may be missing.\n"},
      {ShareableContent{}, std::nullopt, std::nullopt, "No display to record\n"},
      {ShareableContent{{{1, 10, 10}}, {{5, {0, 0, 10, 10}}}}, std::nullopt, 42u, "Window 42 is gone\n"},
  };
  for (const auto& c : cases) {
    memdesk::InstalledDesktop installed;
    RecordOptions options;
    options.windowId = c.window;
    const auto failure = failureOf(installed.desktop, [&] { selectContent(c.content, c.error, {}, options); });
    ASSERT_TRUE(failure) << c.message;
    EXPECT_EQ(failure->first, c.message);
    EXPECT_EQ(failure->second, 1);
  }
}

TEST(StreamConfigurationTest, WholeEvenPixelsAndTheFixedValues) {
  const struct {
    double width, height, scale;
    int64_t pixelWidth, pixelHeight;
  } cases[] = {{801, 601, 1.0, 800, 600}, {801, 601, 2.0, 1602, 1202}, {1511, 900.7, 1.0, 1510, 900},
               {100.9, 3.4, 1.5, 150, 4}};
  for (const auto& c : cases) {
    memdesk::InstalledDesktop installed;
    RecordOptions options;
    options.fps = 29;
    options.cursor = true;
    ContentSelection selection;
    selection.width = c.width;
    selection.height = c.height;
    selection.scale = c.scale;
    const auto configuration = streamConfiguration(selection, options);
    EXPECT_EQ(configuration.width, c.pixelWidth) << c.width;
    EXPECT_EQ(configuration.height, c.pixelHeight) << c.height;
    EXPECT_EQ(configuration.minimumFrameIntervalFps, 29);
    EXPECT_EQ(configuration.pixelFormat, 1111970369u);
    EXPECT_TRUE(configuration.showsCursor);
    EXPECT_EQ(configuration.queueDepth, 8);
    EXPECT_TRUE(configuration.scalesToFit);
  }

  // Sizes no movie can hold are refused before any file is touched.
  const struct {
    double width, height, scale;
  } refused[] = {{1e300, 10, 1e300}, {16386, 100, 1.0}, {100, 1.9, 1.0}, {0, 0, 2.0}};
  for (const auto& c : refused) {
    memdesk::InstalledDesktop installed;
    ContentSelection selection;
    selection.width = c.width;
    selection.height = c.height;
    selection.scale = c.scale;
    const auto failure = failureOf(installed.desktop, [&] { streamConfiguration(selection, RecordOptions{}); });
    ASSERT_TRUE(failure) << c.width;
    EXPECT_EQ(failure->first, "Could not start recording: a movie's picture is 2 to 16384 pixels a side\n");
  }
}

TEST(VideoSettingsTest, CodecRateAndKeyFrameInterval) {
  using platform::VideoCodec;
  const struct {
    int64_t width, height, fps, rate;
    VideoCodec codec;
    int64_t keyFrames;
  } cases[] = {
      {1280, 720, 30, 12000000, VideoCodec::h264, 60},
      {800, 600, 60, 12000000, VideoCodec::h264, 120},
      {1920, 1080, 60, 31104000, VideoCodec::h264, 120},
      {4096, 2304, 30, 70778880, VideoCodec::h264, 60},
      {4098, 2304, 30, 70813440, VideoCodec::hevc, 60},
      {3024, 1964, 60, 89087040, VideoCodec::h264, 120},
      {5120, 2880, 60, 120000000, VideoCodec::hevc, 120},
      {2000000000, 2000000000, 2147483647, 120000000, VideoCodec::hevc, 4294967294},  // past 64 bits
  };
  for (const auto& c : cases) {
    const auto settings = videoSettings(c.width, c.height, c.fps);
    EXPECT_EQ(settings.codec, c.codec) << c.width;
    EXPECT_EQ(settings.averageBitRate, c.rate) << c.width;
    EXPECT_EQ(settings.maxKeyFrameInterval, c.keyFrames) << c.width;
    EXPECT_EQ(settings.expectedFrameRate, c.fps);
    EXPECT_EQ(settings.width, c.width);
    EXPECT_EQ(settings.height, c.height);
    EXPECT_TRUE(settings.realTime);
  }
}

namespace {

struct Recording : ::testing::Test {
  MemoryDesktop desktop;
  memdesk::Installed installed{desktop};
  ManualQueue frames;
  RecordingState state;
  RecordOptions options;

  Recording() {
    desktop.screenList = {screen({0, 0, 1280, 800}, 1, 1.0)};
    desktop.capture.content = ShareableContent{{{1, 1280, 800}}, {{77, {10, 20, 641, 481}}}};
    desktop.clock.wall = 1700000000.0;
    options.output = "/tmp/out.mov";
    options.fps = 30;
  }

  MemoryStream& start() {
    startRecording(options, state, atOnce, frames.queue());
    return *desktop.capture.streams.back();
  }

  // A sample on the host clock at `seconds`.
  static platform::Sample sample(std::optional<int64_t> status, double seconds, bool valid = true) {
    platform::Sample made;
    made.valid = valid;
    made.status = status;
    made.presentationTime = {std::llround(seconds * 1000000), 1000000, true};
    return made;
  }

  void push(MemoryStream& stream, const std::vector<int64_t>& statuses, double from = 1.0) {
    for (size_t i = 0; i < statuses.size(); ++i) stream.push(sample(statuses[i], from + i / 30.0));
    frames.drain();
  }

  // Calls finish and runs the queue; answers the exit status, or -1 when the process did not end.
  int finish(std::function<void()> stop = {}) {
    try {
      if (stop)
        stop();
      else
        state.slot.load()->finish();
      frames.drain();
    } catch (const ProcessExit& exit) {
      return exit.status;
    }
    return -1;
  }

  std::vector<std::string> writerCalls() const {
    std::vector<std::string> calls;
    for (const auto& entry : desktop.movies.log)
      if (entry.rfind("removeItem", 0) != 0 && entry.rfind("create", 0) != 0) calls.push_back(entry);
    return calls;
  }
};

}  // namespace

TEST_F(Recording, StartsTheStreamAndWritesCapturing) {
  options.windowId = 77;
  auto& stream = start();
  EXPECT_EQ(desktop.movies.log, (std::vector<std::string>{"removeItem /tmp/out.mov", "create /tmp/out.mov"}));
  EXPECT_EQ(desktop.capture.log, (std::vector<std::string>{"makeStream", "addOutput", "startCapture"}));
  EXPECT_EQ(stream.filter.kind, platform::ContentFilter::Kind::window);
  EXPECT_EQ(stream.configuration.width, 640);
  EXPECT_EQ(stream.configuration.height, 480);
  ASSERT_TRUE(desktop.movies.settings);
  EXPECT_EQ(desktop.movies.settings->width, 640);
  EXPECT_EQ(desktop.movies.settings->expectedFrameRate, 30);
  EXPECT_NE(state.slot.load(), nullptr);
  EXPECT_EQ(desktop.output, "{\"event\":\"capturing\",\"height\":480,\"scale\":1.0,\"width\":640}\n");
}

TEST_F(Recording, SetUpFailuresNameTheCause) {
  const struct {
    const char* what;
    std::function<void(MemoryDesktop&)> arrange;
    const char* message;
    bool published;
  } cases[] = {
      {"writer", [](MemoryDesktop& d) { d.movies.createError = "No such file or directory"; },
       "Could not start recording: No such file or directory\n", false},
      {"output", [](MemoryDesktop& d) { d.capture.addOutputError = "refused"; }, "Could not start recording: refused\n",
       false},
      {"start", [](MemoryDesktop& d) { d.capture.startError = "cannot grab"; }, "Could not start recording: cannot grab\n",
       true},
  };
  for (const auto& c : cases) {
    MemoryDesktop local;
    memdesk::Installed use(local);
    local.capture.content = ShareableContent{{{1, 1280, 800}}, {}};
    c.arrange(local);
    RecordingState localState;
    ManualQueue queue;
    const auto failure = failureOf(local, [&] { startRecording(options, localState, atOnce, queue.queue()); });
    ASSERT_TRUE(failure) << c.what;
    EXPECT_EQ(failure->first, c.message);
    EXPECT_EQ(failure->second, 1);
    EXPECT_EQ(local.output, "") << c.what;
    EXPECT_EQ(local.movies.log.front(), "removeItem /tmp/out.mov") << c.what;
    EXPECT_EQ(localState.slot.load() != nullptr, c.published) << c.what;
  }
}

TEST_F(Recording, StatusChangesWriteSuspendedAndResumed) {
  const struct {
    std::vector<int64_t> codes;
    std::vector<std::string> events;
    std::vector<std::string> statuses;
  } cases[] = {
      {{3, 0}, {"suspended", "resumed", "started"}, {"0:1", "3:1"}},
      {{0, 3, 3, 0}, {"started", "suspended", "resumed"}, {"0:2", "3:2"}},
      {{0, 3, 1, 0}, {"started", "suspended"}, {"0:2", "1:1", "3:1"}},
      {{1, 1, 2}, {}, {"1:2", "2:1"}},
  };
  for (const auto& c : cases) {
    MemoryDesktop local;
    memdesk::Installed use(local);
    local.capture.content = ShareableContent{{{1, 1280, 800}}, {}};
    RecordingState localState;
    ManualQueue queue;
    startRecording(options, localState, atOnce, queue.queue());
    local.output.clear();
    auto& stream = *local.capture.streams.back();
    for (size_t i = 0; i < c.codes.size(); ++i) stream.push(sample(c.codes[i], 1 + i / 30.0));
    queue.drain();
    EXPECT_EQ(eventNames(local), c.events) << ::testing::PrintToString(c.codes);
    local.output.clear();
    try {
      localState.slot.load()->finish();
      queue.drain();
    } catch (const ProcessExit&) {
    }
    EXPECT_EQ(outputLines(local).back()["statuses"], json(c.statuses)) << ::testing::PrintToString(c.codes);
  }
}

TEST_F(Recording, TheFirstCompleteFrameStartsTheMovieAndGivesItsOrigin) {
  auto& stream = start();
  desktop.output.clear();
  desktop.clock.hostMicroseconds = 2250000;  // the frame at 2.0 s is a quarter second old
  stream.push(sample(std::nullopt, 1.0));
  stream.push(sample(0, 1.5, false));
  stream.push(sample(1, 1.9));
  stream.push(sample(0, 2.0));
  stream.push(sample(0, 2.1));
  frames.drain();
  EXPECT_EQ(writerCalls(), (std::vector<std::string>{"startWriting", "startSession 2.000", "append 2.000", "append 2.100"}));
  const auto lines = outputLines(desktop);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["event"], "started");
  EXPECT_DOUBLE_EQ(lines[0]["origin"].get<double>(), (1700000000.0 - 0.25) * 1000);
}

TEST_F(Recording, FramesTheWriterIsNotReadyForAreDropped) {
  desktop.movies.readyAtFirst = false;
  auto& stream = start();
  push(stream, {0, 0});
  desktop.movies.writer->ready = true;
  push(stream, {0}, 3.0);
  desktop.movies.writer->ready = false;
  push(stream, {0}, 4.0);
  EXPECT_EQ(writerCalls(), (std::vector<std::string>{"startWriting", "startSession 1.000", "append 3.000"}));
  desktop.clock.hostMicroseconds = 5000000;
  desktop.output.clear();
  EXPECT_EQ(finish(), 0);
  const auto summary = outputLines(desktop).back();
  EXPECT_EQ(summary["frames"], 1);
  EXPECT_DOUBLE_EQ(summary["lastFrame"].get<double>(), 2.0);
  EXPECT_DOUBLE_EQ(summary["seconds"].get<double>(), 4.0);
}

TEST_F(Recording, TheLastFrameIsRepeatedAtTheEndOnlyWhenTheEndIsLater) {
  const struct {
    int64_t endMicroseconds;
    std::vector<std::string> closing;
  } cases[] = {
      {12000000, {"append 12.000", "endSession 12.000", "markAsFinished", "finishWriting"}},
      {10000000, {"endSession 10.000", "markAsFinished", "finishWriting"}},
  };
  for (const auto& c : cases) {
    MemoryDesktop local;
    memdesk::Installed use(local);
    local.capture.content = ShareableContent{{{1, 1280, 800}}, {}};
    RecordingState localState;
    ManualQueue queue;
    startRecording(options, localState, atOnce, queue.queue());
    auto& stream = *local.capture.streams.back();
    for (int i = 0; i <= 300; ++i) stream.push(sample(0, i / 30.0));  // 301 frames over 10 s
    queue.drain();
    local.movies.log.clear();
    local.output.clear();
    local.clock.hostMicroseconds = c.endMicroseconds;
    try {
      localState.slot.load()->finish();
      queue.drain();
      ADD_FAILURE() << "the process went on";
    } catch (const ProcessExit& exit) {
      EXPECT_EQ(exit.status, 0);
    }
    EXPECT_EQ(local.movies.log, c.closing);
    EXPECT_EQ(local.capture.log.back(), "stopCapture");
    const auto summary = outputLines(local);
    ASSERT_EQ(summary.size(), 1u);
    EXPECT_EQ(summary[0]["frames"], 301);
    EXPECT_DOUBLE_EQ(summary[0]["lastFrame"].get<double>(), 10.0);
    EXPECT_DOUBLE_EQ(summary[0]["seconds"].get<double>(), c.endMicroseconds / 1e6);
    EXPECT_EQ(summary[0]["status"], "ok");
  }
}

TEST_F(Recording, SummaryForms) {
  const struct {
    const char* what;
    std::vector<int64_t> codes;
    bool ready;
    bool completed;
    std::optional<std::string> error;
    std::string summary;
  } cases[] = {
      {"nothing arrived", {}, true, true, std::nullopt, R"({"event":"stopped","frames":0,"status":"no frames","statuses":[]})"},
      {"no complete frame", {1, 3}, true, true, std::nullopt,
       R"({"event":"stopped","frames":0,"status":"no frames","statuses":["1:1","3:1"]})"},
      {"complete", {0, 0}, true, true, std::nullopt,
       R"({"event":"stopped","frames":2,"lastFrame":1.0,"seconds":2.0,"status":"ok","statuses":["0:2"]})"},
      {"writer failed", {0}, true, false, "No space left on device",
       R"({"event":"stopped","frames":1,"lastFrame":0.0,"seconds":2.0,"status":"No space left on device","statuses":["0:1"]})"},
      {"writer failed silently", {0}, true, false, std::nullopt,
       R"({"event":"stopped","frames":1,"lastFrame":0.0,"seconds":2.0,"status":"failed","statuses":["0:1"]})"},
      {"started, nothing appended", {0}, false, true, std::nullopt,
       R"({"event":"stopped","frames":0,"seconds":2.0,"status":"ok","statuses":["0:1"]})"},
  };
  for (const auto& c : cases) {
    MemoryDesktop local;
    memdesk::Installed use(local);
    local.capture.content = ShareableContent{{{1, 1280, 800}}, {}};
    local.movies.readyAtFirst = c.ready;
    RecordingState localState;
    ManualQueue queue;
    startRecording(options, localState, atOnce, queue.queue());
    auto& stream = *local.capture.streams.back();
    for (size_t i = 0; i < c.codes.size(); ++i) stream.push(sample(c.codes[i], 1.0 + i));
    queue.drain();
    local.movies.writer->completed = c.completed;
    local.movies.writer->error = c.error;
    local.clock.hostMicroseconds = 3000000;
    local.output.clear();
    int status = -1;
    try {
      localState.slot.load()->finish();
      queue.drain();
    } catch (const ProcessExit& exit) {
      status = exit.status;
    }
    EXPECT_EQ(status, 0) << c.what;
    EXPECT_EQ(local.output, c.summary + "\n") << c.what;
    if (c.summary.find("no frames") != std::string::npos) {
      EXPECT_EQ(local.movies.log.size(), 2u) << "the writer is never started: " << c.what;
    }
  }
}

TEST_F(Recording, OnlyTheFirstStopHasAnEffect) {
  desktop.capture.stopCompletesAtOnce = false;
  auto& stream = start();
  push(stream, {0});
  desktop.output.clear();
  state.slot.load()->finish();
  timeLimitReached(state);
  stopRecording(state);
  frames.drain();
  EXPECT_EQ(desktop.capture.log.back(), "stopCapture");
  EXPECT_EQ(std::count(desktop.capture.log.begin(), desktop.capture.log.end(), "stopCapture"), 1);
  // A frame that comes while the stream is stopping is still appended and counted.
  push(stream, {0}, 2.0);
  desktop.clock.hostMicroseconds = 2500000;
  EXPECT_EQ(finish([&] {
              stream.completeStop();
              stopRecording(state);
            }),
            0);
  const auto lines = outputLines(desktop);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["frames"], 2);
}

TEST_F(Recording, AStreamErrorIsReportedThenTheMovieIsClosedWithoutStoppingTheStream) {
  auto& stream = start();
  push(stream, {0, 0});
  desktop.output.clear();
  desktop.clock.hostMicroseconds = 2000000;
  EXPECT_EQ(finish([&] {
              stream.stopWithError("The window went away");
              stopRecording(state);  // a later SIGINT
            }),
            0);
  EXPECT_EQ(eventNames(desktop), (std::vector<std::string>{"error", "stopped"}));
  EXPECT_EQ(outputLines(desktop)[0]["message"], "The window went away");
  EXPECT_EQ(std::count(desktop.capture.log.begin(), desktop.capture.log.end(), "stopCapture"), 0);
}

TEST_F(Recording, StopsBeforeTheRecorderExists) {
  RecordingState empty;
  timeLimitReached(empty);  // nothing to finish: the recording goes on
  const auto failure = failureOf(desktop, [&] { stopRecording(empty); });
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->second, 0);
  EXPECT_EQ(failure->first, "");
  EXPECT_EQ(desktop.output, "");
}

// The set-up runs on the main queue after whatever stop came first; the stream starts later, on a thread of
// its own, as a real capture does.
struct RecordingSetUp : Recording {
  ManualQueue mainQueue;

  RecordingSetUp() { desktop.capture.startCompletesAtOnce = false; }

  void request() { startRecording(options, state, mainQueue.queue(), frames.queue()); }

  // Runs the main queue, then the recorder's; the exit status, or -1 when the process goes on.
  int run() {
    try {
      mainQueue.drain();
      frames.drain();
    } catch (const ProcessExit& exit) {
      return exit.status;
    }
    return -1;
  }
};

TEST_F(RecordingSetUp, AStopBeforeTheSetUpRanEndsQuietlyAndTouchesNoFile) {
  request();
  const auto failure = failureOf(desktop, [&] { stopRecording(state); });
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->second, 0);
  EXPECT_EQ(desktop.output, "");
  EXPECT_TRUE(desktop.movies.log.empty());
  EXPECT_TRUE(desktop.capture.log.empty());
}

TEST_F(RecordingSetUp, AStopThatOvertakesTheStartEndsWithTheSummaryNotAFailure) {
  request();
  EXPECT_EQ(run(), -1);
  stopRecording(state);
  EXPECT_EQ(run(), 0);  // the stop answered the start with an error, which is no failure now
  EXPECT_EQ(desktop.error, "");
  EXPECT_EQ(eventNames(desktop), std::vector<std::string>{"stopped"});
  EXPECT_EQ(outputLines(desktop).back()["status"], "no frames");
  EXPECT_EQ(std::count(desktop.movies.log.begin(), desktop.movies.log.end(), "startWriting"), 0);
}

TEST_F(RecordingSetUp, AStartAnsweredOnAnotherThreadWritesCapturing) {
  request();
  run();
  std::thread([&] { desktop.capture.streams.back()->completeStart(std::nullopt); }).join();
  EXPECT_EQ(eventNames(desktop), std::vector<std::string>{"capturing"});
}

TEST_F(RecordingSetUp, ALimitEndsTheRecordingWhicheverTaskRunsFirst) {
  for (const bool limitFirst : {true, false}) {
    MemoryDesktop local;
    memdesk::Installed use(local);
    local.capture.content = ShareableContent{{{1, 1280, 800}}, {}};
    RecordingState localState;
    ManualQueue localMain;
    ManualQueue localFrames;
    startRecording(options, localState, localMain.queue(), localFrames.queue());
    int status = -1;
    try {
      if (limitFirst) timeLimitReached(localState);
      localMain.drain();
      if (!limitFirst) timeLimitReached(localState);
      localFrames.drain();
    } catch (const ProcessExit& exit) {
      status = exit.status;
    }
    EXPECT_EQ(status, 0) << limitFirst;
    EXPECT_EQ(eventNames(local).back(), "stopped") << limitFirst;
    EXPECT_EQ(outputLines(local).back()["status"], "no frames") << limitFirst;
    // Past the limit before the set-up, the capture is never started.
    EXPECT_EQ(std::count(local.capture.log.begin(), local.capture.log.end(), "startCapture"), limitFirst ? 0 : 1);
  }
}

TEST_F(Recording, ALostOutputStillFinishesTheMovieThenEndsWithStatusOne) {
  RecordingState empty;
  const auto failure = failureOf(desktop, [&] { outputGone(empty); });
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->second, 1);
  EXPECT_EQ(desktop.output, "");

  for (const bool byFailedWrite : {true, false}) {
    MemoryDesktop local;
    memdesk::Installed use(local);
    local.screenList = desktop.screenList;
    local.capture.content = desktop.capture.content;
    RecordingState localState;
    ManualQueue localFrames;
    startRecording(options, localState, atOnce, localFrames.queue());
    auto& stream = *local.capture.streams.back();
    stream.push(sample(0, 1.0));
    localFrames.drain();
    int status = -1;
    try {
      if (byFailedWrite) {
        local.outputClosed = true;
        stream.push(sample(3, 1.1));  // its "suspended" cannot be written
      } else {
        outputGone(localState);  // the reader went away while nothing was written
      }
      localFrames.drain();
    } catch (const ProcessExit& exit) {
      status = exit.status;
    }
    EXPECT_EQ(status, 1) << byFailedWrite;
    EXPECT_EQ(local.movies.log.back(), "finishWriting") << byFailedWrite;
    EXPECT_EQ(eventNames(local), (std::vector<std::string>{"capturing", "started"})) << byFailedWrite;
  }
}
