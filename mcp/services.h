#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mcp/call_scope.h"
#include "mcp/tools.h"

// What the server's tools share: how a call gets its platform, the server's options, and the helpers that
// run a tool's body inside a call scope.
namespace mcp {

struct ServerOptions {
  // Only the tools that read are listed and served.
  bool readOnly = false;
  // Bundle ids or decimal pids; empty allows every application.
  std::vector<std::string> allowedApps;
  // The command-line executable that records (a recording is a process of its own).
  std::string commandLine = "zelk-screen";
};

class References;

struct Services {
  PlatformMaker makePlatform;
  ServerOptions options;
  // The element references the snapshots give, kept for the server's life (mcp/references.h).
  std::shared_ptr<References> references;
};

// Runs `body` in a fresh call scope and turns its end into the call's outcome: the object it answers, the
// failure line of fail() or a thrown CommandFailure, or (cancelled) an empty object that is never sent.
ToolOutcome inScope(const Services& services, CallContext& context,
                    const std::function<json(CallScope& scope)>& body);

// Inside a scope: fails with a line of its own when --allow-app was given and does not name the
// application of `pid` (by its bundle id or its pid).
void checkAllowed(const Services& services, int32_t pid);
// Inside a scope: fails with a line that lists the application's windows when `title` is given, not empty,
// and no window's title contains it. (The command line falls back to the main window instead; an agent that
// asked for a dialog must not act on the document behind it.)
void checkWindowTitle(int32_t pid, const std::optional<std::string>& title);
// Whether the application of `pid` may be shown and acted on; inside a scope.
bool allowed(const Services& services, int32_t pid);

// The platform of a read-only server's call: accessibility writes, actions and the accessibility switch
// are refused there, so that reading (which would switch the session's accessibility on) changes nothing.
platform::Platform readingOnly(platform::Platform services);
// Inside a scope: why an application's window cannot be read when the server is read-only and the session's
// accessibility is off (which a read-only server does not switch on), and how to switch it on; else nothing.
std::string readOnlyReason(const Services& services);

}  // namespace mcp
