#include "ax/attributes.h"

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "platform/platform.h"
#include "text/unicode.h"

constinit const ConstantSet<23> actionable = constantSet({
    "AXButton",      "AXCheckBox",
    "AXRadioButton", "AXPopUpButton",
    "AXMenuButton",  "AXMenuItem",
    "AXMenuBarItem", "AXLink",
    "AXTextField",   "AXTextArea",
    "AXSearchField", "AXComboBox",
    "AXSlider",      "AXTab",
    "AXTabGroup",    "AXRow",
    "AXCell",        "AXDisclosureTriangle",
    "AXIncrementor", "AXSegmentedControl",
    "AXSwitch",      "AXToolbarButton",
    "AXImage",
});

namespace ax {

namespace {

constexpr size_t textLength = 120;
constexpr double smallestSide = 4;

// Shortest text that reads back as the same number, without exponent; whole numbers have no fraction. The
// shortest digits come from the JSON library's Grisu2 (the standard library's double formatting would map the
// math library into every command).
std::string decimal(double value) {
  if (value == 0) return "0";  // also -0
  if (value != value) return "nan";
  if (value == std::numeric_limits<double>::infinity()) return "inf";
  if (value == -std::numeric_limits<double>::infinity()) return "-inf";
  char buffer[32];
  int length = 0;
  int exponent = 0;  // the value is digits × 10^exponent
  nlohmann::detail::dtoa_impl::grisu2(buffer, length, exponent, value < 0 ? -value : value);
  const std::string digits(buffer, static_cast<size_t>(length));
  std::string text = value < 0 ? "-" : "";
  const int point = length + exponent;  // where the decimal point goes among the digits
  if (point <= 0) {
    text += "0." + std::string(static_cast<size_t>(-point), '0') + digits;
  } else if (point >= length) {
    text += digits + std::string(static_cast<size_t>(point - length), '0');
  } else {
    text += digits.substr(0, static_cast<size_t>(point)) + "." + digits.substr(static_cast<size_t>(point));
  }
  return text;
}

}  // namespace

std::optional<platform::Value> attribute(const platform::Element& element, const std::string& name) {
  return platform::accessibility().read(element, name);
}

std::optional<std::string> text(const platform::Element& element, const std::string& name) {
  const auto value = attribute(element, name);
  if (!value) return std::nullopt;
  if (const auto* string = std::get_if<std::string>(&*value)) {
    if (string->empty()) return std::nullopt;
    return text::firstCharacters(*string, textLength);
  }
  if (name != "AXValue") return std::nullopt;
  if (const auto* number = std::get_if<double>(&*value)) return decimal(*number);
  if (const auto* truth = std::get_if<bool>(&*value)) return std::string(*truth ? "1" : "0");
  return std::nullopt;
}

std::optional<platform::Rect> frame(const platform::Element& element) {
  const auto position = attribute(element, "AXPosition");
  if (!position) return std::nullopt;
  const auto size = attribute(element, "AXSize");
  if (!size) return std::nullopt;
  const auto* point = std::get_if<platform::Geometry>(&*position);
  const auto* extent = std::get_if<platform::Geometry>(&*size);
  if (point == nullptr || extent == nullptr) return std::nullopt;
  // A wrapped value of the other kind unwraps to zeros.
  platform::Rect rect;
  if (point->kind == platform::Geometry::Kind::point) {
    rect.x = point->first;
    rect.y = point->second;
  }
  if (extent->kind == platform::Geometry::Kind::size) {
    rect.width = extent->first;
    rect.height = extent->second;
  }
  return rect;
}

std::vector<std::string> actions(const platform::Element& element) {
  return platform::accessibility().actionNames(element);
}

std::optional<json> describe(const platform::Element& element) {
  const std::string role = text(element, "AXRole").value_or("");
  auto name = text(element, "AXTitle");
  if (!name) name = text(element, "AXDescription");
  const auto rect = frame(element);
  if (!rect) return std::nullopt;
  const double width = std::fabs(rect->width);
  const double height = std::fabs(rect->height);
  if (std::isnan(width) || std::isnan(height) || width < smallestSide || height < smallestSide) return std::nullopt;
  if (!actionable.count(role)) {
    if (!name) return std::nullopt;
    if (role == "AXGroup" || role == "AXScrollArea") return std::nullopt;
  }
  json record{{"role", role}, {"x", rect->x}, {"y", rect->y}, {"width", width}, {"height", height}};
  const auto value = text(element, "AXValue");
  if (name) record["name"] = *name;
  if (value && !(name && text::canonicallyEqual(*value, *name))) record["value"] = *value;
  for (const auto& [key, attributeName] :
       {std::pair{"help", "AXHelp"}, std::pair{"identifier", "AXIdentifier"}, std::pair{"subrole", "AXSubrole"}})
    if (const auto found = text(element, attributeName)) record[key] = *found;
  return record;
}

bool shown(const platform::Element& element) {
  const auto value = attribute(element, "AXVisible");
  const bool* visible = value ? std::get_if<bool>(&*value) : nullptr;
  return visible == nullptr || *visible;
}

platform::ElementList elementsOf(const platform::Element& element, const std::string& name) {
  auto value = attribute(element, name);
  if (!value) return {};
  auto* elements = std::get_if<platform::ElementList>(&*value);
  if (elements == nullptr) return {};
  platform::ElementList present;
  for (auto& item : *elements)
    if (item) present.push_back(std::move(item));
  return present;
}

std::optional<platform::Element> elementOf(const platform::Element& element, const std::string& name) {
  const auto value = attribute(element, name);
  if (!value) return std::nullopt;
  const auto* found = std::get_if<platform::Element>(&*value);
  if (found == nullptr || !*found) return std::nullopt;
  return *found;
}

}  // namespace ax
