#include "mcp/doctor.h"

#include "mcp/arguments.h"
#include "platform/platform.h"

namespace mcp {
namespace {

json outputSchema() {
  const json text = {{"type", "string"}};
  return {{"type", "object"},
          {"properties",
           {{"ok", {{"type", "boolean"}}},
            {"problems", {{"type", "integer"}}},
            {"checks",
             {{"type", "array"},
              {"items",
               {{"type", "object"},
                {"properties",
                 {{"name", text}, {"ok", {{"type", "boolean"}}}, {"usedFor", text}, {"detail", text}, {"remedy", text}}},
                {"required", {"name", "ok", "usedFor", "detail"}}}}}},
            {"server",
             {{"type", "object"},
              {"properties",
               {{"readOnly", {{"type", "boolean"}}}, {"allowedApps", {{"type", "array"}, {"items", text}}}}}}}}},
          {"required", {"ok", "problems", "checks", "server"}}};
}

constexpr char description[] =
    "Checks what works on this desktop (display, input, screen capture, accessibility bus, modules) and says "
    "what to do about what fails. Use it when a tool fails unexplained.";

}  // namespace

std::vector<Tool> doctorTools(Services& services) {
  Tool doctor{"doctor", "Doctor", description, {{"type", "object"}, {"properties", json::object()}, {"additionalProperties", false}},
              outputSchema(), ToolAnnotations{true, false, true}, nullptr};
  doctor.call = [&services, schema = doctor.inputSchema](const json& arguments, CallContext& context) -> ToolOutcome {
    if (const auto fault = argumentFault(schema, arguments)) return ToolFailure{"Invalid arguments for doctor: " + *fault};
    return inScope(services, context, [&](CallScope&) {
      json checks = json::array();
      int64_t problems = 0;
      for (const platform::HealthCheck& check : platform::health().checks()) {
        json entry = {{"name", check.name}, {"ok", check.ok}, {"usedFor", check.usedFor}, {"detail", check.detail}};
        if (!check.ok) {
          ++problems;
          if (!check.remedy.empty()) entry["remedy"] = check.remedy;
        }
        checks.push_back(std::move(entry));
      }
      return json{{"ok", problems == 0},
                  {"problems", problems},
                  {"checks", std::move(checks)},
                  {"server", {{"readOnly", services.options.readOnly}, {"allowedApps", services.options.allowedApps}}}};
    });
  };
  return {std::move(doctor)};
}

}  // namespace mcp
