#pragma once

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
    app->attributes["AXWindows"] = memdesk::list({window});
    desktop.windowEntries = nlohmann::json::array({windowEntry(1, pid, "Main")});
  }
};

}  // namespace waiting
