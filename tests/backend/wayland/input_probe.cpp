// A driver of the Wayland input for trying it on a wlroots compositor: one action per run, as one command
// of the tool would post it, with targets that always agree and a layout given on the command line.
//
//   zelk-wayland-input-probe WIDTH HEIGHT type PID TEXT [CPS]
//   zelk-wayland-input-probe WIDTH HEIGHT key PID VIRTUAL-KEY [FLAGS]
//   zelk-wayland-input-probe WIDTH HEIGHT click PID X Y [BUTTON [COUNT [FLAGS]]]
//   zelk-wayland-input-probe WIDTH HEIGHT scroll PID X Y DY [DX]
//   zelk-wayland-input-probe WIDTH HEIGHT drag PID X1 Y1 X2 Y2
//
// BUTTON is 0 left, 1 right, 2 middle; FLAGS an InputEvent flag mask.
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>

#include "input/keyboard.h"
#include "input/mouse.h"
#include "platform/linux/system.h"
#include "platform/linux/wayland/input.h"
#include "platform/platform.h"

namespace {

struct AgreeingTargets : linuxbackend::InputTargets {
  platform::Rect extent;
  // $ZELK_PROBE_FOCUS, when set, is run by sh as the activation, with the pid as $1.
  std::optional<std::string> focusFailure(int32_t pid) override {
    const char* command = std::getenv("ZELK_PROBE_FOCUS");
    if (command == nullptr) return std::nullopt;
    const std::string line = "sh -c '" + std::string(command) + "' probe " + std::to_string(pid);
    if (std::system(line.c_str()) == 0) return std::nullopt;
    return "the focusing command failed";
  }
  std::optional<std::string> coverAt(int32_t, platform::Point) override { return std::nullopt; }
  std::optional<std::string> inputTakenAway(int32_t) override { return std::nullopt; }
  platform::Rect layout() override { return extent; }
  void catchUp(int32_t) override {}
  std::optional<std::string> seatName() override { return std::nullopt; }
};

struct Services {
  AgreeingTargets targets;
  linuxbackend::WaylandInput input{targets};
  linuxbackend::SystemPacing pacing;
};

int usage() {
  std::cerr << "usage: zelk-wayland-input-probe WIDTH HEIGHT (type|key|click|scroll|drag) PID ...\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) return usage();
  // The platform alone owns the services, so that an interrupt's release reaches the input.
  auto services = std::make_shared<Services>();
  services->targets.extent = {0, 0, std::atof(argv[1]), std::atof(argv[2])};
  platform::Platform installed;
  installed.events = &services->input;
  installed.pacing = &services->pacing;
  installed.owner = std::move(services);
  platform::install(std::move(installed));

  const std::string action = argv[3];
  const auto pid = static_cast<int32_t>(std::atoi(argv[4]));
  const auto number = [&](int i, double otherwise) { return i < argc ? std::atof(argv[i]) : otherwise; };
  if (action == "type" && argc >= 6) {
    typeEvents(pid, argv[5], number(6, 1000));
  } else if (action == "key" && argc >= 6) {
    key(pid, static_cast<uint16_t>(number(5, 0)), static_cast<uint64_t>(number(6, 0)));
  } else if (action == "click" && argc >= 7) {
    const platform::Point at{number(5, 0), number(6, 0)};
    const int button = static_cast<int>(number(7, 0));
    const int down = button == 1 ? 3 : button == 2 ? 25 : 1;
    const auto count = static_cast<int64_t>(number(8, 1));
    const auto flags = static_cast<uint64_t>(number(9, 0));
    for (int64_t n = 1; n <= count; ++n) {
      for (const int type : {down, down + 1}) {
        auto event = platform::events().mouseEvent(type, at, button);
        event->fields[platform::clickStateField] = n;
        event->flags = flags;
        platform::events().post(pid, *event);
        platform::pacing().sleepMicroseconds(type == down ? 60'000 : 20'000);
      }
      platform::pacing().sleepMicroseconds(70'000);
    }
  } else if (action == "scroll" && argc >= 8) {
    scroll(pid, {number(5, 0), number(6, 0)}, number(8, 0), number(7, 0), 200);
  } else if (action == "drag" && argc >= 9) {
    const platform::Point from{number(5, 0), number(6, 0)};
    const platform::Point to{number(7, 0), number(8, 0)};
    send(pid, 0, 1, from, 0);
    for (int step = 1; step <= 10; ++step) {
      platform::pacing().sleepMicroseconds(16'000);
      send(pid, 0, 6, {from.x + (to.x - from.x) * step / 10, from.y + (to.y - from.y) * step / 10}, 0);
    }
    send(pid, 0, 2, to, 0);
  } else {
    platform::uninstall();
    return usage();
  }
  if (const char* linger = std::getenv("ZELK_PROBE_LINGER")) platform::pacing().sleepMicroseconds(std::atoi(linger) * 1000);
  platform::uninstall();
  return 0;
}
