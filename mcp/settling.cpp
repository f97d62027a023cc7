#include "mcp/settling.h"

#include <algorithm>
#include <deque>
#include <map>
#include <optional>

#include "ax/attributes.h"
#include "mcp/call_scope.h"
#include "platform/desktop.h"
#include "platform/platform.h"

namespace mcp {
namespace {

using Clock = std::chrono::steady_clock;

// How often the watch is looked at while waiting: the error of every measured time.
constexpr auto lookEvery = std::chrono::milliseconds(20);
// Bounds of each focus search, made where the watch does not see focus events: it reads only children and the
// focused state, but a huge window or a slow application still must not hold the action or its answer.
constexpr size_t mostFocusVisits = 4000;
constexpr int deepestFocus = 40;
constexpr auto longestFocusSearch = std::chrono::milliseconds(200);

struct Focus {
  std::optional<std::string> address;  // its object, when the platform can name it
  json record;
};

// What one search found: `finished` when it went through the whole tree, then the focused element or none.
// An unfinished search knows nothing.
struct FocusSearch {
  bool finished = false;
  std::optional<Focus> focus;
};

// Whether the focus is on another element now: another object, or (without addresses) another record; a
// value the element took on the way does not count.
bool moved(const Focus& before, const Focus& now) {
  if (before.address && now.address) return *before.address != *now.address;
  const auto place = [](json record) {
    record.erase("value");
    return record;
  };
  return place(before.record) != place(now.record);
}

// The element record the answer gives for the focused element: its description, with at least its role.
json focusRecord(const platform::Element& element) {
  json record = ax::describe(element).value_or(json::object());
  if (!record.contains("role")) record["role"] = ax::text(element, "AXRole").value_or("");
  return record;
}

FocusSearch searchFocusIn(int32_t pid);

// The element of `pid`'s windows that holds the keyboard focus, breadth first in each window, the active window
// first (an inactive one may keep an element in the focused state); an unfinished search when the application
// does not answer: one that runs a dialog inside an action answers nothing until it closes, and the action is
// done all the same.
FocusSearch searchFocus(int32_t pid) {
  try {
    return searchFocusIn(pid);
  } catch (const platform::ApplicationUnavailable&) {
    return {};
  }
}

FocusSearch searchFocusIn(int32_t pid) {
  const auto deadline = Clock::now() + longestFocusSearch;
  auto& accessibility = platform::accessibility();
  const platform::Element app = accessibility.application(pid);
  platform::ElementList windows;
  std::optional<std::string> active;
  if (auto window = ax::elementOf(app, "AXFocusedWindow")) {
    active = accessibility.address(*window);
    windows.push_back(std::move(*window));
  }
  for (auto& window : ax::elementsOf(app, "AXWindows"))
    if (!active || accessibility.address(window) != active) windows.push_back(std::move(window));
  size_t visits = 0;
  for (auto& window : windows) {
    std::deque<std::pair<platform::Element, int>> queue;
    queue.emplace_back(std::move(window), 0);
    for (; !queue.empty(); ++visits) {
      if (visits >= mostFocusVisits || Clock::now() >= deadline) return {};
      auto [element, depth] = std::move(queue.front());
      queue.pop_front();
      const auto focused = ax::attribute(element, "AXFocused");
      const bool* isFocused = focused ? std::get_if<bool>(&*focused) : nullptr;
      if (depth > 0 && isFocused != nullptr && *isFocused)
        return {true, Focus{accessibility.address(element), focusRecord(element)}};
      if (depth >= deepestFocus) continue;
      for (auto& child : ax::elementsOf(element, "AXChildren")) queue.emplace_back(std::move(child), depth + 1);
    }
  }
  return {true, std::nullopt};
}

// The record of the element at `address`, which took the focus; nothing when it is gone or does not answer.
std::optional<json> focusRecordAt(const std::string& address) {
  try {
    const platform::Element element = platform::accessibility().elementAt(address);
    json record = focusRecord(element);
    if (record.size() == 1 && record["role"] == "") return std::nullopt;
    return record;
  } catch (const platform::ApplicationUnavailable&) {
    return std::nullopt;
  }
}

// The titles of `pid`'s windows by window number.
std::map<int64_t, std::string> windowsOf(int32_t pid) {
  std::map<int64_t, std::string> found;
  const json list = platform::windowServer().windowList(platform::WindowListScope::withoutDesktopElements);
  if (!list.is_array()) return found;
  for (const json& entry : list) {
    const auto owner = entry.find("ownerPid");
    const auto number = entry.find("number");
    if (owner == entry.end() || !owner->is_number_integer() || owner->get<int64_t>() != pid) continue;
    if (number == entry.end() || !number->is_number_integer()) continue;
    const auto name = entry.find("name");
    found[number->get<int64_t>()] = name != entry.end() && name->is_string() ? name->get<std::string>() : "";
  }
  return found;
}

// The windows of `from` that `other` lacks, as {"id","title"} records.
json missingFrom(const std::map<int64_t, std::string>& from, const std::map<int64_t, std::string>& other) {
  json records = json::array();
  for (const auto& [id, title] : from)
    if (other.count(id) == 0) records.push_back({{"id", id}, {"title", title}});
  return records;
}

}  // namespace

struct Settling::State {
  int32_t pid = 0;
  bool focusEvents = false;  // the watch tells where the focus went: no search is made
  FocusSearch focus;         // before the action, without focus events
  std::optional<std::map<int64_t, std::string>> windows;
  std::optional<std::string> unwatched;  // why the application's reaction cannot be watched
  Clock::duration lookedBefore{};        // what starting the watch and the looks before the action took
};

namespace {

// The windows, or nothing when the desktop cannot say: settling never stops the action it watches.
std::optional<std::map<int64_t, std::string>> windowsNow(int32_t pid) {
  try {
    return windowsOf(pid);
  } catch (const platform::DesktopFailure&) {
    return std::nullopt;
  }
}

}  // namespace

Settling::Settling(int32_t pid) : state_(std::make_unique<State>()) {
  const auto began = Clock::now();
  state_->pid = pid;
  auto& activity = platform::activity();
  // Watching starts first, so that what the reads below set off in the application is not missed.
  try {
    activity.watch(pid);
  } catch (const platform::ApplicationUnavailable& busy) {
    // A busy application still gets the action; only its reaction goes unwatched.
    state_->unwatched = busy.what();
    return;
  }
  state_->windows = windowsNow(pid);
  state_->focusEvents = activity.seesFocus();
  if (!state_->focusEvents) state_->focus = searchFocus(pid);
  activity.actionStarts();
  state_->lookedBefore = Clock::now() - began;
}

// A watch that finish() did not end goes with the call's platform.
Settling::~Settling() = default;

json Settling::finish(const SettleOptions& options, std::stop_token stop) {
  const auto quietMs = std::chrono::duration_cast<std::chrono::milliseconds>(options.quiet).count();
  if (state_->unwatched) {
    return {{"settled", false},
            {"waitedMs", 0},
            {"quietMs", quietMs},
            {"unwatched", "The action was done, but its effect could not be watched: " + *state_->unwatched}};
  }
  auto& activity = platform::activity();
  const auto start = Clock::now();
  bool settled = false;
  for (;;) {
    if (stop.stop_requested()) throw CallCancelled{};
    const auto now = Clock::now();
    // The action itself may have been the last thing; quiet counts from its end at the earliest.
    const auto since = std::max(start, activity.lastActivity().value_or(start));
    if (now - since >= options.quiet) {
      settled = true;
      break;
    }
    if (now - start >= options.bound) break;
    const auto wait = std::min({std::chrono::duration_cast<Clock::duration>(lookEvery), since + options.quiet - now,
                                start + options.bound - now});
    // Through the platform's pacing: a cancelled call wakes at once, and the backend forgets what it read.
    platform::pacing().sleepMicroseconds(
        static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(wait).count()));
  }
  const std::optional<std::string> focusedAt = state_->focusEvents ? activity.lastFocused() : std::nullopt;
  activity.unwatch();

  // "settled" means nothing was seen happening for the quiet period named here.
  json answer{{"settled", settled}, {"waitedMs", 0}, {"quietMs", quietMs}};
  if (state_->focusEvents) {
    if (focusedAt)
      if (auto record = focusRecordAt(*focusedAt)) answer["focused"] = std::move(*record);
  } else {
    // Without focus events the focus is compared before and after; either search unfinished says nothing.
    const FocusSearch now = searchFocus(state_->pid);
    const FocusSearch& before = state_->focus;
    if (before.finished && now.finished && now.focus && (!before.focus || moved(*before.focus, *now.focus)))
      answer["focused"] = now.focus->record;
  }
  const auto windows = windowsNow(state_->pid);
  if (windows && state_->windows) {
    answer["windowsOpened"] = missingFrom(*windows, *state_->windows);
    answer["windowsClosed"] = missingFrom(*state_->windows, *windows);
  }
  // What settling cost the call: its looks before the action, the wait, and the looks after.
  answer["waitedMs"] =
      std::chrono::duration_cast<std::chrono::milliseconds>(state_->lookedBefore + (Clock::now() - start)).count();
  return answer;
}

}  // namespace mcp
