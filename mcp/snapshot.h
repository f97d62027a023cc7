#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "mcp/picture.h"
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

}  // namespace mcp
