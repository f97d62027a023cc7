#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/platform.h"

// An in-memory desktop behind the platform seam: tests build applications, element trees, window-list
// entries, running applications and screens as data, run commands in-process, and read back every effect.
namespace memdesk {

// An accessibility element whose attributes are plain data.
struct MemoryElement : platform::ElementHandle {
  explicit MemoryElement(std::string label) : label(std::move(label)), serial(++made) {}

  std::string label;                               // names the element in the effect log
  uint64_t serial;                                 // unique in the process: its address
  int32_t pid = 0;                                 // owning process, for "AXFrontmost" writes
  std::map<std::string, platform::Value> attributes;
  std::map<std::string, int> hiddenForReads;       // attribute → how many first reads give nothing
  std::set<std::string> failingReads;              // attributes whose reads always give nothing
  std::set<std::string> refusedWrites;             // attributes whose writes are refused
  std::map<std::string, int> acceptedWritesBefore; // attribute → writes accepted before every later one is refused
  std::vector<std::string> actions;                // action names
  bool actionsUnreadable = false;
  std::set<std::string> refusedActions;            // actions that fail when performed
  bool unresponsive = false;                       // every call on it times out

 private:
  static inline uint64_t made = 0;
};
using ElementPtr = std::shared_ptr<MemoryElement>;

// An element with a role, an optional title and an optional frame (position and size).
ElementPtr element(const std::string& role, const std::string& title = "",
                   std::optional<platform::Rect> frame = platform::Rect{10, 10, 100, 30});
// Sets "AXChildren" and returns the parent.
ElementPtr withChildren(ElementPtr parent, const std::vector<ElementPtr>& children);
platform::ElementList list(const std::vector<ElementPtr>& elements);

// A thing that happened on the desktop, in order.
struct Effect {
  enum class Kind { read, write, perform, post, pause, activate, request };
  Kind kind = Kind::read;
  std::string element;           // read, write, perform: the element's label
  std::string name;              // read, write: attribute; perform: action; request: "screenRecording" or "accessibility"
  platform::Value value;         // write: the value written
  bool accepted = true;          // write, perform
  int32_t pid = 0;               // post, activate
  platform::InputEvent event;    // post
  uint64_t microseconds = 0;     // pause
};

// Thrown by the desktop's console when a command ends the process.
struct ProcessExit {
  int status;
};

// A serial queue whose tasks wait until the test runs them.
struct ManualQueue {
  std::deque<std::function<void()>> tasks;
  platform::SerialQueue queue() {
    return [this](std::function<void()> task) { tasks.push_back(std::move(task)); };
  }
  // Runs tasks, those they post included, until none is left.
  void drain() {
    while (!tasks.empty()) {
      auto task = std::move(tasks.front());
      tasks.pop_front();
      task();
    }
  }
};

class MemoryStream;

// A scripted capture service: the content it offers and the refusals it makes are set by the test; every
// stream it makes is kept, so the test can push samples and stop it.
class MemoryCapture : public platform::ScreenCapture {
 public:
  std::optional<platform::ShareableContent> content = platform::ShareableContent{};
  std::optional<std::string> contentError;
  std::optional<std::string> addOutputError;
  std::optional<std::string> startError;
  bool stopCompletesAtOnce = true;     // else the test calls MemoryStream::completeStop
  bool startCompletesAtOnce = true;    // else the test calls MemoryStream::completeStart, from any thread
  std::vector<MemoryStream*> streams;  // owned by whoever holds them
  std::vector<std::string> log;        // "makeStream", "addOutput", "startCapture", "stopCapture", "grab"
  // What grab answers: the picture set for the display or window id, else grabError, else "... is gone".
  std::map<uint32_t, std::shared_ptr<const platform::PixelBuffer>> displayStills;
  std::map<uint32_t, std::shared_ptr<const platform::PixelBuffer>> windowStills;
  std::optional<std::string> grabError;

  void shareableContent(
      std::function<void(std::optional<platform::ShareableContent>, std::optional<std::string>)> completion) override;
  std::unique_ptr<platform::CaptureStream> makeStream(const platform::ContentFilter& filter,
                                                      const platform::StreamConfiguration& configuration,
                                                      platform::StreamOutput& output) override;
  platform::Still grab(const platform::ContentFilter& filter) override;
};

class MemoryStream : public platform::CaptureStream {
 public:
  MemoryStream(MemoryCapture& capture, platform::ContentFilter filter, platform::StreamConfiguration configuration,
               platform::StreamOutput& output);
  ~MemoryStream() override;

  platform::ContentFilter filter;
  platform::StreamConfiguration configuration;

  // Delivers a sample on the output's queue.
  void push(platform::Sample sample);
  // The stream stops by itself.
  void stopWithError(const std::string& description);
  void completeStop();
  // Answers a pending start; a stop that came first has already answered it with an error.
  void completeStart(std::optional<std::string> error);

