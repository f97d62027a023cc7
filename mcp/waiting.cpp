#include "mcp/waiting.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>

#include "ax/attributes.h"
#include "ax/lookup.h"
#include "mcp/arguments.h"
#include "mcp/settling.h"
#include "mcp/values.h"
#include "platform/platform.h"
#include "text/unicode.h"

namespace mcp {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int64_t defaultTimeoutMs = 10'000;
constexpr int64_t longestTimeoutMs = 120'000;
constexpr int64_t defaultQuietMs = 500;
// A look walks the application's windows afresh. Looks are at least a tenth of a second apart, and at least
// as far apart as the last one took, so that a large window spends no more than half its time answering.
constexpr auto lookEvery = milliseconds(100);
constexpr int64_t walkLimit = 4000;

// One condition: what the timeout line calls it, and a look that answers what was found once it holds.
struct Condition {
  std::string what;
  std::function<std::optional<json>()> look;
};

// "10 s", "1.5 s", "250 ms".
std::string spoken(int64_t ms) {
  if (ms < 1000) return std::to_string(ms) + " ms";
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s", static_cast<double>(ms) / 1000);
  return text;
}

std::optional<int64_t> integerArgument(const json& arguments, const char* key, int64_t low, int64_t high) {
  const auto found = arguments.find(key);
  if (found == arguments.end() || found->is_null()) return std::nullopt;
  if (!found->is_number_integer() || found->get<int64_t>() < low || found->get<int64_t>() > high)
    fail(std::string("The argument ") + key + " must be an integer from " + std::to_string(low) + " to " +
         std::to_string(high));
  return found->get<int64_t>();
}

std::string quoted(const std::string& text) { return "\"" + text + "\""; }

// The elements of every window of `pid` that match like find's --name and --role.
std::vector<ax::Found> matching(int32_t pid, const std::string& name, const std::optional<std::string>& role) {
  std::vector<ax::Found> found;
  for (const auto& window : ax::elementsOf(platform::accessibility().application(pid), "AXWindows")) {
    auto described = ax::walk(window, walkLimit - static_cast<int64_t>(found.size()));
    auto matched = ax::match(described, name, role);
    found.insert(found.end(), std::make_move_iterator(matched.begin()), std::make_move_iterator(matched.end()));
    if (static_cast<int64_t>(found.size()) >= walkLimit) break;
  }
  return found;
}

Condition elementCondition(int32_t pid, const std::string& name, const std::optional<std::string>& role,
                           const std::optional<std::string>& value, bool gone) {
  const std::string element = (role ? *role + " " : "element ") + quoted(name);
  if (gone) {
    return {"the " + element + " to go", [=]() -> std::optional<json> {
              if (!matching(pid, name, role).empty()) return std::nullopt;
              return json{{"gone", true}};
            }};
  }
  if (value) {
    return {"the value of the " + element + " to be " + quoted(*value), [=]() -> std::optional<json> {
              for (const auto& each : matching(pid, name, role)) {
                bool cut = false;
                const auto whole = wholeValue(each.element, &cut);
                if (!text::canonicallyEqual(whole.value_or(""), *value)) continue;
                json element = each.entry;
                if (whole) element["value"] = *whole;
                if (cut) element["valueTruncated"] = true;
                return json{{"element", std::move(element)}};
              }
              return std::nullopt;
            }};
  }
  return {"the " + element + " to appear", [=]() -> std::optional<json> {
            const auto found = matching(pid, name, role);
            if (found.empty()) return std::nullopt;
            json element = found.front().entry;
            markCutValue(found.front().element, element);
            return json{{"element", std::move(element)}, {"matches", found.size()}};
          }};
}

Condition windowCondition(const Services& services, int32_t pid, const std::string& title, bool anyApp) {
  const std::string whose = anyApp ? "a window" : "a window of pid " + std::to_string(pid);
  return {whose + " whose title contains " + quoted(title), [=, &services]() -> std::optional<json> {
            const json list = platform::windowServer().windowList(platform::WindowListScope::withoutDesktopElements);
            if (!list.is_array()) return std::nullopt;
            for (const json& entry : list) {
              const auto owner = entry.find("ownerPid");
              const auto number = entry.find("number");
              const auto name = entry.find("name");
              if (owner == entry.end() || !owner->is_number_integer() || number == entry.end() ||
                  !number->is_number_integer() || name == entry.end() || !name->is_string())
                continue;
              const auto ownerPid = owner->get<int32_t>();
              if (anyApp ? !allowed(services, ownerPid) : ownerPid != pid) continue;
              if (!text::containsIgnoringCase(name->get<std::string>(), title)) continue;
              return json{{"window", {{"id", *number}, {"title", *name}, {"pid", ownerPid}}}};
            }
            return std::nullopt;
          }};
}

json waitFor(const Services& services, const ReferenceCondition& reference, const json& arguments,
             CallContext& context, CallScope& scope) {
  const auto pid = integerArgument(arguments, "pid", 1, INT32_MAX);
  const int64_t timeoutMs = integerArgument(arguments, "timeoutMs", 0, longestTimeoutMs).value_or(defaultTimeoutMs);
  const auto name = stringArgument(arguments, "name");
  const auto role = stringArgument(arguments, "role");
  const auto value = stringArgument(arguments, "value");
  const auto title = stringArgument(arguments, "windowTitle");
  const auto quietMs = integerArgument(arguments, "quietMs", 1, longestTimeoutMs);
  const auto ref = stringArgument(arguments, "ref");
  const bool gone = flagArgument(arguments, "gone");
  const bool anyApp = flagArgument(arguments, "anyApp");

  const int conditions = (name ? 1 : 0) + (title ? 1 : 0) + (quietMs ? 1 : 0) + (ref ? 1 : 0);
  if (conditions != 1) fail("Give exactly one of name, ref, windowTitle or quietMs to say what to wait for");
  if (value && gone) fail("The arguments value and gone cannot be used together");
  if ((value || gone) && !name && !ref) fail("The arguments value and gone need name or ref");
  if (role && !name) fail("The argument role needs name");
  if (anyApp && !title) fail("The argument anyApp needs windowTitle");
  // A ref names its application, and a window of any application needs none.
  if (!pid && !ref && !(title && anyApp))
    fail("The argument pid is required: the process id of the application to watch");
  if (pid && !ref) checkAllowed(services, static_cast<int32_t>(*pid));
  const int32_t app = static_cast<int32_t>(pid.value_or(0));

  if (quietMs) {
    // Quiet is the settling wait with the timeout as its bound.
    Settling settling(app);
    json settled = settling.finish({milliseconds(*quietMs), milliseconds(timeoutMs)}, context.stop);
    if (!settled.value("settled", false))
      fail("Timed out after " + spoken(timeoutMs) + " waiting for pid " + std::to_string(app) + " to be quiet for " +
           spoken(*quietMs));
    return {{"met", true}, {"waitedMs", settled["waitedMs"]}};
  }

  Condition condition;
  if (ref) {
    // References are kept by another part of the server; it hands its look in.
    if (!reference) fail("Waiting on a ref is not available yet; wait by name (and role) instead");
    condition = {"the element " + *ref + (gone ? " to go" : value ? " to have the value " + quoted(*value) : " to appear"),
                 [&]() { return reference(arguments, scope); }};
  } else if (name) {
    condition = elementCondition(app, *name, role, value, gone);
  } else {
    condition = windowCondition(services, app, *title, anyApp);
  }

  const auto start = Clock::now();
  const auto deadline = start + milliseconds(timeoutMs);
  const auto elapsedMs = [&] { return std::chrono::duration_cast<milliseconds>(Clock::now() - start).count(); };
  for (;;) {
    if (context.stop.stop_requested()) throw CallCancelled{};
    const auto lookStart = Clock::now();
    if (auto found = condition.look()) {
      json answer = std::move(*found);
      answer["met"] = true;
      answer["waitedMs"] = elapsedMs();
      return answer;
    }
    const auto now = Clock::now();
    if (now >= deadline) fail("Timed out after " + spoken(timeoutMs) + " waiting for " + condition.what);
    if (context.progress)
      context.progress(static_cast<double>(elapsedMs()), static_cast<double>(timeoutMs), "Waiting for " + condition.what);
    const auto pause = std::min(std::max<Clock::duration>(lookEvery, now - lookStart), deadline - now);
    // The platform's pause wakes at once when the call is cancelled, and drops what the last look read.
    platform::pacing().sleepMicroseconds(
        static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(pause).count()));
  }
}

