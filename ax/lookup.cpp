#include "ax/lookup.h"

#include <algorithm>
#include <deque>

#include "ax/attributes.h"
#include "ax/target_window.h"
#include "cli/options.h"
#include "text/unicode.h"

namespace ax {

namespace {

// Keep a walk of a huge or cyclic tree finite.
constexpr int64_t mostVisited = 8000;
constexpr int64_t deepestRead = 40;
constexpr int64_t findLimit = 2000;

// The lowercased match fields of a record that are present, in match order.
std::vector<std::string> fields(const json& entry) {
  std::vector<std::string> values;
  for (const char* key : {"name", "value", "identifier", "help"}) {
    const auto found = entry.find(key);
    if (found != entry.end() && found->is_string()) values.push_back(text::lowercase(found->get<std::string>()));
  }
  return values;
}

bool hasRole(const json& entry, const std::string& role) {
  for (const char* key : {"role", "subrole"}) {
    const auto found = entry.find(key);
    if (found != entry.end() && found->is_string() && text::canonicallyEqual(found->get<std::string>(), role))
      return true;
  }
  return false;
}

}  // namespace

std::vector<Found> walk(const platform::Element& root, int64_t limit) {
  std::vector<Found> result;
  std::deque<std::pair<platform::Element, int64_t>> queue{{root, 0}};
  int64_t visits = 0;
  while (!queue.empty() && static_cast<int64_t>(result.size()) < limit && visits < mostVisited) {
    auto [element, depth] = std::move(queue.front());
    queue.pop_front();
    ++visits;
    if (depth > 0) {
      if (auto entry = describe(element)) result.push_back({element, std::move(*entry)});
    }
    if (depth >= deepestRead) continue;
    for (auto& child : elementsOf(element, "AXChildren")) {
      // Entries past the visit bound would never be taken; leaving them out keeps the queue bounded too.
      if (visits + static_cast<int64_t>(queue.size()) >= mostVisited) break;
      queue.emplace_back(std::move(child), depth + 1);
    }
  }
  return result;
}

std::vector<Found> match(const std::vector<Found>& found, const std::string& name,
                         const std::optional<std::string>& role) {
  const std::string wanted = text::lowercase(name);
  std::vector<std::pair<const Found*, std::vector<std::string>>> candidates;
  for (const auto& each : found)
    if (!role || hasRole(each.entry, *role)) candidates.emplace_back(&each, fields(each.entry));

  const auto pass = [&](auto fits) {
    std::vector<Found> kept;
    for (const auto& [each, values] : candidates)
      if (std::any_of(values.begin(), values.end(), fits)) kept.push_back(*each);
    return kept;
  };
  auto exact = pass([&](const std::string& value) { return text::canonicallyEqual(value, wanted); });
  if (!exact.empty()) return exact;
  return pass([&](const std::string& value) { return value.find(wanted) != std::string::npos; });
}

std::pair<Found, int64_t> findOne(int32_t pid) {
  const auto name = option("name");
  if (!name) fail(command + " needs --name");
  const auto window = targetWindow(pid);
  auto matches = match(walk(window, findLimit), *name, option("role"));
  if (matches.empty()) fail("No element named \"" + *name + "\"");
  // A control listed but not drawn (a browser's hidden toolbar button) must not win over one on screen.
  std::stable_partition(matches.begin(), matches.end(), [](const Found& each) { return shown(each.element); });
  const auto count = static_cast<int64_t>(matches.size());
  const int64_t index = std::clamp<int64_t>(wholeNumber(number("index", 0)), 0, count - 1);
  return {matches[index], count};
}

}  // namespace ax