  std::optional<std::string> addOutput(platform::StreamOutput& output, platform::SerialQueue queue) override;
  void startCapture(platform::Completion completion) override;
  void stopCapture(platform::Completion completion) override;

 private:
  MemoryCapture& capture_;
  platform::StreamOutput& delegate_;
  platform::StreamOutput* output_ = nullptr;
  platform::SerialQueue queue_;
  platform::Completion pendingStop_;
  platform::Completion pendingStart_;
};

// A movie writer that logs every call it gets, in order, with times in seconds.
class MemoryWriter : public platform::MovieWriter {
 public:
  explicit MemoryWriter(std::vector<std::string>& log) : log_(log) {}
  bool ready = true;                 // what readyForMoreMediaData answers
  bool completesAtOnce = true;       // else the test calls complete()
  bool completed = true;
  std::optional<std::string> error;  // given when not completed

  void complete();

  bool startWriting() override;
  void startSession(platform::MediaTime sourceTime) override;
  bool readyForMoreMediaData() override;
  bool append(const platform::Sample& sample) override;
  void endSession(platform::MediaTime sourceTime) override;
  void markAsFinished() override;
  void finishWriting(std::function<void(bool, std::optional<std::string>)> completion) override;

 private:
  std::vector<std::string>& log_;
  std::function<void(bool, std::optional<std::string>)> pending_;
};

class MemoryMovies : public platform::MovieWriters {
 public:
  std::optional<std::string> createError;
  std::optional<platform::VideoSettings> settings;  // of the last writer created
  MemoryWriter* writer = nullptr;                   // the last writer created, owned by its holder
  // "removeItem PATH", "create PATH", then the writer's calls.
  std::vector<std::string> log;
  bool readyAtFirst = true;                         // the created writer's `ready`

  void removeItem(const std::string& path) override;
  std::variant<std::unique_ptr<platform::MovieWriter>, std::string> create(
      const std::string& path, const platform::VideoSettings& settings) override;
};

// Host time in microseconds and wall time in seconds, both set by the test.
class MemoryClock : public platform::Clock {
 public:
  int64_t hostMicroseconds = 0;
  double wall = 0;
  platform::MediaTime hostTime() override { return {hostMicroseconds, 1000000, true}; }
  double wallSeconds() override { return wall; }
};

// Activity set by the test: either a moment it marks, or a run of looks that each see the application busy.
class MemoryActivity : public platform::Activity {
 public:
  std::vector<int32_t> watched;  // every pid watch() was given, in order
  bool watching = false;
  int busyLooks = 0;             // the next this many looks each see activity at that moment; -1: every look
  std::optional<std::chrono::steady_clock::time_point> last;
  bool unanswered = false;  // watch() meets an application that does not answer
  bool focusEvents = false;            // the watch takes in the application's focus events
  std::optional<std::string> focused;  // the address the last focus event named; watch() clears it

  // The watched application did something now.
  void touch() { last = std::chrono::steady_clock::now(); }