json inputSchema() {
  const auto text = [](const char* description) {
    return *description == '\0' ? json{{"type", "string"}} : json{{"type", "string"}, {"description", description}};
  };
  const auto flag = [](const char* description) { return json{{"type", "boolean"}, {"description", description}}; };
  const auto integer = [](const char* description, int64_t low, int64_t high) {
    json schema{{"type", "integer"}, {"minimum", low}, {"maximum", high}};
    if (*description != '\0') schema["description"] = description;
    return schema;
  };
  return {{"type", "object"},
          {"properties",
           {{"pid", integer("", 1, INT32_MAX)},
            {"name", text("As the element tools' name")},
            {"role", text("With name")},
            {"value", text("With name or ref: the whole value to wait for.")},
            {"gone", flag("With name or ref: wait until it is gone.")},
            {"ref", text("")},
            {"windowTitle", text("A window whose title contains this.")},
            {"anyApp", flag("With windowTitle: of any app.")},
            {"quietMs", integer("No activity for this long.", 1, longestTimeoutMs)},
            {"timeoutMs", integer("Default 10000.", 0, longestTimeoutMs)}}},
          {"additionalProperties", false}};
}

json outputSchema() {
  return {{"type", "object"},
          {"properties",
           {{"met", {{"type", "boolean"}, {"description", "Always true: a wait that times out fails instead."}}},
            {"waitedMs", {{"type", "integer"}, {"description", "How long the wait took."}}},
            {"element", {{"type", "object"}, {"description", "The element found: role, name, value, frame."}}},
            {"matches", {{"type", "integer"}, {"description", "How many elements matched the name."}}},
            {"gone", {{"type", "boolean"}}},
            {"window",
             {{"type", "object"},
              {"properties",
               {{"id", {{"type", "integer"}}}, {"title", {{"type", "string"}}}, {"pid", {{"type", "integer"}}}}}}}}},
          {"required", {"met", "waitedMs"}}};
}

}  // namespace

std::vector<Tool> waitingTools(Services& services, ReferenceCondition reference) {
  Tool waitFor{
      "wait_for",
      "Wait for the application",
      "Waits until an element appears (name or ref), is gone or has a value, a window appears, or the app is "
      "quiet: give one of name, ref, windowTitle, quietMs, and pid unless ref or anyApp. Fails with a line once "
      "timeoutMs passes.",
      inputSchema(),
      outputSchema(),
      {true, false, true},
      [&services, reference, schema = inputSchema()](const json& arguments, CallContext& context) -> ToolOutcome {
        if (const auto fault = argumentFault(schema, arguments))
          return ToolFailure{"Invalid arguments for wait_for: " + *fault};
        return inScope(services, context,
                       [&](CallScope& scope) { return mcp::waitFor(services, reference, arguments, context, scope); });
      }};
  return {waitFor};
}

}  // namespace mcp
