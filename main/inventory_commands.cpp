#include "inventory/applications.h"
#include "inventory/displays.h"
#include "inventory/windows.h"
#include "main/commands.h"
#include "cli/options.h"
#include "cli/output.h"
#include "platform/platform.h"

void windowsCommand() {
  json displayRecords = displays();
  json windowRecords = windows();
  json appRecords = apps();
  emit({{"apps", std::move(appRecords)}, {"displays", std::move(displayRecords)}, {"windows", std::move(windowRecords)}});
}

void apppathCommand() {
  const auto bundle = option("bundle");
  if (!bundle) fail("apppath needs --bundle");
  const auto path = platform::workspace().applicationPath(*bundle);
  if (!path) fail("No app with bundle id " + *bundle);
  emit({{"path", *path}});
}
