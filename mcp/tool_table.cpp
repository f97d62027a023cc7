#include "mcp/tool_table.h"

#include <algorithm>
#include <map>

#include "mcp/command_tools.h"
#include "mcp/references.h"
#include "mcp/doctor.h"
#include "mcp/screenshot.h"
#include "mcp/snapshot.h"
#include "mcp/waiting.h"

namespace mcp {
namespace {

// The order a model meets them in: look first, then act, then the rest.
const std::vector<std::string> listingOrder = {
    "windows", "permissions", "doctor", "screenshot", "snapshot", "find", "elements", "press", "focus",
    "setvalue", "click", "type", "key", "scroll", "drag", "menu", "restore", "frame", "wait_for", "apppath",
    "request", "record_start", "record_stop"};

size_t rank(const std::string& name) {
  const auto found = std::find(listingOrder.begin(), listingOrder.end(), name);
  return static_cast<size_t>(found - listingOrder.begin());
}

}  // namespace

ToolTable toolTable(Services& services, Recordings& recordings) {
  ToolTable tools;
  const ReferenceCondition reference = [&services](const json& arguments, CallScope& scope) {
    return referenceHolds(services, arguments, scope);
  };
  // Marks on a screenshot come from the same snapshot the references do.
  const MarksSource marks = [&services](int32_t pid) {
    SnapshotRequest request;
    request.pid = pid;
    return snapshotMarks(services, request);
  };
  for (auto part : {elementTools(services), commandTools(services), waitingTools(services, reference),
                    recordingTools(services, recordings), screenshotTools(services, marks), doctorTools(services)})
    for (auto& tool : part) tools.push_back(std::move(tool));
  if (services.options.readOnly)
    tools.erase(std::remove_if(tools.begin(), tools.end(), [](const Tool& tool) { return !tool.annotations.readOnly; }),
                tools.end());
  std::stable_sort(tools.begin(), tools.end(), [](const Tool& a, const Tool& b) { return rank(a.name) < rank(b.name); });
  return tools;
}

std::string serverInstructions(const ServerOptions& options) {
  std::string text =
      "Desktop automation for this Linux desktop. Start with windows (pids, window ids), then snapshot a "
      "window to get element references (e12) and act on them with press, focus, setvalue or click; acting "
      "tools wait until the application settles and say what changed. screenshot shows the screen; its scale "
      "maps picture points to screen coordinates for click. wait_for waits for an element, a window or quiet. "
      "Coordinates are screen pixels from the top-left of the primary display. The element tools choose an "
      "element by ref (a snapshot's reference, e.g. e12, in place of pid, title, name, role and index) or by "
      "name: an element whose name, value, id or help equals it (any case), else contains it; role narrows it "
      "(e.g. AXButton) and index picks among matches from 0. title is part of a window's title; without it the "
      "application's main window is meant. Acting tools wait until the application settles: settleMs is the "
      "longest wait (default 1000, 0 answers at once), quietMs how long nothing may change for it to count as "
      "settled (default 150). They answer the element as the action left it and, once a snapshot of the "
      "application was taken, what changed since then (changes: added, changed with what it was, removed).";
  if (options.readOnly) text += " This server is read-only: tools that act are not offered.";
  if (!options.allowedApps.empty()) text += " Only some applications may be read or acted on (--allow-app).";
  return text;
}

}  // namespace mcp
