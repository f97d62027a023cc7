#include <string>
#include <vector>

#include "ax/attributes.h"
#include "ax/menu_path.h"
#include "ax/window_frame.h"
#include "cli/options.h"
#include "cli/output.h"
#include "input/mouse.h"
#include "main/commands.h"
#include "platform/platform.h"
#include "text/unicode.h"

namespace {

// The titles of a "File > New" path, trimmed, without empty pieces.
std::vector<std::string> menuPath(const std::string& path) {
  std::vector<std::string> titles;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('>', start);
    if (end == std::string::npos) end = path.size();
    std::string title = text::trimBlanks(std::string_view(path).substr(start, end - start));
    if (!title.empty()) titles.push_back(std::move(title));
    start = end + 1;
  }
  return titles;
}

std::string joined(const std::vector<std::string>& titles) {
  std::string line;
  for (const auto& title : titles) line += (line.empty() ? "" : " > ") + title;
  return line;
}

}  // namespace

void frameCommand() {
  const int32_t pid = requiredPid();
  emit(ax::setFrame(pid));
}

void restoreCommand() {
  const int32_t pid = requiredPid();
  auto& workspace = platform::workspace();
  if (workspace.runningApplication(pid)) workspace.activate(pid);
  auto& accessibility = platform::accessibility();
  accessibility.write(accessibility.application(pid), "AXFrontmost", true);
  emit({{"frontmost", workspace.frontmostPid() == pid}});
}

namespace {

// How long a menu may take to be drawn once opened: 50 looks 20 ms apart.
constexpr int menuShownTries = 50;
constexpr uint64_t menuShownPause = 20000;

// The centre of a menu's item once the application shows it there; nothing when it does not within the bound.
std::optional<platform::Point> shownItemCentre(const platform::Element& item) {
  for (int tries = 0; tries < menuShownTries; ++tries) {
    if (const auto rect = ax::frame(item); rect && ax::shown(item))
      return platform::Point{rect->x + rect->width / 2, rect->y + rect->height / 2};
    platform::pacing().sleepMicroseconds(menuShownPause);
  }
  return std::nullopt;
}

}  // namespace

void menuCommand() {
  const auto titles = menuPath(option("path").value_or(""));
  if (titles.empty()) fail("menu needs --path \"File > New\"");
  const int32_t pid = requiredPid();
  auto& accessibility = platform::accessibility();
  if (!accessibility.actionsHoldApplication(pid)) {
    if (!ax::pressMenu(pid, titles)) fail("No menu item " + joined(titles));
    emit({{"ok", true}});
    return;
  }
  // The item's own action would leave such an application stuck in a dialog the item opens: its menus are
  // opened with their actions (or clicked, where they have none that is named) and the item is clicked, as a
  // user does.
  const auto items = ax::menuItems(pid, titles);
  if (items.empty()) fail("No menu item " + joined(titles));
  for (size_t i = 0; i + 1 < items.size(); ++i) {
    if (accessibility.perform(items[i], "AXPress")) continue;
    const auto at = shownItemCentre(items[i]);
    if (!at) fail("No menu item " + joined(titles));
    click(pid, *at, std::nullopt, 1, 0);
  }
  if (const auto at = shownItemCentre(items.back()))
    click(pid, *at, std::nullopt, 1, 0);
  else if (!accessibility.perform(items.back(), "AXPress"))
    fail("No menu item " + joined(titles));
  emit({{"ok", true}});
}
