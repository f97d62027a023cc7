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

const Option pid{"pid", Kind::integer, "Process id of the target application (see the windows tool)."};
const Option elementPid{"pid", Kind::integer,
                        "Process id of the target application (see the windows tool); not needed with a ref, which "
                        "names its application."};
const Option title{"title", Kind::string,
                   "Which window of the application: the first whose title contains this text; default the "
                   "main window."};
const Option name{"name", Kind::string,
                  "Text to find: an element whose name, value, identifier or help equals it (case-blind), else "
                  "contains it."};
const Option role{"role", Kind::role, "Only elements of this role (or subrole)."};
const Option index{"index", Kind::integer, "Which of several matches, from 0 (default 0)."};
const Option ref{"ref", Kind::string,
                 "An element reference from the snapshot tool (e.g. \"e12\"), instead of name/role/index."};
const Option modifiersOption{"modifiers", Kind::string,
                             "Modifier keys held during the event, joined by + (e.g. \"ctrl+shift\"): cmd "
                             "(super), shift, alt, ctrl, fn."};
const Option settleMs{"settleMs", Kind::integer,
                      "Longest wait in milliseconds for the application to settle after the action (default "
                      "1000; 0 answers at once)."};

// How often a long typing reports how far it got.
constexpr std::chrono::milliseconds progressEvery{250};

const Option quietMs{"quietMs", Kind::integer,
                     "How long nothing may change for the application to count as settled, in milliseconds "
                     "(default 150)."};

std::vector<CommandTool> commandTable() {
  const ToolAnnotations reads{true, false, true};
  // Input and actions reach whatever the application does with them: a press may delete, send or close.
  const ToolAnnotations acts{false, true, false, true};
  // Focus, window placement and the accessibility switch change what is shown, never what is kept.
  const ToolAnnotations actsAgain{false, false, true};
  return {
      {"permissions", "Permissions",
       "Reports whether this process may use the accessibility service and record the screen. Use it first "
       "when other tools fail for no clear reason. Answers {accessibility, screenRecording} as booleans.",
       {}, {}, reads},
      {"request", "Request permissions",
       "Switches the session's accessibility support on (so toolkits expose their element trees), then "
       "answers like permissions.",
       {}, {}, actsAgain, Acts::no},
      {"windows", "List windows",
       "Lists the displays, the windows front to back (id, title, owner pid, bounds, on screen) and the "
       "ordinary running applications (pid, bundle id, name, active). Start here to find the pid and window "
       "id that other tools take.",
       {}, {}, reads},
      {"apppath", "Application path",
       "Finds where the installed application with this bundle id (desktop entry id, e.g. "
       "\"org.gnome.Calculator\") lives. Answers {path}.",
       {{"bundle", Kind::string, "The application's bundle id (desktop entry id)."}}, {"bundle"}, reads},
      {"elements", "List elements",
       "Lists the accessible elements of one window of an application, breadth first, up to a limit: role, "
       "name, value, position, size. Prefer the snapshot tool, which pages and gives references.",
       {pid, title, {"limit", Kind::integer, "Most elements to list (default 300)."}}, {"pid"}, reads},
      {"find", "Find element",
       "Finds one element by name (and role) in a window of an application and answers it with its actions "
       "and how many elements matched. Use it to check an element exists before acting.",
       {elementPid, title, name, role, index, ref,
        {"wholeValue", Kind::flag,
         "Answer the element's whole value (up to 100000 characters) instead of its first 120 characters."}},
       {}, reads, Acts::no, true},
      {"press", "Press element",
       "Presses a button, menu item, checkbox or link found by name/role or by a snapshot reference, through "
       "its accessibility action (or a click at its centre when it has none). Waits until the application "
       "has reacted and says what changed.",
       {elementPid, title, name, role, index, ref,
        {"action", Kind::string, "The action to perform without its AX prefix (e.g. \"press\", \"showMenu\"); "
                                 "default the element's press-like action."},
        settleMs, quietMs},
       {}, acts, Acts::onApplication, true},
      {"focus", "Focus element",
       "Moves the keyboard focus to an element found by name/role or by a snapshot reference.",
       {elementPid, title, name, role, index, ref, settleMs, quietMs}, {}, actsAgain, Acts::onApplication, true},
      {"setvalue", "Set element value",
       "Sets the text of a text field or the value of a control found by name/role or by reference; types "
       "the text as keys when the value cannot be set directly. Answers how it was set and the value read "
       "back.",
       {elementPid, title, name, role, index, ref,
        {"text", Kind::string, "The new text; empty (the default) clears the element unless append is given."},
        {"cps", Kind::number, "Characters per second when the text is typed (default 14)."},
        {"append", Kind::flag, "Add the text after the current value instead of replacing it."}, settleMs, quietMs},
       {}, acts, Acts::onApplication, true},
      {"frame", "Move or resize window",
       "Moves and/or resizes a window of an application (screen coordinates, top-left origin). Answers the "
       "window's title and new frame.",
       {pid, title, {"x", Kind::number, "New left edge."}, {"y", Kind::number, "New top edge."},
        {"width", Kind::number, "New width."}, {"height", Kind::number, "New height."}, settleMs, quietMs},
       {"pid"}, actsAgain, Acts::onApplication},
      {"restore", "Bring application to front",
       "Activates an application and brings its window to the front. Answers whether it is frontmost.",
       {pid, settleMs, quietMs}, {"pid"}, actsAgain, Acts::onApplication},
      {"menu", "Press menu item",
       "Opens an application's menu bar along a path and presses the last item, e.g. \"File > New\".",
       {pid, {"path", Kind::string, "Menu titles from the menu bar down, joined by \" > \"."}, settleMs, quietMs},
       {"pid", "path"}, acts, Acts::onApplication},
      {"click", "Click",
       "Clicks at a point on the screen (top-left origin; a screenshot's scale maps picture points back) in "
       "an application's window, or at a snapshot reference's centre. Input goes to that application only.",
       {elementPid, {"x", Kind::number, "Horizontal screen coordinate."},
        {"y", Kind::number, "Vertical screen coordinate."},
        {"button", Kind::button, "Mouse button (default left)."},
        {"count", Kind::integer, "Number of clicks, e.g. 2 for a double click (default 1)."}, modifiersOption, ref,
        settleMs, quietMs},
       {}, acts, Acts::byInput, true},
      {"drag", "Drag",
       "Drags with the left button from one screen point to another in an application's window.",
       {pid, {"x", Kind::number, "Start x."}, {"y", Kind::number, "Start y."}, {"to-x", Kind::number, "End x."},
        {"to-y", Kind::number, "End y."}, {"ms", Kind::number, "Duration in milliseconds (default 700)."},
        modifiersOption, settleMs, quietMs},
       {"pid", "x", "y", "to-x", "to-y"}, acts, Acts::byInput},
      {"scroll", "Scroll",
       "Scrolls by pixels at a screen point in an application's window (dy positive scrolls down).",
       {pid, {"x", Kind::number, "Pointer x."}, {"y", Kind::number, "Pointer y."},
        {"dx", Kind::number, "Horizontal pixels (positive: right)."},
        {"dy", Kind::number, "Vertical pixels (positive: down)."},
        {"ms", Kind::number, "Duration in milliseconds (default 600)."}, settleMs, quietMs},
       {"pid", "x", "y"}, acts, Acts::byInput},
      {"key", "Press key",
       "Presses a key, with modifiers, in an application: a key name (return, tab, escape, space, delete, "
       "arrows left/right/up/down, home, end, pageup, pagedown, f1-f12, a letter, digit or punctuation) or a "
       "combination such as \"ctrl+shift+t\".",
       {pid, {"key", Kind::string, "Key name or combination (e.g. \"return\", \"ctrl+a\")."},
        {"repeat", Kind::integer, "How many presses (default 1)."}, modifiersOption, settleMs, quietMs},
       {"pid", "key"}, acts, Acts::byInput},
      {"type", "Type text",
       "Types text into the focused element of an application, exactly (any Unicode text). Focus the field "
       "first (focus or click).",
       {pid, {"text", Kind::string, "The text to type."},
        {"cps", Kind::number, "Characters per second (default 14)."}, settleMs, quietMs},
       {"pid", "text"}, acts, Acts::byInput},
  };
}

