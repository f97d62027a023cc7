#include "inventory/windows.h"

#include <algorithm>
#include <limits>
#include <map>
#include <optional>

#include "platform/platform.h"

constinit const ConstantSet<7> systemOwners = constantSet({
    "Window Server", "Dock", "Control Center", "Notification Center", "SystemUIServer", "Spotlight", "WindowManager",
});

namespace {

// Window-list entries come from another process: a key that is absent or of another type has no value.

std::optional<int64_t> integerAt(const json& entry, const char* key) {
  const auto found = entry.find(key);
  if (found == entry.end()) return std::nullopt;
  if (found->is_number_unsigned()) {
    const auto value = found->get<uint64_t>();
    if (value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(value);
  }
  if (found->is_number_integer()) return found->get<int64_t>();
  return std::nullopt;
}

std::optional<int32_t> pidAt(const json& entry, const char* key) {
  const auto value = integerAt(entry, key);
  if (!value || *value < std::numeric_limits<int32_t>::min() || *value > std::numeric_limits<int32_t>::max())
    return std::nullopt;
  return static_cast<int32_t>(*value);
}

std::optional<double> numberAt(const json& entry, const char* key) {
  const auto found = entry.find(key);
  if (found == entry.end() || !found->is_number()) return std::nullopt;
  return found->get<double>();
}

std::optional<std::string> stringAt(const json& entry, const char* key) {
  const auto found = entry.find(key);
  if (found == entry.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

std::optional<bool> booleanAt(const json& entry, const char* key) {
  const auto found = entry.find(key);
  if (found == entry.end() || !found->is_boolean()) return std::nullopt;
  return found->get<bool>();
}

// The bounds, when they are an object whose every value is a number.
const json* boundsOf(const json& entry) {
  const auto found = entry.find("bounds");
  if (found == entry.end() || !found->is_object()) return nullptr;
  for (const auto& item : *found)
    if (!item.is_number()) return nullptr;
  return &*found;
}

bool onNormalLayer(const json& entry) { return integerAt(entry, "layer") == 0; }

json windowEntries(platform::WindowListScope scope) {
  json list = platform::windowServer().windowList(scope);
  return list.is_array() ? list : json::array();
}

// Whether the window belongs in the listing: every test must pass.
bool listed(const json& entry) {
  if (!entry.is_object() || !onNormalLayer(entry)) return false;
  const auto owner = stringAt(entry, "ownerName");
  if (!owner || systemOwners.count(*owner)) return false;
  const json* bounds = boundsOf(entry);
  if (bounds == nullptr) return false;
  const auto width = numberAt(*bounds, "Width");
  const auto height = numberAt(*bounds, "Height");
  if (!width || !height || !(*width >= 120 && *height >= 80)) return false;
  if (const auto alpha = numberAt(entry, "alpha"); alpha && !(*alpha > 0)) return false;
  return booleanAt(entry, "onScreen").value_or(false) || !stringAt(entry, "name").value_or("").empty();
}

}  // namespace

json windows() {
  const json list = windowEntries(platform::WindowListScope::withoutDesktopElements);
  const std::optional<int32_t> frontmost = platform::workspace().frontmostPid();
  std::map<int32_t, std::string> bundleIds;  // one workspace lookup per process
  json records = json::array();
  for (const json& entry : list) {
    if (!listed(entry)) continue;
    const json& bounds = *boundsOf(entry);
    const int32_t pid = pidAt(entry, "ownerPid").value_or(0);
    auto bundle = bundleIds.find(pid);
    if (bundle == bundleIds.end()) {
      const auto app = platform::workspace().runningApplication(pid);
      bundle = bundleIds.emplace(pid, app && app->bundleId ? *app->bundleId : "").first;
    }
    records.push_back({
        {"id", integerAt(entry, "number").value_or(0)},
        {"app", *stringAt(entry, "ownerName")},
        {"pid", pid},
        {"bundleId", bundle->second},
        {"title", stringAt(entry, "name").value_or("")},
        {"x", numberAt(bounds, "X").value_or(0)},
        {"y", numberAt(bounds, "Y").value_or(0)},
        {"width", *numberAt(bounds, "Width")},
        {"height", *numberAt(bounds, "Height")},
        {"onScreen", booleanAt(entry, "onScreen").value_or(false)},
        {"frontmostApp", frontmost.has_value() && *frontmost == pid},
    });
  }
  return records;
}

int64_t windowNumber(platform::Point at, int32_t pid) {
  for (const json& entry : windowEntries(platform::WindowListScope::all)) {
    if (!entry.is_object() || pidAt(entry, "ownerPid") != pid || !onNormalLayer(entry)) continue;
    const json* bounds = boundsOf(entry);
    if (bounds == nullptr) continue;
    const double x = numberAt(*bounds, "X").value_or(0);
    const double y = numberAt(*bounds, "Y").value_or(0);
    const double width = numberAt(*bounds, "Width").value_or(0);
    const double height = numberAt(*bounds, "Height").value_or(0);
    // A negative size extends the rectangle the other way from its origin.
    const bool inside = at.x >= std::min(x, x + width) && at.x < std::max(x, x + width) &&
                        at.y >= std::min(y, y + height) && at.y < std::max(y, y + height);
    if (inside) return integerAt(entry, "number").value_or(0);
  }
  return 0;
}
