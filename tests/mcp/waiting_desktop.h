#pragma once

#include <chrono>
#include <future>
#include <stop_token>
#include <thread>
#include <utility>

#include "tests/support/memory_desktop.h"

// The desktop of the settling and waiting tests: application 42 with the window "Main" (a button "OK" and a
// text field "Name") listed as window 1.
namespace waiting {

constexpr int32_t pid = 42;

inline nlohmann::json windowEntry(int64_t number, int32_t owner, const std::string& title) {
  return {{"number", number}, {"ownerPid", owner}, {"name", title}, {"layer", 0}, {"onScreen", true},
          {"bounds", {{"X", 0}, {"Y", 0}, {"Width", 400}, {"Height", 300}}}};
}

struct Desktop {
  memdesk::MemoryDesktop desktop;
  memdesk::ElementPtr app = desktop.addApplication(pid, "App");
  memdesk::ElementPtr ok = memdesk::element("AXButton", "OK", platform::Rect{10, 10, 80, 30});
  memdesk::ElementPtr field = memdesk::element("AXTextField", "Name", platform::Rect{10, 50, 200, 30});
  memdesk::ElementPtr window = memdesk::withChildren(memdesk::element("AXWindow", "Main"), {ok, field});

  Desktop() {
    desktop.pausesSleep = true;
    app->attributes["AXWindows"] = memdesk::list({window});
    desktop.windowEntries = nlohmann::json::array({windowEntry(1, pid, "Main")});
  }
};

// Cancels the call from another thread once the logic first pauses, and tells how soon the call ended after.
class CancelAtFirstPause {
 public:
  explicit CancelAtFirstPause(memdesk::MemoryDesktop& desktop) {
    desktop.onPause = [this] {
      if (!std::exchange(paused_, true)) pause_.set_value();
    };
    canceller_ = std::thread([this, paused = pause_.get_future()] {
      paused.wait();
      asked_ = std::chrono::steady_clock::now();
      stop_.request_stop();
    });
  }
  ~CancelAtFirstPause() {
    if (!std::exchange(paused_, true)) pause_.set_value();  // a call that never paused
    if (canceller_.joinable()) canceller_.join();
  }

  std::stop_token token() const { return stop_.get_token(); }
  // Call right after the call returned.
  std::chrono::steady_clock::duration endedAfterAsking() {
    const auto ended = std::chrono::steady_clock::now();
    canceller_.join();
    return ended - asked_;
  }

 private:
  std::stop_source stop_;
  std::promise<void> pause_;
  bool paused_ = false;
  std::chrono::steady_clock::time_point asked_;
  std::thread canceller_;
};

}  // namespace waiting
