#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ax/lookup.h"
#include "mcp/call_scope.h"
#include "mcp/services.h"
#include "platform/desktop.h"

// Element references ("e12"): what a snapshot lists, kept with what identifies each element, checked before
// any tool acts on one.
namespace mcp {

// What identifies one listed element.
struct Reference {
  int32_t pid = 0;
  std::string address;        // the element's object (platform::Accessibility::address)
  std::string role;
  std::string subrole;        // empty when it has none
  std::string name;           // empty when it has none
  platform::Rect box;         // its frame when listed, in screen points
  std::string windowAddress;  // the window it was listed in
  std::string windowTitle;
  platform::Rect windowBox;   // that window's frame when the element was listed
};

// The window an element was listed in.
struct WindowSeen {
  platform::Element element;
  std::string address;
  std::string title;
  platform::Rect box;
};

// What one snapshot listed, kept so that its later pages come from the same listing and so that an action's
// answer can say what changed since.
struct Listing {
  int32_t pid = 0;
  // What was asked for: the window (as --title; the main window without one), controls only, how many.
  std::optional<std::string> title;
  bool interactiveOnly = false;
  int64_t limit = 0;
  json window;                        // the window info record
  std::string windowAddress;          // its object; empty when the platform cannot name it
  json otherWindows = json::array();  // the application's other windows, as {"title","modal"}
  std::vector<json> elements;         // the compact entries, each with its "ref"
  std::vector<std::string> addresses;  // each element's object, in the same order; empty when unnamed
  bool truncated = false;              // the limit cut the listing short
};

// The server's references, from the first snapshot to the last call. An element listed again unchanged keeps
// its reference; the oldest are dropped beyond the capacity. Safe to use from any thread.
class References {
 public:
  explicit References(size_t capacity = 10000) : capacity_(capacity) {}

  // The reference of `reference`'s element: the one it has when it was listed before with the same identity,
  // else a new one ("e" and a number never given before).
  std::string add(const Reference& reference);
  std::optional<Reference> find(const std::string& ref) const;

  // Keeps `listing` among the last few and answers its number; older listings are dropped.
  uint64_t keep(Listing listing);
  // The listing kept under `number`; nothing once it was dropped.
  std::shared_ptr<const Listing> listing(uint64_t number) const;
  // The newest listing kept of application `pid`; nothing when none is.
  std::shared_ptr<const Listing> latestOf(int32_t pid) const;

 private:
  struct Kept {
    Reference reference;
    std::list<std::string>::iterator age;
  };

  size_t capacity_;
  mutable std::mutex mutex_;
  uint64_t last_ = 0;
  std::unordered_map<std::string, Kept> byRef_;
  std::unordered_map<std::string, std::string> byAddress_;  // pid and address -> its latest reference
  std::list<std::string> ages_;                             // least recently listed first
  uint64_t lastListing_ = 0;
  std::map<uint64_t, std::shared_ptr<const Listing>> listings_;
};

// The window `window` as a reference records it; nothing when the platform cannot name its object.
std::optional<WindowSeen> windowSeen(const platform::Element& window);
// The reference record of `found`, listed in `window` of application `pid`; nothing when the platform cannot
// name the element's object or the element has no box.
std::optional<Reference> referenceOf(int32_t pid, const ax::Found& found, const WindowSeen& window);

// Whether `now` is still the element `then` identified: the same object (its address), the same role and
// subrole, the same name, and the same box relative to its window (a window that moved carries its elements
// along; an element that moved within its window may be a recycled row now showing something else).
bool sameElement(const Reference& then, const Reference& now);

// The application of the element that arguments["ref"] names, inside the current scope. Fails for a reference
// this server never gave, when arguments["pid"] names another application, or when --allow-app refuses it.
int32_t referencedPid(const Services& services, const json& arguments);

// The element that arguments["ref"] names as it reads now, with its application, inside the current scope. Fails
// as referencedPid does, and with a line of its own (and fresh candidates) when the element is gone or changed.
std::pair<int32_t, ax::Found> referencedElement(const Services& services, const json& arguments);

// Does the element tool `tool` (press, focus, setvalue, click, find) to `found`, one of `matches` elements of
// application `pid`, with the tool's typed arguments (those that choose the element are not read), inside the
// current scope: answers as the command would, its element record marked where the value is cut. Beyond the
// command: press refuses an action the element does not offer, setvalue with an empty text (no append) clears
// the element, find with wholeValue answers the element's whole value.
json actOnElement(int32_t pid, const std::string& tool, const ax::Found& found, int64_t matches, json arguments,
                  CallScope& scope);

// Runs the element tool `tool` on the element that arguments["ref"] names, inside the current scope, as
// actOnElement does, or fails as referencedElement does; nothing is done to any other element.
json actOnReference(const Services& services, const std::string& tool, const json& arguments, CallScope& scope);

// wait_for's look at a reference, inside the wait's scope: the element found (the same one, with the whole
// value arguments["value"] when given), {"gone":true} once it is gone when arguments["gone"], else nothing.
// Fails for a reference this server never gave, and when its application does not answer (a busy application
// is not a gone one).
std::optional<json> referenceHolds(const Services& services, const json& arguments, CallScope& scope);

}  // namespace mcp
