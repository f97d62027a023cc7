#include <string>
#include <vector>

#include "ax/menu_path.h"
#include "ax/window_frame.h"
#include "main/commands.h"
#include "cli/options.h"
#include "cli/output.h"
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

void menuCommand() {
  const auto titles = menuPath(option("path").value_or(""));
  if (titles.empty()) fail("menu needs --path \"File > New\"");
  const int32_t pid = requiredPid();
  if (!ax::pressMenu(pid, titles)) fail("No menu item " + joined(titles));
  emit({{"ok", true}});
}