json optionSchema(const Option& option) {
  json schema = {{"description", option.description}};
  switch (option.kind) {
    case Kind::integer:
      schema["type"] = "integer";
      if (std::string(option.name) == "pid") {
        schema["minimum"] = 1;
        schema["maximum"] = 2147483647;
      } else if (std::string(option.name) == "settleMs") {
        schema["minimum"] = 0;
        schema["maximum"] = 60000;
      } else if (std::string(option.name) == "quietMs") {
        schema["minimum"] = 1;
        schema["maximum"] = 10000;
      }
      break;
    case Kind::number: schema["type"] = "number"; break;
    case Kind::string: schema["type"] = "string"; break;
    case Kind::flag: schema["type"] = "boolean"; break;
    case Kind::role:
      schema["type"] = "string";
      schema["enum"] = roleNames;
      break;
    case Kind::button:
      schema["type"] = "string";
      schema["enum"] = {"left", "right", "middle"};
      break;
  }
  return schema;
}

json inputSchema(const CommandTool& tool) {
  json properties = json::object();
  for (const auto& option : tool.options) properties[option.name] = optionSchema(option);
  json schema = {{"type", "object"}, {"properties", properties}, {"additionalProperties", false}};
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
    tool.inputSchema = inputSchema(each);
    tool.outputSchema = outputSchema(each);
    tool.annotations = each.annotations;
    tool.call = [&services, each, schema = tool.inputSchema](const json& arguments, CallContext& context) {
      return callTool(services, each, schema, arguments, context);
    };
    tools.push_back(std::move(tool));
  }
  return tools;
}

}  // namespace mcp
