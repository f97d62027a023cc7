// A test driver of the activity watch: watches one application of $DISPLAY and answers requests read from
// standard input, one JSON line each, so that desktop tests can see what the watch notices.
//
//   zelk-activity-probe PID [--events-only]
//
// With --events-only it watches the application's accessibility events alone (no repaints). Prints
// {"event":"watching"} once the watch runs; then per request:
//   look  -> {"event":"look","quietMs":ms since the last activity, or null when none since the watch began,
//             "activeSinceMark":bool}
//   mark  -> {"event":"marked"}: later looks say whether there was activity after this moment
#include <chrono>
#include <iostream>
#include <optional>
#include <string>

#include "cli/output.h"
#include "platform/linux/atspi/loader.h"
#include "platform/linux/backend.h"
#include "platform/linux/x11/connection.h"
#include "platform/linux/x11/desktop.h"
#include "platform/linux/x11/window_control.h"
#include "platform/platform.h"

namespace {

using Clock = std::chrono::steady_clock;

void say(const json& line) { std::cout << line.dump() << std::endl; }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: zelk-activity-probe PID [--events-only]\n";
    return 2;
  }
  const int32_t pid = std::stoi(argv[1]);
  const bool eventsOnly = argc > 2 && std::string(argv[2]) == "--events-only";

  platform::install(linuxbackend::makePlatform());
  linuxbackend::X11Connection x11;
  linuxbackend::X11Desktop desktop(x11);
  linuxbackend::X11WindowGeometry windows(x11);
  linuxbackend::AccessibilityLoader accessibility(windows, desktop);
  const auto last = [&]() -> std::optional<Clock::time_point> {
    return eventsOnly ? accessibility.lastEvent() : platform::activity().lastActivity();
  };
  if (eventsOnly) {
    accessibility.watchEvents(pid);
  } else {
    platform::activity().watch(pid);
  }
  say({{"event", "watching"}});

  Clock::time_point mark = Clock::now();
  for (std::string request; std::getline(std::cin, request);) {
    if (request == "mark") {
      last();  // what came before the mark is taken in first
      mark = Clock::now();
      say({{"event", "marked"}});
    } else if (request == "look") {
      const auto when = last();
      json line = {{"event", "look"}, {"activeSinceMark", when && *when > mark}, {"quietMs", nullptr}};
      if (when) line["quietMs"] = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - *when).count();
      say(line);
    }
  }
  platform::uninstall();
  return 0;
}
