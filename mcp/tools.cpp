#include "mcp/tools.h"

namespace mcp {

json toolListing(const Tool& tool) {
  return {{"name", tool.name},
          {"title", tool.title},
          {"description", tool.description},
          {"inputSchema", tool.inputSchema},
          {"outputSchema", tool.outputSchema},
          {"annotations",
           {{"title", tool.title},
            {"readOnlyHint", tool.annotations.readOnly},
            {"destructiveHint", tool.annotations.destructive},
            {"idempotentHint", tool.annotations.idempotent},
            {"openWorldHint", false}}}};
}

}  // namespace mcp
