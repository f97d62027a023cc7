#include "inventory/applications.h"

#include "platform/platform.h"

json apps() {
  json records = json::array();
  for (const platform::RunningApplication& app : platform::workspace().runningApplications()) {
    if (app.activationPolicy != 0) continue;
    records.push_back({
        {"name", app.name.value_or("")},
        {"bundleId", app.bundleId.value_or("")},
        {"pid", app.pid},
        {"active", app.active},
        {"hidden", app.hidden},
    });
  }
  return records;
}
