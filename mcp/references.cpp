#include "mcp/references.h"

#include <charconv>
#include <cmath>

#include "ax/attributes.h"
#include "ax/target_window.h"
#include "main/commands.h"
#include "platform/platform.h"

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

// "--key value" words of a tool's typed arguments, the element's own (ref, pid, name, role, index, title) left
// out: a switch that is true stands alone, a list (of modifiers) is joined by "+".
std::vector<std::string> optionWords(const json& arguments) {
  std::vector<std::string> words;
  for (const auto& [key, value] : arguments.items()) {
    if (key == "ref" || key == "pid" || key == "name" || key == "role" || key == "index" || key == "title") continue;
    std::string option = "--";
    for (const char c : key) {
      if (c >= 'A' && c <= 'Z') {
        option += '-';
        option += static_cast<char>(c - 'A' + 'a');
      } else {
        option += c;
      }
    }
    if (value.is_boolean()) {
      if (value.get<bool>()) words.push_back(option);
    } else if (value.is_string()) {
      words.insert(words.end(), {option, value.get<std::string>()});
    } else if (value.is_number_integer()) {
      words.insert(words.end(), {option, value.dump()});
    } else if (value.is_number()) {
      words.insert(words.end(), {option, decimal(value.get<double>())});
    } else if (value.is_array()) {
      std::string joined;
      for (const auto& item : value)
        if (item.is_string()) joined += (joined.empty() ? "" : "+") + item.get<std::string>();
      words.insert(words.end(), {option, joined});
    }
  }
  return words;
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

json act(int32_t pid, const std::string& tool, const ax::Found& found, const json& arguments, CallScope& scope) {
  if (tool == "click") {
    const double x = found.entry["x"].get<double>() + found.entry["width"].get<double>() / 2;
    const double y = found.entry["y"].get<double>() + found.entry["height"].get<double>() / 2;
    std::vector<std::string> words{"click", "--pid", std::to_string(pid), "--x", decimal(x), "--y", decimal(y)};
    for (auto& word : optionWords(arguments)) words.push_back(std::move(word));
    auto lines = callCommand(scope, words);
    return lines.empty() ? json{{"ok", true}} : lines.front();
  }
  std::vector<std::string> words{tool, "--pid", std::to_string(pid)};
  for (auto& word : optionWords(arguments)) words.push_back(std::move(word));
  setCommandLine(words);
  if (tool == "find") return findAnswer(found, 1);
  if (tool == "press") return pressElement(pid, found, 1);
  if (tool == "focus") return focusElement(found, 1);
  if (tool == "setvalue") return setvalueElement(pid, found, 1);
  fail(tool + " takes no ref");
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

json actOnReference(const Services& services, const std::string& tool, const json& arguments, CallScope& scope) {
  const auto given = arguments.find("ref");
  if (given == arguments.end() || !given->is_string()) fail(tool + " needs a ref from snapshot");
  const std::string ref = given->get<std::string>();
  if (!services.references) fail("Element references are not kept by this server");
  const auto kept = services.references->find(ref);
  if (!kept) fail("No element has the reference \"" + ref + "\": take a new snapshot");
  if (const auto pid = arguments.find("pid"); pid != arguments.end() && pid->is_number_integer() &&
                                              pid->get<int64_t>() != kept->pid)
    fail("Reference " + ref + " is an element of pid " + std::to_string(kept->pid) + ", not of pid " +
         pid->dump());
  checkAllowed(services, kept->pid);

  const auto now = currentState(*kept);
  if (const auto why = change(*kept, now ? &now->second : nullptr)) {
    const std::string alike = candidates(*services.references, *kept);
    fail("Reference " + ref + " (" + described(kept->role, kept->name) + ") is stale: " + *why +
         "; nothing was done. " +
         (alike.empty() ? "No element like it is in the window now: take a new snapshot"
                        : "Elements like it now: " + alike));
  }
  return act(kept->pid, tool, now->first, arguments, scope);
}

std::optional<json> referenceHolds(const Services& services, const json& arguments, CallScope& scope) {
  const std::string ref = arguments.value("ref", "");
  if (!services.references || !services.references->find(ref))
    fail("No reference " + ref + ": take a snapshot first and use one of its refs");
  const bool gone = arguments.value("gone", false);
  json lookup = {{"ref", ref}};
  if (arguments.contains("pid")) lookup["pid"] = arguments["pid"];
  try {
    json found;
    scope.run([&] { found = actOnReference(services, "find", lookup, scope); });
    if (gone) return std::nullopt;
    if (const auto wanted = arguments.find("value"); wanted != arguments.end()) {
      const json& value = found["element"].contains("value") ? found["element"]["value"] : json();
      const std::string now = value.is_string() ? value.get<std::string>() : value.is_null() ? "" : value.dump();
      if (now != wanted->get<std::string>()) return std::nullopt;
    }
    return json{{"element", found["element"]}};
  } catch (const CommandFailure&) {
  } catch (const platform::ApplicationUnavailable&) {
  }
  if (gone) return json{{"gone", true}};
  return std::nullopt;
}


}  // namespace mcp
