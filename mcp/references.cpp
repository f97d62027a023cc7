#include "mcp/references.h"

#include <signal.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>

#include "ax/attributes.h"
#include "ax/target_window.h"
#include "ax/value_typing.h"
#include "input/keyboard.h"
#include "input/keys.h"
#include "main/commands.h"
#include "mcp/command_tools.h"
#include "mcp/values.h"
#include "platform/platform.h"
#include "text/unicode.h"

namespace mcp {
namespace {

// Listings kept for paging: enough for a few windows looked at in turn.
constexpr size_t keptListings = 8;
// How far an edge may shift, relative to its window, for the element to count as the same one (rounding of
// the toolkit's own scaling, not a move).
constexpr double boxSlack = 2;
// A failure offers at most this many elements like the one that is gone.
constexpr size_t mostCandidates = 5;
// The walk that looks for them, as the element commands' own lookup.
constexpr int64_t candidateWalk = 2000;

std::string decimal(double value) {
  if (value == 0 || !std::isfinite(value)) return "0";
  char digits[64];
  const auto written = std::to_chars(digits, digits + sizeof digits, value);
  return std::string(digits, written.ptr);
}

std::string textOf(const json& entry, const char* key) {
  const auto found = entry.find(key);
  return found != entry.end() && found->is_string() ? found->get<std::string>() : std::string();
}

bool near(double a, double b) { return std::fabs(a - b) <= boxSlack; }

// "AXButton "OK"", or the role alone for an unnamed element.
std::string described(const std::string& role, const std::string& name) {
  return name.empty() ? role : role + " \"" + name + "\"";
}

std::string boxText(const platform::Rect& box) {
  return "at " + decimal(box.x) + "," + decimal(box.y) + " " + decimal(box.width) + "x" + decimal(box.height);
}

// Why `now` is not the element `then` named; nothing when it still is.
std::optional<std::string> change(const Reference& then, const Reference* now) {
  if (now == nullptr) return "it is gone";
  if (now->role != then.role || now->subrole != then.subrole) return "it is now an element of role " + now->role;
  if (now->name != then.name)
    return now->name.empty() ? std::string("it lost its name") : "it is now named \"" + now->name + "\"";
  if (!sameElement(then, *now)) return "it moved within its window";
  return std::nullopt;
}

// The element `kept` named and its record, as they read now; nothing when it or its window is gone.
std::optional<std::pair<ax::Found, Reference>> currentState(const Reference& kept) {
  auto& accessibility = platform::accessibility();
  const platform::Element element = accessibility.elementAt(kept.address);
  auto entry = ax::describe(element);
  if (!entry) return std::nullopt;
  const auto windowBox = ax::frame(accessibility.elementAt(kept.windowAddress));
  if (!windowBox) return std::nullopt;
  ax::Found found{element, std::move(*entry)};
  auto now = referenceOf(kept.pid, found, {nullptr, kept.windowAddress, kept.windowTitle, *windowBox});
  if (!now) return std::nullopt;
  return std::pair{std::move(found), std::move(*now)};
}

// Up to five elements of the window that look like the one `kept` named, each with a fresh reference.
std::string candidates(References& references, const Reference& kept) {
  auto& accessibility = platform::accessibility();
  std::optional<platform::Element> window = accessibility.elementAt(kept.windowAddress);
  if (!ax::frame(*window)) window = ax::appWindow(accessibility.application(kept.pid), kept.windowTitle);
  if (!window) return {};
  const auto seen = windowSeen(*window);
  if (!seen) return {};
  const auto found = ax::walk(*window, candidateWalk);
  std::vector<ax::Found> alike;
  if (!kept.name.empty()) {
    alike = ax::match(found, kept.name, kept.role);
  } else {
    for (const auto& each : found)
      if (textOf(each.entry, "role") == kept.role) alike.push_back(each);
  }
  std::string listed;
  size_t count = 0;
  for (const auto& each : alike) {
    if (count == mostCandidates) break;
    const auto reference = referenceOf(kept.pid, each, *seen);
    if (!reference) continue;
    listed += (count++ == 0 ? "" : "; ") + references.add(*reference) + " " +
              described(reference->role, reference->name) + " " + boxText(reference->box);
  }
  return listed;
}

bool processRuns(int32_t pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM); }

std::string lowered(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// The element's own name of the action `wanted` (without its AX prefix, any case); fails naming the ones it
// offers when it has none such, since the press command would click the element instead.
std::string offeredAction(const ax::Found& found, const std::string& wanted) {
  std::string offered;
  for (const auto& each : ax::actions(found.element)) {
    const std::string bare = each.rfind("AX", 0) == 0 ? each.substr(2) : each;
    if (lowered(bare) == lowered(wanted)) return bare;
    offered += (offered.empty() ? "" : ", ") + bare;
  }
  fail("The element does not offer the action \"" + wanted + "\"; it offers: " + (offered.empty() ? "none" : offered));
}

json marked(json answer, const ax::Found& found) {
  markCutValue(found.element, answer["element"]);
  return answer;
}

// setvalue with nothing to write: the element's text is removed, through its value, else by selecting all
// of it and deleting it with keys.
json clearElement(int32_t pid, const ax::Found& found, int64_t matches) {
  auto& accessibility = platform::accessibility();
  accessibility.write(found.element, "AXFocused", true);
  std::string via = "value";
  if (!accessibility.write(found.element, "AXValue", std::string())) {
    key(pid, keyCodes.at("a"), modifiers("ctrl"));
    key(pid, keyCodes.at("delete"), 0);
    via = "posted keys";
  }
  return {{"element", found.entry}, {"matches", matches}, {"via", via}};
}

}  // namespace

std::string References::add(const Reference& reference) {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::string key = std::to_string(reference.pid) + " " + reference.address;
  if (const auto known = byAddress_.find(key); known != byAddress_.end()) {
    Kept& kept = byRef_.at(known->second);
    if (sameElement(kept.reference, reference)) {
      kept.reference = reference;
      ages_.splice(ages_.end(), ages_, kept.age);
      return known->second;
    }
  }
  std::string ref = "e" + std::to_string(++last_);
  ages_.push_back(ref);
  byRef_[ref] = Kept{reference, std::prev(ages_.end())};
  byAddress_[key] = ref;
  while (byRef_.size() > capacity_) {
    const std::string oldest = ages_.front();
    ages_.pop_front();
    const Reference& dropped = byRef_.at(oldest).reference;
    const auto owner = byAddress_.find(std::to_string(dropped.pid) + " " + dropped.address);
    if (owner != byAddress_.end() && owner->second == oldest) byAddress_.erase(owner);
    byRef_.erase(oldest);
  }
  return ref;
}

std::optional<Reference> References::find(const std::string& ref) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = byRef_.find(ref);
  if (found == byRef_.end()) return std::nullopt;
  return found->second.reference;
}