  void watch(int32_t pid) override {
    if (unanswered) throw platform::ApplicationUnavailable("That app is not responding");
    watched.push_back(pid);
    watching = true;
    last.reset();
    focused.reset();
  }
  bool seesFocus() override { return watching && focusEvents; }
  std::optional<std::string> lastFocused() override { return watching && focusEvents ? focused : std::nullopt; }
  std::optional<std::chrono::steady_clock::time_point> lastActivity() override {
    if (!watching) return std::nullopt;
    if (busyLooks != 0) {
      if (busyLooks > 0) --busyLooks;
      touch();
    }
    return last;
  }
  void unwatch() override {
    watching = false;
    last.reset();
  }
};

class MemoryDesktop : public platform::Accessibility,
                      public platform::Events,
                      public platform::WindowServer,
                      public platform::Workspace,
                      public platform::Screens,
                      public platform::CapturePermission,
                      public platform::Console,
                      public platform::Pacing,
                      public platform::Health {
 public:
  // Adds an application element for `pid` and returns it; set its "AXWindows" and so on.
  ElementPtr addApplication(int32_t pid, const std::string& name = "App");

  // What the desktop holds. Tests change these directly.
  std::map<int32_t, ElementPtr> applications;
  bool accessibilityTrusted = true;
  bool captureAllowed = true;
  bool trustGrantedOnRequest = false;
  bool captureGrantedOnRequest = false;
  bool eventsCannotBeCreated = false;
  nlohmann::json windowEntries = nlohmann::json::array();          // both scopes
  nlohmann::json desktopElementEntries = nlohmann::json::array();  // scope `all` only, after the others
  std::vector<platform::RunningApplication> running;
  std::optional<int32_t> frontmost;
  bool activationRefused = false;
  std::map<std::string, std::string> applicationPaths;  // bundle id → path
  std::map<int32_t, std::string> programs;              // pid → the bundle id whose program the process runs
  std::vector<platform::Screen> screenList;
  MemoryCapture capture;
  MemoryMovies movies;
  MemoryClock clock;
  MemoryActivity activity;
  // Runs at every pause, after it is logged: lets a test change the desktop while the logic waits.
  std::function<void()> onPause;
  // Pauses really sleep: for logic that waits on the steady clock (an application going quiet).
  bool pausesSleep = false;
  std::vector<double> randomFractions;  // uniform() gives low + (high - low) × the next one, cycling; 0.5 without
  std::vector<platform::HealthCheck> healthChecks;

  // What happened.
  std::vector<Effect> effects;
  std::string output;
  bool outputClosed = false;  // the reader went away: writes fail
  std::string error;

  std::vector<platform::InputEvent> posted() const;
  std::vector<uint64_t> pauses() const;
  // "label.attribute" of every read, in order.
  std::vector<std::string> reads() const;
  std::vector<Effect> writes() const;
  std::vector<std::string> performed() const;  // "label.action"
  void forgetEffects();

  // The seam, wired to this desktop. The desktop must outlive the installed platform.
  platform::Platform services();

  // platform::Accessibility
  platform::Element application(int32_t pid) override;
  std::optional<platform::Value> read(const platform::Element& element, const std::string& attribute) override;
  bool write(const platform::Element& element, const std::string& attribute, const platform::Value& value) override;
  std::vector<std::string> actionNames(const platform::Element& element) override;
  bool perform(const platform::Element& element, const std::string& action) override;
  // An element's address names it while anything holds it; once it is released, the address reaches an
  // element whose every read gives nothing, as an object that left the bus.
  std::optional<std::string> address(const platform::Element& element) override;
  platform::Element elementAt(const std::string& address) override;
  bool trusted() override { return accessibilityTrusted; }
  bool requestTrust() override;

  // platform::Events
  std::optional<platform::InputEvent> mouseEvent(int type, platform::Point at, int button) override;
  std::optional<platform::InputEvent> keyEvent(uint16_t code, bool down) override;
  std::optional<platform::InputEvent> scrollEvent(int32_t vertical, int32_t horizontal) override;
  void post(int32_t pid, const platform::InputEvent& event) override;

  // platform::WindowServer
  nlohmann::json windowList(platform::WindowListScope scope) override;

  // platform::Workspace
  std::vector<platform::RunningApplication> runningApplications() override { return running; }
  std::optional<platform::RunningApplication> runningApplication(int32_t pid) override;
  std::optional<int32_t> frontmostPid() override { return frontmost; }
  std::optional<std::string> applicationPath(const std::string& bundleId) override;
  bool runsApplication(int32_t pid, const std::string& bundleId) override;
  void activate(int32_t pid) override;

  // platform::Screens
  std::vector<platform::Screen> screens() override { return screenList; }

  // platform::CapturePermission
  bool allowed() override { return captureAllowed; }
  bool request() override;

  // platform::Console
  bool writeOutput(std::string_view bytes) override {
    if (outputClosed) return false;
    output.append(bytes);
    return true;
  }
  void writeError(std::string_view bytes) override { error.append(bytes); }
  [[noreturn]] void exit(int status) override { throw ProcessExit{status}; }
  [[noreturn]] void exitAtOnce(int status) override { throw ProcessExit{status}; }

  // platform::Pacing
  void sleepMicroseconds(uint64_t microseconds) override;
  double uniform(double low, double high) override;

  // platform::Health
  std::vector<platform::HealthCheck> checks() override { return healthChecks; }

 private:
  MemoryElement& resolve(const platform::Element& element);
  std::map<std::string, std::weak_ptr<MemoryElement>> addressed_;
  size_t nextRandom_ = 0;
  std::map<int32_t, ElementPtr> emptyApplications_;
};

// Installs the desktop as the platform for one scope, for tests that call the logic directly.
struct Installed {
  explicit Installed(MemoryDesktop& desktop) { platform::install(desktop.services()); }
  ~Installed() { platform::uninstall(); }
  Installed(const Installed&) = delete;
  Installed& operator=(const Installed&) = delete;
};

// A desktop of its own, installed for the life of the object.
struct InstalledDesktop {
  MemoryDesktop desktop;
  Installed installed{desktop};
};

// The outcome of one command line run in-process.
struct RunResult {
  std::vector<std::string> lines;  // standard output, one entry per line
  std::string error;               // standard error, as written
  int status = 0;
};

// Installs the desktop, runs the command line (words after the program's name) and uninstalls it.
RunResult run(MemoryDesktop& desktop, const std::vector<std::string>& words);

}  // namespace memdesk
