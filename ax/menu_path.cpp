#include "ax/menu_path.h"

#include "ax/attributes.h"
#include "platform/platform.h"
#include "text/unicode.h"

namespace ax {

namespace {

std::string lowercaseTitle(const platform::Element& element) {
  return text::lowercase(text(element, "AXTitle").value_or(""));
}

// The first child whose title equals `wanted`, else the first whose title begins with it.
std::optional<platform::Element> pick(const platform::ElementList& children, const std::string& wanted) {
  for (const auto& child : children)
    if (text::canonicallyEqual(lowercaseTitle(child), wanted)) return child;
  for (const auto& child : children)
    if (text::startsWithCanonically(lowercaseTitle(child), wanted)) return child;
  return std::nullopt;
}

}  // namespace

std::vector<platform::Element> menuItems(int32_t pid, const std::vector<std::string>& path) {
  auto& accessibility = platform::accessibility();
  const auto menuBar = elementOf(accessibility.application(pid), "AXMenuBar");
  if (!menuBar) return {};
  std::vector<platform::Element> items;
  platform::Element current = *menuBar;
  for (size_t i = 0; i < path.size(); ++i) {
    platform::ElementList children = elementsOf(current, "AXChildren");
    // Below the menu bar, an item's entries sit in its one "AXMenu" child.
    if (i > 0 && !children.empty() && text(children.front(), "AXRole") == "AXMenu")
      children = elementsOf(children.front(), "AXChildren");
    if (children.empty()) return {};
    const auto chosen = pick(children, text::lowercase(path[i]));
    if (!chosen) return {};
    current = *chosen;
    items.push_back(current);
  }
  return items;
}

bool pressMenu(int32_t pid, const std::vector<std::string>& path) {
  const auto items = menuItems(pid, path);
  return !items.empty() && platform::accessibility().perform(items.back(), "AXPress");
}

}  // namespace ax
