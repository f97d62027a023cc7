#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cli/output.h"
#include "platform/accessibility.h"

namespace ax {

// An element with its description record.
struct Found {
  platform::Element element;
  json entry;
};

// The described elements under `root` (never the root itself), breadth first, at most `limit` of them.
// At most 8000 elements are visited and the children of elements 40 levels down are not read.
std::vector<Found> walk(const platform::Element& root, int64_t limit);
// The entries whose name, value, identifier or help equals `name` without regard to case; when none does,
// those that contain it. With a role, only entries of that role or subrole take part.
std::vector<Found> match(const std::vector<Found>& found, const std::string& name,
                         const std::optional<std::string>& role);
// The element that --name, --role and --index choose in the target window of `pid`, and how many
// elements matched. Elements the application does not show count after those it shows. Fails when --name is missing,
// there is no window, or nothing matches.
std::pair<Found, int64_t> findOne(int32_t pid);

}  // namespace ax
