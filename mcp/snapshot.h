#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "mcp/picture.h"
#include "mcp/references.h"
#include "mcp/services.h"
#include "mcp/tools.h"

// Snapshots: an application window's elements as a compact listing, each with a reference that the element
// tools accept instead of a name.
namespace mcp {

// What a snapshot lists.
struct SnapshotRequest {
  int32_t pid = 0;
  std::optional<std::string> title;  // which window, as the element commands' --title
  bool interactiveOnly = false;      // only the elements a user acts on (buttons, fields, menus, ...)
  int64_t limit = 300;               // at most this many elements
};

// The tool `snapshot`. Makes the services' reference store when it has none.
std::vector<Tool> elementTools(Services& services);

// Takes a snapshot as the tool does (references given to every listed element) and answers each listed
// element's box and reference, for drawing on a picture. Inside a call scope; fails as the tool does.
std::vector<Mark> snapshotMarks(Services& services, const SnapshotRequest& request);

// What changed between two listings of one application, as an acting tool answers it: {"added": [entries],
// "changed": [entries, each with "was": the fields that differed and their old values], "removed": [{"ref",
// "role", "name"}]}, each list only when not empty; when `after` lists another window than `before`, "window"
// (its info) and its elements as added, none removed; "more": how many entries were left out to keep within
// `budget` characters. Elements are matched by their object; one that only moved is not a change unless its
// reference changed with it.
json listingChanges(const Listing& before, const Listing& after, int64_t budget);

// What changed in application `pid`'s elements since its newest kept listing (a snapshot, or an earlier action's
// changes), by listing the same window again as that listing asked; the new listing is the next one's base.
// Nothing when no listing of `pid` is kept. Inside a call scope; fails as snapshot does.
std::optional<json> changesSinceLast(Services& services, int32_t pid);

}  // namespace mcp
