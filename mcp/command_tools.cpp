#include "mcp/command_tools.h"

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <map>

#include "ax/attributes.h"
#include "ax/lookup.h"
#include "input/keyboard.h"
#include "input/keys.h"
#include "main/commands.h"
#include "mcp/arguments.h"
#include "mcp/references.h"
#include "mcp/schemas.h"
#include "mcp/settling.h"
#include "mcp/snapshot.h"
#include "mcp/values.h"
#include "platform/platform.h"

namespace mcp {
namespace {

enum class Kind { integer, number, string, flag, role, button };

struct Option {
  const char* name;  // the command line's option, without "--"; also the argument's name
  Kind kind;
  const char* description;
};

// What a tool does beyond running its command.
enum class Acts { no, onApplication, byInput };

struct CommandTool {
  const char* command;
  const char* title;
  const char* description;
  std::vector<Option> options;
  std::vector<const char*> required;
  ToolAnnotations annotations;
  Acts acts = Acts::no;
  bool takesRef = false;
};

// The AX roles the backend speaks; "AX" + the accessibility role in upper camel case for the rest.
const std::vector<std::string> roleNames = {
    "AXButton", "AXCell", "AXCheckBox", "AXComboBox", "AXDialog", "AXGroup", "AXHeading", "AXImage",
    "AXIncrementor", "AXLink", "AXList", "AXMenu", "AXMenuBar", "AXMenuBarItem", "AXMenuButton", "AXMenuItem",
    "AXOutline", "AXPopUpButton", "AXProgressIndicator", "AXRadioButton", "AXRow", "AXScrollArea",
    "AXScrollBar", "AXSecureTextField", "AXSeparator", "AXSlider", "AXStandardWindow", "AXStaticText", "AXTab",
    "AXTabGroup", "AXTable", "AXTextArea", "AXTextField", "AXToggle", "AXToolbar", "AXWindow"};

// The arguments many tools share. Their descriptions stay short, since every tool lists them again; the server's
// instructions say once what they mean. An option without a description is one its name, its type and those
// instructions say enough about.
const Option pid{"pid", Kind::integer, ""};
const Option title{"title", Kind::string, ""};
const Option name{"name", Kind::string, ""};
const Option role{"role", Kind::role, "e.g. AXButton"};
const Option index{"index", Kind::integer, ""};
const Option ref{"ref", Kind::string, ""};
const Option modifiersOption{"modifiers", Kind::string, "e.g. ctrl+shift"};
const Option settleMs{"settleMs", Kind::integer, ""};
const Option quietMs{"quietMs", Kind::integer, ""};

// How often a long typing reports how far it got.
constexpr std::chrono::milliseconds progressEvery{250};

// One tool a paragraph, laid out by hand.
// clang-format off
std::vector<CommandTool> commandTable() {
  const ToolAnnotations reads{true, false, true};
  // Input and actions reach whatever the application does with them: a press may delete, send or close.
  const ToolAnnotations acts{false, true, false, true};
  // Focus, window placement and the accessibility switch change what is shown, never what is kept.
  const ToolAnnotations actsAgain{false, false, true};
  return {
      {"permissions", "Permissions",
       "Whether this process may read accessibility trees and record the screen. Check it when tools fail "
       "for no clear reason.",
       {}, {}, reads},
      {"request", "Ask permissions",
       "Switches the session's accessibility support on, then answers as permissions.",
       {}, {}, actsAgain, Acts::no},
      {"windows", "List windows",
       "Displays, windows front to back (id, title, pid, bounds, onScreen) and running apps (pid, bundleId, "
       "name). Start here: other tools take these pids and window ids.",
       {}, {}, reads},
      {"apppath", "Application path",
       "Where the installed app with this bundle id (desktop entry id, e.g. org.gnome.Calculator) lives.",
       {{"bundle", Kind::string, ""}}, {"bundle"}, reads},
      {"elements", "List elements",
       "A window's elements, breadth first: role, name, value, position, size. Prefer snapshot.",
       {pid, title, {"limit", Kind::integer, "Default 300."}}, {"pid"}, reads},
      {"find", "Find element",
       "One element of an app's window by name (and role), with its actions and how many matched.",
       {pid, title, name, role, index, ref, {"wholeValue", Kind::flag, "Not cut at 120 characters."}},
       {}, reads, Acts::no, true},
      {"press", "Press element",
       "Presses a button, menu item, check box or link through its action (or clicks its centre). Answers the "
       "element as the press left it and what changed.",
       {pid, title, name, role, index, ref, {"action", Kind::string, "e.g. showMenu"},
        settleMs, quietMs},
       {}, acts, Acts::onApplication, true},
      {"focus", "Focus element",
       "Moves the keyboard focus to an element.",
       {pid, title, name, role, index, ref, settleMs, quietMs}, {}, actsAgain, Acts::onApplication, true},
      {"setvalue", "Set value",
       "Sets a field's text or a control's value, typing it where it cannot be set; answers how, and the "
       "value read back.",
       {pid, title, name, role, index, ref, {"text", Kind::string, "Default empty."},
        {"cps", Kind::number, "Default 14."}, {"append", Kind::flag, ""},
        settleMs, quietMs},
       {}, acts, Acts::onApplication, true},
      {"frame", "Move window",
       "Moves and/or resizes an app's window; answers its title and new frame.",
       {pid, title, {"x", Kind::number, ""}, {"y", Kind::number, ""}, {"width", Kind::number, ""},
        {"height", Kind::number, ""}, settleMs, quietMs},
       {"pid"}, actsAgain, Acts::onApplication},
      {"restore", "Raise app",
       "Activates an app and raises its window.",
       {pid, settleMs, quietMs}, {"pid"}, actsAgain, Acts::onApplication},
      {"menu", "Press menu item",
       "Presses a menu bar item by its path.",
       {pid, {"path", Kind::string, "e.g. File > New"}, settleMs, quietMs},
       {"pid", "path"}, acts, Acts::onApplication},
      {"click", "Click",
       "Clicks at screen point x, y (or a ref's centre) in an app's window; input goes to that app only.",
       {pid, {"x", Kind::number, ""}, {"y", Kind::number, ""}, {"button", Kind::button, ""},
        {"count", Kind::integer, ""}, modifiersOption, ref, settleMs, quietMs},
       {}, acts, Acts::byInput, true},
      {"drag", "Drag",
       "Drags with the left button from x, y to to-x, to-y in an app's window.",
       {pid, {"x", Kind::number, ""}, {"y", Kind::number, ""}, {"to-x", Kind::number, ""},
        {"to-y", Kind::number, ""}, {"ms", Kind::number, "Default 700."}, modifiersOption, settleMs, quietMs},
       {"pid", "x", "y", "to-x", "to-y"}, acts, Acts::byInput},
      {"scroll", "Scroll",
       "Scrolls by pixels at screen point x, y in an app's window (dy > 0: down, dx > 0: right).",
       {pid, {"x", Kind::number, ""}, {"y", Kind::number, ""}, {"dx", Kind::number, ""}, {"dy", Kind::number, ""},
        {"ms", Kind::number, "Default 600."}, settleMs, quietMs},
       {"pid", "x", "y"}, acts, Acts::byInput},
      {"key", "Press key",
       "Presses a key in an app: a character, return, tab, escape, space, delete, arrows (left...), home, end, "
       "pageup, pagedown, f1-f12, or e.g. ctrl+shift+t.",
       {pid, {"key", Kind::string, ""}, {"repeat", Kind::integer, ""}, modifiersOption, settleMs, quietMs},
       {"pid", "key"}, acts, Acts::byInput},
      {"type", "Type text",
       "Types any text exactly into the app's focused element (focus or click it first).",
       {pid, {"text", Kind::string, ""}, {"cps", Kind::number, "Default 14."}, settleMs,
        quietMs},
       {"pid", "text"}, acts, Acts::byInput},
  };
}
// clang-format on

// An argument's schema. The listing a model reads keeps the types; the schema that checks the arguments also
// holds the bounds and the whole list of roles.
json optionSchema(const Option& option, bool forChecks) {
  json schema = json::object();
  if (*option.description != '\0') schema["description"] = option.description;
  const std::string optionName = option.name;
  switch (option.kind) {
    case Kind::integer:
      schema["type"] = "integer";
      if (optionName == "pid") {
        schema["minimum"] = 1;
        if (forChecks) schema["maximum"] = 2147483647;
      } else if (optionName == "settleMs" && forChecks) {
        schema["minimum"] = 0;
        schema["maximum"] = 60000;
      } else if (optionName == "quietMs" && forChecks) {
        schema["minimum"] = 1;
        schema["maximum"] = 10000;
      }
      break;
    case Kind::number: schema["type"] = "number"; break;
    case Kind::string: schema["type"] = "string"; break;
    case Kind::flag: schema["type"] = "boolean"; break;
    case Kind::role:
      schema["type"] = "string";
      if (forChecks)
        schema["enum"] = roleNames;
      else
        schema["pattern"] = "^AX[A-Za-z]+$";
      break;
    case Kind::button:
      schema["type"] = "string";
      schema["enum"] = {"left", "right", "middle"};
      break;
  }
  return schema;
}

json inputSchema(const CommandTool& tool, bool forChecks) {
  json properties = json::object();
  for (const auto& option : tool.options) properties[option.name] = optionSchema(option, forChecks);
  json schema = {{"type", "object"}, {"properties", std::move(properties)}, {"additionalProperties", false}};
  if (!tool.required.empty()) schema["required"] = tool.required;
  return schema;
}

json outputSchema(const CommandTool& tool) {
  json schema = answerSchema(tool.command);
  schema.erase("$id");
  if (tool.acts != Acts::no) {
    schema["properties"]["settled"] = {
        {"type", "object"},
        {"description", "How the application reacted: whether it settled, how long it took, what changed."}};
    schema["properties"]["changes"] = {
        {"type", "object"},
        {"description", "Elements added, changed and removed since the application's last snapshot or action."}};
  }
  if (tool.takesRef) schema["properties"]["ref"] = {{"type", "string"}};
  if (schema["properties"].contains("element") && schema["properties"]["element"].contains("properties"))
    schema["properties"]["element"]["properties"]["valueTruncated"] = {
        {"type", "boolean"},
        {"description", "The value shown is the first 120 characters of a longer one (find with wholeValue reads "
                        "it whole)."}};
  if (std::string(tool.command) == "setvalue") {
    schema["properties"]["valueAfter"] = {
        {"type", {"string", "number"}},
        {"description", "The element's whole value read back once the application settled."}};
    schema["properties"]["valueAfterTruncated"] = {
        {"type", "boolean"}, {"description", "valueAfter is the first 100000 characters of a longer value."}};
  }
  return schema;
}

std::string numberWord(const json& value) {
  if (value.is_number_integer()) return value.dump();
  const double number = value.get<double>();
  if (std::floor(number) == number && std::fabs(number) < 9e15) return std::to_string(static_cast<int64_t>(number));
  char buffer[64];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, number).ptr;
  return std::string(buffer, end);
}

// What the command line's option readers make of a word list: the word after the first "--name", and
// whether "--name" stands anywhere.
std::optional<std::string> readOption(const std::vector<std::string>& words, const std::string& name) {
  const std::string marker = "--" + name;
  for (size_t i = 0; i < words.size(); ++i)
    if (words[i] == marker) return i + 1 < words.size() ? std::optional(words[i + 1]) : std::nullopt;
  return std::nullopt;
}

// The command's words for typed arguments. Values that look like options go last, so that every option
// reads back as given; when no order can manage that, the call is refused rather than misread.
std::vector<std::string> commandWords(const CommandTool& tool, const json& arguments) {
  std::vector<std::pair<std::string, std::optional<std::string>>> plain, dashed;
  std::map<std::string, std::optional<std::string>> expected;  // option → value; flags → nothing
  for (const auto& option : tool.options) {
    const std::string optionName = option.name;
    if (optionName == "ref" || optionName == "settleMs" || optionName == "quietMs") continue;
    const auto given = arguments.find(option.name);
    if (given == arguments.end()) continue;
    if (option.kind == Kind::flag) {
      if (!given->get<bool>()) continue;
      plain.push_back({"--" + optionName, std::nullopt});
      expected[optionName] = std::nullopt;
      continue;
    }
    const std::string value = given->is_string() ? given->get<std::string>() : numberWord(*given);
    (value.rfind("--", 0) == 0 ? dashed : plain).push_back({"--" + optionName, value});
    expected[optionName] = value;
  }
  std::vector<std::string> words{tool.command};
  for (const auto* group : {&plain, &dashed})
    for (const auto& [marker, value] : *group) {
      words.push_back(marker);
      if (value) words.push_back(*value);
    }
  const std::vector<std::string> optionWords(words.begin() + 1, words.end());
  for (const auto& option : tool.options) {
    const std::string optionName = option.name;
    if (optionName == "ref" || optionName == "settleMs" || optionName == "quietMs") continue;
    const auto wanted = expected.find(optionName);
    bool agrees;
    if (option.kind == Kind::flag) {
      const bool present = std::find(optionWords.begin(), optionWords.end(), "--" + optionName) != optionWords.end();
      agrees = present == (wanted != expected.end());
    } else {
      const auto read = readOption(optionWords, optionName);
      agrees = wanted == expected.end() ? !read.has_value() : read == wanted->second;
    }
    if (!agrees)
      fail("These arguments cannot be passed together: a text value that starts with \"--\" reads as another "
           "argument; change that value or use a ref");
  }
  return words;
}

const std::map<std::string, std::string> modifierNames = {
    {"cmd", "cmd"},     {"command", "cmd"}, {"meta", "cmd"},  {"super", "cmd"}, {"win", "cmd"},
    {"shift", "shift"}, {"alt", "alt"},     {"option", "alt"}, {"opt", "alt"},  {"ctrl", "ctrl"},
    {"control", "ctrl"}, {"fn", "fn"}};

std::string lowered(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// A modifier list the command line would half ignore is checked here, so a model learns of its typo.
std::string checkedModifiers(const std::string& list) {
  std::string joined;
  size_t start = 0;
  const std::string lower = lowered(list);
  while (start <= lower.size()) {
    size_t end = lower.find_first_of("+,", start);
    if (end == std::string::npos) end = lower.size();
    std::string piece = lower.substr(start, end - start);
    piece.erase(0, piece.find_first_not_of(' '));
    if (const size_t last = piece.find_last_not_of(' '); last != std::string::npos) piece.erase(last + 1);
    if (!piece.empty()) {
      const auto known = modifierNames.find(piece);
      if (known == modifierNames.end())
        fail("Unknown modifier \"" + piece + "\": use ctrl, shift, alt, cmd (super) or fn, joined by +");
      joined += (joined.empty() ? "" : "+") + known->second;
    }
    start = end + 1;
  }
  return joined;
}

// "ctrl+shift+t" becomes the key t with the modifiers ctrl+shift; "+" alone stays a key name.
void splitCombination(json& arguments) {
  const std::string given = arguments.value("key", "");
  const size_t last = given.find_last_of('+');
  if (given.size() < 2 || last == std::string::npos) return;
  std::string key = given.substr(last + 1);
  std::string held = given.substr(0, last);
  if (key.empty()) {  // "ctrl++" names the plus key, which has no name of its own here
    fail("Unknown key \"+\" in \"" + given + "\": use \"shift+=\"");
  }
  const std::string extra = arguments.value("modifiers", "");
  arguments["key"] = key;
  arguments["modifiers"] = checkedModifiers(held + (extra.empty() ? "" : "+" + extra));
}

void checkKey(const std::string& key) {
  if (keyCodes.count(lowered(key)) == 0)
    fail("Unknown key \"" + key + "\": use a name such as return, tab, escape, space, delete, left, f5, a letter "
         "or a digit, or a combination such as ctrl+shift+t");
}

bool processExists(int32_t pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM); }

bool showsWindow(int32_t pid) {
  const json list = platform::windowServer().windowList(platform::WindowListScope::withoutDesktopElements);
  if (!list.is_array()) return false;
  for (const auto& window : list) {
    const auto owner = window.find("ownerPid");
    if (owner != window.end() && owner->is_number_integer() && owner->get<int64_t>() == pid) return true;
  }
  return false;
}

// Input reaches a window of the process or nothing; the command line answers quietly either way, a tool says so.
// MCP clients start servers with few environment variables; a missing DISPLAY must not read as an empty desktop.
void checkDisplay() {
  if (platform::screens().screens().empty())
    fail("No display: the server sees no screen (is DISPLAY, or under sway WAYLAND_DISPLAY and SWAYSOCK, set in its "
         "environment? MCP clients pass only a few variables to a server: set them and DBUS_SESSION_BUS_ADDRESS in the "
         "client's env for it)");
}

void checkInputTarget(int32_t pid) {
  checkDisplay();
  if (showsWindow(pid)) return;
  if (!processExists(pid)) fail("No process with pid " + std::to_string(pid));
  fail("Process " + std::to_string(pid) + " shows no window to send input to");
}

// The command line's line for an application it cannot read says little; a tool says why when it can.
std::string explainedFailure(const Services& services, const std::string& line, int32_t pid) {
  if (line.rfind("No element named ", 0) == 0)
    return line + " in the window; an element scrolled out of view may not be listed by its application: scroll "
                  "the list or view that holds it (scroll tool), then look again";
  if (line != "That app has no window Zelk can read") return line;
  if (!processExists(pid) && !platform::workspace().runningApplication(pid))
    return "No process with pid " + std::to_string(pid);
  if (const std::string reason = readOnlyReason(services); !reason.empty()) return line + ": " + reason;
  return line + ": it is not on the accessibility bus or shows no window (the doctor tool tells more)";
}

// Under --allow-app the listing shows only the allowed applications and their windows; the displays stay.
json onlyAllowed(const Services& services, json answer) {
  for (const char* key : {"windows", "apps"}) {
    json kept = json::array();
    for (auto& entry : answer.value(key, json::array()))
      if (entry.contains("pid") && entry["pid"].is_number_integer() && allowed(services, entry["pid"].get<int32_t>()))
        kept.push_back(std::move(entry));
    answer[key] = std::move(kept);
  }
  return answer;
}

ToolOutcome callTool(Services& services, const CommandTool& tool, const json& schema, json arguments,
                     CallContext& context) {
  if (const auto fault = argumentFault(schema, arguments)) return ToolFailure{"Invalid arguments for " + std::string(tool.command) + ": " + *fault};
  return inScope(services, context, [&](CallScope& scope) -> json {
    const std::string name = tool.command;
    const bool byRef = tool.takesRef && arguments.contains("ref");
    // find, press, focus and setvalue: one element, by name or by reference.
    const bool elementTool = tool.takesRef && name != "click";
    if (!byRef && elementTool && !arguments.contains("name"))
      fail(name + " needs name (and optionally role) or a ref from the snapshot tool");
    if (!byRef && name == "click" && !(arguments.contains("x") && arguments.contains("y")))
      fail("click needs x and y, or a ref from the snapshot tool");
    std::optional<int32_t> pid;
    if (arguments.contains("pid")) pid = arguments["pid"].get<int32_t>();
    if (byRef) pid = referencedPid(services, arguments);
    if (!pid && tool.takesRef) fail(name + " needs pid, the application's process id (see the windows tool)");
    if (pid) checkAllowed(services, *pid);
    if (pid && !byRef && arguments.contains("title")) checkWindowTitle(*pid, arguments["title"].get<std::string>());
    if (name == "key") {
      splitCombination(arguments);
      checkKey(arguments.value("key", ""));
    }
    if (arguments.contains("modifiers")) arguments["modifiers"] = checkedModifiers(arguments["modifiers"].get<std::string>());
    if (tool.acts == Acts::byInput && pid) checkInputTarget(*pid);
    if (name == "windows") checkDisplay();

    std::unique_ptr<Settling> settling;
    const int64_t settleBound = arguments.value("settleMs", int64_t{1000});
    if (tool.acts != Acts::no && pid && settleBound > 0) settling = std::make_unique<Settling>(*pid);

    json answer;
    std::optional<ax::Found> target;
    try {
      if (elementTool) {
        scope.run([&] {
          int64_t matches = 1;
          if (byRef) {
            target = referencedElement(services, arguments).second;
          } else {
            // Only what chooses the element: the act takes its own arguments as given.
            json choosers = json::object();
            for (const char* key : {"pid", "title", "name", "role", "index"})
              if (arguments.contains(key)) choosers[key] = arguments[key];
            setCommandLine(commandWords(tool, choosers));
            auto [found, count] = ax::findOne(*pid);
            target = std::move(found);
            matches = count;
          }
          answer = actOnElement(*pid, name, *target, matches, arguments, scope);
        });
      } else if (byRef) {
        answer = actOnReference(services, name, arguments, scope);
      } else if (name == "type" && context.progress) {
        // Typed here rather than through the command, so that a long text tells how far it got.
        auto lastSent = std::chrono::steady_clock::now();
        const TypingProgress reportTyped = [&](size_t sent, size_t total) {
          const auto now = std::chrono::steady_clock::now();
          if (sent < total && now - lastSent < progressEvery) return;
          lastSent = now;
          context.progress(static_cast<double>(sent), static_cast<double>(total),
                           std::to_string(sent) + " of " + std::to_string(total) + " characters typed");
        };
        scope.run([&] {
          typeEvents(*pid, arguments.value("text", std::string()), arguments.value("cps", 14.0), reportTyped);
        });
        answer = {{"ok", true}};
      } else {
        const auto lines = callCommand(scope, commandWords(tool, arguments));
        answer = lines.empty() ? json::object() : lines.front();
      }
    } catch (const CommandFailure& failure) {
      throw CommandFailure{pid ? explainedFailure(services, failure.line, *pid) : failure.line};
    }
    if (settling) {
      SettleOptions options;
      options.bound = std::chrono::milliseconds(settleBound);
      options.quiet =
          std::min(std::chrono::milliseconds(arguments.value("quietMs", options.quiet.count())), options.bound);
      answer["settled"] = settling->finish(options, context.stop);
      // What the agent saw of the application, brought up to date: only when it has looked at it before, and
      // never at an application whose reaction could not be watched (a busy one would stall the listing).
      if (!answer["settled"].contains("unwatched")) {
        try {
          scope.run([&] {
            if (auto changes = changesSinceLast(services, *pid)) answer["changes"] = std::move(*changes);
          });
        } catch (const CommandFailure&) {
        }
      }
    }
    // The element as the application shows it after the action (a check box's new state), not as it was found.
    if (target && tool.acts != Acts::no && answer.contains("element")) {
      try {
        scope.run([&] {
          if (auto entry = ax::describe(target->element)) {
            markCutValue(target->element, *entry);
            answer["element"] = std::move(*entry);
          }
        });
      } catch (const CommandFailure&) {
      }
    }
    if (name == "windows" && !services.options.allowedApps.empty()) answer = onlyAllowed(services, std::move(answer));
    if (name == "setvalue" && target) {
      // Read from the element that was set, never from another one its name may match now.
      bool cut = false;
      std::optional<std::string> value;
      try {
        scope.run([&] { value = wholeValue(target->element, &cut); });
      } catch (const CommandFailure&) {
      }
      if (value) answer["valueAfter"] = *value;
      if (cut) answer["valueAfterTruncated"] = true;
    }
    return answer;
  });
}

}  // namespace

json answerSchema(const std::string& name) {
  const auto text = embeddedSchema(name);
  if (!text) return {{"type", "object"}};
  json schema = json::parse(*text, nullptr, false);
  return schema.is_object() ? schema : json{{"type", "object"}};
}

std::vector<std::string> toolWords(const std::string& command, const json& arguments) {
  for (const CommandTool& each : commandTable())
    if (command == each.command) return commandWords(each, arguments);
  fail(command + " is not a tool of this server");
}

std::vector<Tool> commandTools(Services& services) {
  std::vector<Tool> tools;
  for (const CommandTool& each : commandTable()) {
    Tool tool;
    tool.name = each.command;
    tool.title = each.title;
    tool.description = each.description;
    tool.inputSchema = inputSchema(each, false);
    tool.outputSchema = outputSchema(each);
    tool.annotations = each.annotations;
    tool.call = [&services, each, schema = inputSchema(each, true)](const json& arguments, CallContext& context) {
      return callTool(services, each, schema, arguments, context);
    };
    tools.push_back(std::move(tool));
  }
  return tools;
}

}  // namespace mcp
