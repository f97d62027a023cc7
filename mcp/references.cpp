#include "mcp/references.h"

namespace mcp {

json actOnReference(const Services&, const std::string&, const json&, CallScope&) {
  fail("Element references are not available yet: use name and role");
}

}  // namespace mcp
