/*
 * Reads an application's window into a numbered listing of compact element records, hands it out
 * in pages and works out what changed between two listings. snapshotCall either pages through a
 * kept listing by its cursor or has takeSnapshot read the window anew. takeSnapshot stores each
 * listing in services.references, the state that later calls share. changesSinceLast repeats the
 * latest request for an application and compares both listings, and snapshotMarks turns a listing
 * into labelled boxes. Whatever leads to takeSnapshot has to run inside a call scope.
 */
#include "mcp/snapshot.h"

#include <algorithm>
#include <charconv>
#include <unordered_map>
#include <unordered_set>

#include "ax/attributes.h"
#include "ax/lookup.h"
#include "ax/target_window.h"
#include "cli/options.h"
#include "main/commands.h"
#include "mcp/arguments.h"
#include "mcp/references.h"
#include "mcp/values.h"
#include "platform/platform.h"

namespace mcp {
namespace {

// A page's elements take at most this many characters by default: with the answer given twice (as text and
// as structured content) a page stays well under 20,000 tokens.
constexpr int64_t defaultBudget = 20000;
constexpr int64_t smallestBudget = 1000;
constexpr int64_t largestBudget = 200000;
// The walk's own bound on visited elements, which an interactive-only listing may need in full.
constexpr int64_t everyElement = 8000;

// Roles whose value 0 or 1 is their checked state.
bool checkable(const std::string& role) {
  return role == "AXCheckBox" || role == "AXRadioButton" || role == "AXSwitch" || role == "AXMenuItem";
}

// AXImage is ruled out whatever actionable holds, so images take no places under the limit of an
// interactive-only listing.
bool interactive(const json& entry) {
  const std::string role = entry.value("role", "");
  return role != "AXImage" && actionable.count(role) > 0;
}

// An attribute that is missing or not a boolean matches neither true nor false, so an element that
// does not report AXEnabled is not listed as disabled.
bool attributeIs(const platform::Element& element, const char* name, bool wanted) {
  const auto value = ax::attribute(element, name);
  const bool* truth = value ? std::get_if<bool>(&*value) : nullptr;
  return truth != nullptr && *truth == wanted;
}

// One listed element: {"ref", "role", "subrole", "name", "value", "states", "box": [x, y, width, height]}, the
// texts and states only when present.
json compactEntry(const ax::Found& found, const std::optional<std::string>& ref) {
  const json& entry = found.entry;
  const std::string role = entry.value("role", "");
  json listed{{"role", role}};
  if (ref) listed["ref"] = *ref;
  for (const char* key : {"subrole", "name"})
    if (entry.contains(key)) listed[key] = entry[key];
  json states = json::array();
  if (attributeIs(found.element, "AXFocused", true)) states.push_back("focused");
  if (attributeIs(found.element, "AXEnabled", false)) states.push_back("disabled");
  if (attributeIs(found.element, "AXSelected", true)) states.push_back("selected");
  if (attributeIs(found.element, "AXExpanded", true)) states.push_back("expanded");
  const std::string value = entry.value("value", "");
  // For these roles 1 becomes the state "checked" and 0 shows by its absence. Another value, such
  // as 2, takes the other branch and is listed as it stands.
  if (checkable(role) && (value == "0" || value == "1")) {
    if (value == "1") states.push_back("checked");
  } else if (entry.contains("value")) {
    listed["value"] = value;
    markCutValue(found.element, listed);
  }
  if (!states.empty()) listed["states"] = std::move(states);
  // entry is const, so these lookups create no missing keys: it must hold all four. snapshotMarks
  // reads the box by these positions.
  listed["box"] = {entry["x"], entry["y"], entry["width"], entry["height"]};
  return listed;
}

// The application's windows besides `listed`, so that a dialog that opened over it is not missed.
json otherWindowsOf(int32_t pid, const platform::Element& listed) {
  auto& accessibility = platform::accessibility();
  const std::optional<std::string> listedAddress = accessibility.address(listed);
  const json listedInfo = ax::windowInfo(listed);
  json others = json::array();
  for (const auto& window : ax::elementsOf(accessibility.application(pid), "AXWindows")) {
    const std::optional<std::string> address = accessibility.address(window);
    const json info = ax::windowInfo(window);
    // Addresses decide when both windows have one, which tells apart two windows with equal info;
    // otherwise equal info counts as the same window.
    if (listedAddress && address ? *address == *listedAddress : info == listedInfo) continue;
    const auto modal = ax::attribute(window, "AXModal");
    const bool* isModal = modal ? std::get_if<bool>(&*modal) : nullptr;
    others.push_back({{"title", info["title"]}, {"modal", isModal != nullptr && *isModal}});
  }
  return others;
}

// Lists the target window of the request, gives every listed element its reference and keeps the listing.
uint64_t takeSnapshot(Services& services, const SnapshotRequest& request) {
  // The permission check comes first, because checkWindowTitle reads the application's window
  // titles and quotes them when it fails.
  checkAllowed(services, request.pid);
  checkWindowTitle(request.pid, request.title);
  std::vector<std::string> words{"snapshot", "--pid", std::to_string(request.pid)};
  if (request.title) words.insert(words.end(), {"--title", *request.title});
  // targetWindow is passed only the pid; the title travels in these words, so they have to be set
  // before it looks for the window.
  setCommandLine(words);
  if (const std::string reason = readOnlyReason(services); !reason.empty() && ax::windowTitles(request.pid).empty())
    fail("That app has no window Zelk can read: " + reason);
  const platform::Element window = ax::targetWindow(request.pid);
  const int64_t limit = std::max<int64_t>(request.limit, 0);
  // With interactiveOnly the limit counts controls, so the walk gets its full bound and the cut
  // follows the filter. With 250 labels ahead of 100 buttons, cutting the walk at 300 would leave
  // 50 buttons; this way all 100 are listed.
  auto found = ax::walk(window, request.interactiveOnly ? everyElement : limit);
  if (request.interactiveOnly) {
    std::erase_if(found, [](const ax::Found& each) { return !interactive(each.entry); });
    if (static_cast<int64_t>(found.size()) > limit) found.resize(static_cast<size_t>(limit));
  }
  const auto seen = windowSeen(window);
  Listing listing;
  listing.pid = request.pid;
  listing.title = request.title;
  listing.interactiveOnly = request.interactiveOnly;
  listing.limit = request.limit;
  // found does not tell whether more elements followed, so a listing that just fills the limit is
  // marked too: at a limit of 300, 300 elements give true and 299 give false.
  listing.truncated = static_cast<int64_t>(found.size()) >= limit;
  for (const auto& each : found) {
    std::optional<std::string> ref;
    std::string address;
    if (seen)
      if (const auto reference = referenceOf(request.pid, each, *seen)) {
        ref = services.references->add(*reference);
        address = reference->address;
      }
    listing.elements.push_back(compactEntry(each, ref));
    // Pushed even when empty: listingChanges reads elements and addresses by the same index, and
    // takes an empty address to mean that the element cannot be matched.
    listing.addresses.push_back(std::move(address));
  }
  listing.window = ax::windowInfo(window);
  if (seen) listing.windowAddress = seen->address;
  listing.otherWindows = otherWindowsOf(request.pid, window);
  return services.references->keep(std::move(listing));
}

// The fields of an entry that say what an element is and shows; its box alone moving is not a change.
constexpr const char* comparedFields[] = {"ref", "role", "subrole", "name", "value", "valueTruncated", "states"};

// The compared fields of `before` that `after` does not have alike, with their old values (null when absent).
json differences(const json& before, const json& after) {
  // An empty result tells listingChanges to drop the element. If the name went from Save to Saved
  // and states is new, the result is {"name":"Save","states":null}.
  json was = json::object();
  for (const char* field : comparedFields) {
    const auto old = before.find(field);
    const auto now = after.find(field);
    const bool oldThere = old != before.end();
    const bool nowThere = now != after.end();
    if (oldThere != nowThere || (oldThere && *old != *now)) was[field] = oldThere ? *old : json();
  }
  return was;
}

std::string windowTitle(const json& window) {
  const auto title = window.is_object() ? window.find("title") : window.end();
  return title != window.end() && title->is_string() ? title->get<std::string>() : std::string();
}

json removedEntry(const json& entry) {
  json gone = json::object();
  for (const char* field : {"ref", "role", "name"})
    if (entry.contains(field)) gone[field] = entry[field];
  return gone;
}

// "<listing>:<first element>", as the answer's nextCursor gives it.
std::optional<std::pair<uint64_t, size_t>> readCursor(const std::string& cursor) {
  const size_t colon = cursor.find(':');
  if (colon == std::string::npos) return std::nullopt;
  uint64_t number = 0;
  size_t from = 0;
  const char* end = cursor.data() + cursor.size();
  // from_chars takes only digits for these unsigned types and reports overflow, and the pointer
  // checks refuse leftovers. So "7:40" gives listing 7 and element 40, while "7:", "-7:40" and
  // "7:40x" give nothing.
  const auto first = std::from_chars(cursor.data(), cursor.data() + colon, number);
  const auto second = std::from_chars(cursor.data() + colon + 1, end, from);
  if (first.ec != std::errc() || first.ptr != cursor.data() + colon || second.ec != std::errc() || second.ptr != end)
    return std::nullopt;
  return std::pair{number, from};
}

// The elements of `listing` from `from` on that fit in `budget` characters (at least one), with the place of
// the next page.
json page(const Listing& listing, uint64_t number, size_t from, int64_t budget) {
  json elements = json::array();
  size_t next = from;
  int64_t used = 0;
  for (; next < listing.elements.size(); ++next) {
    const auto size = static_cast<int64_t>(jsonLine(listing.elements[next]).size()) + 1;
    // The first element goes in whatever its size, so a client that follows nextCursor moves on
    // with each page. At a budget of 1000 and sizes of 401, the third element would bring used
    // from 802 to 1203, so the page ends after two. The window and otherWindows fields are not
    // counted.
    if (next > from && used + size > budget) break;
    used += size;
    elements.push_back(listing.elements[next]);
  }
  json answer{{"window", listing.window},
              {"otherWindows", listing.otherWindows},
              {"elements", std::move(elements)},
              {"total", listing.elements.size()},
              {"from", from},
              {"truncated", listing.truncated}};
  // The cursor names an element, not a page, so the next call may bring another budget.
  if (next < listing.elements.size()) answer["nextCursor"] = std::to_string(number) + ":" + std::to_string(next);
  return answer;
}

std::optional<int64_t> integerArgument(const json& arguments, const char* key) {
  const auto found = arguments.find(key);
  if (found == arguments.end() || !found->is_number()) return std::nullopt;
  return wholeNumber(found->get<double>());
}

json snapshotCall(Services& services, const json& schema, const json& arguments) {
  if (const auto fault = argumentFault(schema, arguments)) fail("Invalid arguments for snapshot: " + *fault);
  const int64_t budget =
      std::clamp(integerArgument(arguments, "budget").value_or(defaultBudget), smallestBudget, largestBudget);
  // A cursor wins over pid and the other listing arguments: the page comes from the listing as it
  // was kept, without reading the window again, and only budget still counts.
  if (const auto cursor = arguments.find("cursor"); cursor != arguments.end() && cursor->is_string()) {
    const auto place = readCursor(cursor->get<std::string>());
    if (!place) fail("The cursor \"" + cursor->get<std::string>() + "\" is not one that snapshot gave");
    const auto listing = services.references->listing(place->first);
    if (!listing) fail("The cursor's snapshot is no longer kept: take a new snapshot");
    // With 40 elements the last valid place is 39. An empty listing is let through and gives a
    // page without elements.
    if (place->second >= listing->elements.size() && !listing->elements.empty())
      fail("The cursor \"" + cursor->get<std::string>() + "\" is past the snapshot's end");
    return page(*listing, place->first, place->second, budget);
  }
  const auto pid = arguments.find("pid");
  // The range is tested before the cast to int32_t below, which could turn a larger number into
  // another application's pid.
  if (pid == arguments.end() || !pid->is_number_integer() || pid->get<int64_t>() < INT32_MIN ||
      pid->get<int64_t>() > INT32_MAX)
    fail("snapshot needs pid, or a cursor to page on");
  SnapshotRequest request;
  request.pid = static_cast<int32_t>(pid->get<int64_t>());
  if (const auto title = arguments.find("title"); title != arguments.end() && title->is_string())
    request.title = title->get<std::string>();
  if (const auto only = arguments.find("interactiveOnly"); only != arguments.end() && only->is_boolean())
    request.interactiveOnly = only->get<bool>();
  request.limit = integerArgument(arguments, "limit").value_or(request.limit);
  const uint64_t number = takeSnapshot(services, request);
  return page(*services.references->listing(number), number, 0, budget);
}

}  // namespace

// Matches elements by address, not by their place, so one that only moved within the list is not
// reported. The result is an empty object when the window is the same and nothing compared
// changed. An element without an address is left out of the comparison.
json listingChanges(const Listing& before, const Listing& after, int64_t budget) {
  // Another window listed now (a dialog that took over): its elements are all new to the agent, and the
  // earlier window's are not gone, only no longer the one listed.
  const bool otherWindow = before.windowAddress.empty() || after.windowAddress.empty()
                               ? windowTitle(before.window) != windowTitle(after.window)
                               : before.windowAddress != after.windowAddress;
  std::unordered_map<std::string, size_t> earlier;
  // For another window the map stays empty, so the loop below puts each element that has an
  // address under "added". emplace keeps the first index if an address occurs twice.
  if (!otherWindow)
    for (size_t i = 0; i < before.elements.size(); ++i)
      if (!before.addresses[i].empty()) earlier.emplace(before.addresses[i], i);
  std::vector<json> added, changed, removed;
  std::unordered_set<std::string> still;
  for (size_t i = 0; i < after.elements.size(); ++i) {
    const std::string& address = after.addresses[i];
    if (address.empty()) continue;
    // Noted before the comparison, so that an unchanged element is not taken for removed further
    // down.
    still.insert(address);
    const auto old = earlier.find(address);
    if (old == earlier.end()) {
      added.push_back(after.elements[i]);
      continue;
    }
    json was = differences(before.elements[old->second], after.elements[i]);
    if (was.empty()) continue;
    json entry = after.elements[i];
    entry["was"] = std::move(was);
    changed.push_back(std::move(entry));
  }
  if (!otherWindow)
    for (size_t i = 0; i < before.elements.size(); ++i)
      if (!before.addresses[i].empty() && still.count(before.addresses[i]) == 0)
        removed.push_back(removedEntry(before.elements[i]));

  json changes = json::object();
  if (otherWindow) changes["window"] = after.window;
  int64_t used = static_cast<int64_t>(jsonLine(changes).size());
  int64_t more = 0;
  for (auto [key, entries] :
       {std::pair{"added", &added}, std::pair{"changed", &changed}, std::pair{"removed", &removed}}) {
    json kept = json::array();
    for (auto& entry : *entries) {
      const auto size = static_cast<int64_t>(jsonLine(entry).size()) + 1;
      // Once an entry does not fit, the rest are only counted, under the later keys too, so added
      // entries come before changed and changed before removed. With 19,900 of 20,000 used, an
      // entry of 150 makes more 1, and a following one of 50 makes it 2 although it would fit.
      if (more > 0 || used + size > budget) {
        ++more;
        continue;
      }
      used += size;
      kept.push_back(std::move(entry));
    }
    if (!kept.empty()) changes[key] = std::move(kept);
  }
  if (more > 0) changes["more"] = more;
  return changes;
}

std::optional<json> changesSinceLast(Services& services, int32_t pid) {
  if (!services.references) return std::nullopt;
  // Fetched before takeSnapshot keeps a new listing for the same pid, which would otherwise be
  // compared with itself.
  const auto before = services.references->latestOf(pid);
  if (!before) return std::nullopt;
  SnapshotRequest request;
  request.pid = pid;
  // The title, filter and limit are repeated, since another selection would show up as added and
  // removed elements.
  request.title = before->title;
  request.interactiveOnly = before->interactiveOnly;
  request.limit = before->limit;
  const auto after = services.references->listing(takeSnapshot(services, request));
  if (!after) return std::nullopt;
  return listingChanges(*before, *after, defaultBudget);
}

namespace {

// Describes what compactEntry builds: additionalProperties is false, so a key added there has to
// be added here too. The doubled braces matter: {{"type", "string"}} makes an object, {"type",
// "string"} an array of two strings.
const json elementSchema{
    {"type", "object"},
    {"properties",
     {{"ref", {{"type", "string"}, {"description", "The element's reference, for press, focus, setvalue, click and find"}}},
      {"role", {{"type", "string"}}},
      {"subrole", {{"type", "string"}}},
      {"name", {{"type", "string"}}},
      {"value", {{"type", "string"}}},
      {"valueTruncated",
       {{"type", "boolean"},
        {"description", "value is the first 120 characters of a longer one (find with wholeValue reads it whole)"}}},
      {"states",
       {{"type", "array"},
        {"items", {{"enum", {"focused", "disabled", "selected", "expanded", "checked"}}}}}},
      {"box",
       {{"type", "array"},
        {"items", {{"type", "number"}}},
        {"minItems", 4},
        {"maxItems", 4},
        {"description", "x, y, width, height in screen points"}}}}},
    {"required", {"role", "box"}},
    {"additionalProperties", false}};

Tool snapshotTool(Services& services) {
  Tool tool;
  tool.name = "snapshot";
  tool.title = "Snapshot";
  tool.description =
      "An app window's elements: ref (e12, for the element tools and wait_for), role, name, value, states, box "
      "[x, y, width, height]. Acting tools then answer what changed. More pages: call with nextCursor.";
  tool.inputSchema = {
      {"type", "object"},
      {"properties",
       {{"pid",
         {{"type", "integer"}, {"minimum", 1}, {"maximum", 2147483647}, {"description", "Not needed with cursor"}}},
        {"title", {{"type", "string"}, {"description", "As the element tools' title"}}},
        {"interactiveOnly", {{"type", "boolean"}, {"default", false}, {"description", "Controls only"}}},
        {"limit", {{"type", "integer"}, {"default", 300}, {"description", "Most elements"}}},
        {"budget",
         {{"type", "integer"},
          {"default", defaultBudget},
          {"minimum", smallestBudget},
          {"maximum", largestBudget},
          {"description", "Characters a page"}}},
        {"cursor", {{"type", "string"}, {"description", "An answer's nextCursor"}}}}},
      {"additionalProperties", false}};
  // Describes what page answers, and has to change with it. nextCursor is not required, as the
  // last page has none.
  tool.outputSchema = {
      {"type", "object"},
      {"properties",
       {{"window",
         {{"type", "object"},
          {"description", "The window listed: its title and frame"},
          {"properties",
           {{"title", {{"type", "string"}}},
            {"x", {{"type", "number"}}},
            {"y", {{"type", "number"}}},
            {"width", {{"type", "number"}}},
            {"height", {{"type", "number"}}}}},
          {"required", {"title"}}}},
        {"otherWindows",
         {{"type", "array"},
          {"description", "The application's other windows: a dialog that opened is among them"},
          {"items",
           {{"type", "object"},
            {"properties", {{"title", {{"type", "string"}}}, {"modal", {{"type", "boolean"}}}}},
            {"required", {"title", "modal"}}}}}},
        {"elements", {{"type", "array"}, {"items", elementSchema}}},
        {"total", {{"type", "integer"}, {"minimum", 0}, {"description", "Elements in the whole listing"}}},
        {"from", {{"type", "integer"}, {"minimum", 0}, {"description", "Place of this page's first element"}}},
        {"truncated", {{"type", "boolean"}, {"description", "The limit cut the listing short"}}},
        {"nextCursor", {{"type", "string"}, {"description", "Pass as cursor for the next page"}}}}},
      {"required", {"window", "otherWindows", "elements", "total", "from", "truncated"}},
      {"additionalProperties", false}};
  tool.annotations = {.readOnly = true, .destructive = false, .idempotent = true};
  // The lambda refers to services, which must outlive the tool, and copies the schema, so
  // inputSchema has to be filled in before this line. Arguments are thus checked against the same
  // schema that the tool shows.
  tool.call = [&services, schema = tool.inputSchema](const json& arguments, CallContext& context) {
    return inScope(services, context, [&](CallScope&) { return snapshotCall(services, schema, arguments); });
  };
  return tool;
}

}  // namespace

std::vector<Tool> elementTools(Services& services) {
  // An existing store is kept, since a new one would lose the references and listings already
  // given out. snapshotMarks does the same, so either may run first.
  if (!services.references) services.references = std::make_shared<References>();
  return {snapshotTool(services)};
}

std::vector<Mark> snapshotMarks(Services& services, const SnapshotRequest& request) {
  if (!services.references) services.references = std::make_shared<References>();
  // The listing is kept as for the snapshot tool, so the labels are references found in the shared
  // store.
  const auto listing = services.references->listing(takeSnapshot(services, request));
  std::vector<Mark> marks;
  for (const auto& each : listing->elements) {
    // An element without a reference has no label, so there may be fewer marks than listed
    // elements.
    if (!each.contains("ref")) continue;
    const json& box = each["box"];
    marks.push_back({{box[0].get<double>(), box[1].get<double>(), box[2].get<double>(), box[3].get<double>()},
                     each["ref"].get<std::string>()});
  }
  return marks;
}

}  // namespace mcp