uint64_t References::keep(Listing listing) {
  std::lock_guard<std::mutex> lock(mutex_);
  listings_[++lastListing_] = std::make_shared<const Listing>(std::move(listing));
  while (listings_.size() > keptListings) listings_.erase(listings_.begin());
  return lastListing_;
}

std::shared_ptr<const Listing> References::listing(uint64_t number) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = listings_.find(number);
  return found == listings_.end() ? nullptr : found->second;
}

std::shared_ptr<const Listing> References::latestOf(int32_t pid) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto kept = listings_.rbegin(); kept != listings_.rend(); ++kept)
    if (kept->second->pid == pid) return kept->second;
  return nullptr;
}

std::optional<WindowSeen> windowSeen(const platform::Element& window) {
  auto address = platform::accessibility().address(window);
  if (!address) return std::nullopt;
  return WindowSeen{window, std::move(*address), ax::text(window, "AXTitle").value_or(""),
                    ax::frame(window).value_or(platform::Rect{})};
}

std::optional<Reference> referenceOf(int32_t pid, const ax::Found& found, const WindowSeen& window) {
  auto address = platform::accessibility().address(found.element);
  if (!address) return std::nullopt;
  const json& entry = found.entry;
  Reference reference;
  reference.pid = pid;
  reference.address = std::move(*address);
  reference.role = textOf(entry, "role");
  reference.subrole = textOf(entry, "subrole");
  reference.name = textOf(entry, "name");
  reference.box = {entry.value("x", 0.0), entry.value("y", 0.0), entry.value("width", 0.0),
                   entry.value("height", 0.0)};
  reference.windowAddress = window.address;
  reference.windowTitle = window.title;
  reference.windowBox = window.box;
  return reference;
}

bool sameElement(const Reference& then, const Reference& now) {
  if (then.pid != now.pid || then.address != now.address || then.windowAddress != now.windowAddress) return false;
  if (then.role != now.role || then.subrole != now.subrole || then.name != now.name) return false;
  return near(then.box.x - then.windowBox.x, now.box.x - now.windowBox.x) &&
         near(then.box.y - then.windowBox.y, now.box.y - now.windowBox.y) && near(then.box.width, now.box.width) &&
         near(then.box.height, now.box.height);
}

int32_t referencedPid(const Services& services, const json& arguments) {
  const auto given = arguments.find("ref");
  if (given == arguments.end() || !given->is_string()) fail("A ref from snapshot is needed");
  const std::string ref = given->get<std::string>();
  if (!services.references) fail("Element references are not kept by this server");
  const auto kept = services.references->find(ref);
  if (!kept) fail("No element has the reference \"" + ref + "\": take a new snapshot");
  if (const auto pid = arguments.find("pid"); pid != arguments.end() && pid->is_number_integer() &&
                                              pid->get<int64_t>() != kept->pid)
    fail("Reference " + ref + " is an element of pid " + std::to_string(kept->pid) + ", not of pid " +
         pid->dump());
  checkAllowed(services, kept->pid);
  return kept->pid;
}

