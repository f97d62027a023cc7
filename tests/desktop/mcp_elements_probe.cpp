// Runs the server's element tools on the real desktop for the desktop tests: each line read is a call
// {"tool", "arguments"}; each line written is {"answer": ...} or {"failure": "..."}. Every call gets a fresh
// platform, as in the server, while the references live as long as the probe.
#include <iostream>
#include <string>

#include "cli/output.h"
#include "mcp/references.h"
#include "mcp/snapshot.h"
#include "platform/linux/backend.h"

int main() {
  mcp::Services services;
  services.makePlatform = [] { return linuxbackend::makePlatform(); };
  const auto tools = mcp::elementTools(services);
  std::string line;
  while (std::getline(std::cin, line)) {
    const json call = json::parse(line, nullptr, false);
    if (!call.is_object()) continue;
    const std::string tool = call.value("tool", "");
    const json arguments = call.value("arguments", json::object());
    mcp::CallContext context;
    const mcp::ToolOutcome outcome =
        tool == "snapshot" ? tools.at(0).call(arguments, context)
                           : mcp::inScope(services, context, [&](mcp::CallScope& scope) {
                               return mcp::actOnReference(services, tool, arguments, scope);
                             });
    if (const auto* failure = std::get_if<mcp::ToolFailure>(&outcome))
      std::cout << jsonLine({{"failure", failure->line}}) << std::endl;
    else
      std::cout << jsonLine({{"answer", std::get<json>(outcome)}}) << std::endl;
  }
}