std::pair<int32_t, ax::Found> referencedElement(const Services& services, const json& arguments) {
  const int32_t pid = referencedPid(services, arguments);
  const std::string ref = arguments["ref"].get<std::string>();
  const auto kept = services.references->find(ref);
  const auto now = currentState(*kept);
  if (const auto why = change(*kept, now ? &now->second : nullptr)) {
    const std::string alike = candidates(*services.references, *kept);
    fail("Reference " + ref + " (" + described(kept->role, kept->name) + ") is stale: " + *why +
         "; nothing was done. " +
         (alike.empty() ? "No element like it is in the window now: take a new snapshot"
                        : "Elements like it now: " + alike));
  }
  return {pid, now->first};
}

json actOnElement(int32_t pid, const std::string& tool, const ax::Found& found, int64_t matches, json arguments,
                  CallScope& scope) {
  for (const char* chooser : {"ref", "name", "role", "index", "title"}) arguments.erase(chooser);
  arguments["pid"] = pid;
  if (tool == "click") {
    arguments["x"] = found.entry["x"].get<double>() + found.entry["width"].get<double>() / 2;
    arguments["y"] = found.entry["y"].get<double>() + found.entry["height"].get<double>() / 2;
    auto lines = callCommand(scope, toolWords(tool, arguments));
    return lines.empty() ? json{{"ok", true}} : lines.front();
  }
  if (tool == "press" && arguments.contains("action"))
    arguments["action"] = offeredAction(found, arguments["action"].get<std::string>());
  const bool whole = tool == "find" && arguments.value("wholeValue", false);
  arguments.erase("wholeValue");
  json answer;
  if (tool == "setvalue") {
    // The text goes to the element as given: no command line to read it back from, so no text can read as
    // an option of its own ("--append").
    setCommandLine({tool, "--pid", std::to_string(pid)});
    const std::string text = arguments.value("text", "");
    const bool append = arguments.value("append", false);
    const double perSecond = arguments.value("cps", 14.0);
    if (text.empty() && !append) return marked(clearElement(pid, found, matches), found);
    const bool typed = ax::typeValue(found.element, text, perSecond, append);
    if (!typed) typeEvents(pid, text, perSecond);
    return marked({{"element", found.entry}, {"matches", matches}, {"via", typed ? "value" : "posted keys"}}, found);
  }
  setCommandLine(toolWords(tool, arguments));
  if (tool == "find") {
    answer = findAnswer(found, matches);
  } else if (tool == "press") {
    answer = pressElement(pid, found, matches);
  } else if (tool == "focus") {
    answer = focusElement(found, matches);
  } else {
    fail(tool + " takes no element");
  }
  if (!whole) return marked(std::move(answer), found);
  bool cut = false;
  if (const auto value = wholeValue(found.element, &cut)) answer["element"]["value"] = *value;
  if (cut) answer["element"]["valueTruncated"] = true;
  return answer;
}

json actOnReference(const Services& services, const std::string& tool, const json& arguments, CallScope& scope) {
  const auto [pid, found] = referencedElement(services, arguments);
  return actOnElement(pid, tool, found, 1, arguments, scope);
}

std::optional<json> referenceHolds(const Services& services, const json& arguments, CallScope& scope) {
  const std::string ref = arguments.value("ref", "");
  const auto kept = services.references ? services.references->find(ref) : std::nullopt;
  if (!kept) fail("No reference " + ref + ": take a snapshot first and use one of its refs");
  const bool gone = arguments.value("gone", false);
  json lookup = {{"ref", ref}};
  if (arguments.contains("pid")) lookup["pid"] = arguments["pid"];
  std::optional<ax::Found> found;
  std::optional<std::string> busy;
  try {
    scope.run([&] {
      try {
        found = referencedElement(services, lookup).second;
      } catch (const platform::ApplicationUnavailable& unavailable) {
        // A busy application is still there: only one that has ended takes its elements with it.
        if (!processRuns(kept->pid)) throw;
        busy = unavailable.what();
      }
    });
  } catch (const CommandFailure&) {
  }
  if (busy) fail(*busy + " (pid " + std::to_string(kept->pid) + "): whether " + ref + " is still there cannot be told");
  if (!found) return gone ? std::optional<json>(json{{"gone", true}}) : std::nullopt;
  if (gone) return std::nullopt;
  json element = found->entry;
  if (const auto wanted = arguments.find("value"); wanted != arguments.end()) {
    bool cut = false;
    const auto now = wholeValue(found->element, &cut);
    if (!text::canonicallyEqual(now.value_or(""), wanted->get<std::string>())) return std::nullopt;
    if (now) element["value"] = *now;
    if (cut) element["valueTruncated"] = true;
  } else {
    markCutValue(found->element, element);
  }
  return json{{"element", std::move(element)}};
}

}  // namespace mcp
