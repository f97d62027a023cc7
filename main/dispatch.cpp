#include <array>
#include <utility>

#include "main/commands.h"
#include "cli/options.h"
#include "cli/output.h"
#include "platform/accessibility.h"
#include "platform/desktop.h"
#include "text/unicode.h"

namespace {

constexpr const char* usageLine =
    "Usage: zelk-screen permissions|request|windows|apppath|elements|frame|restore|find|press|focus|"
    "setvalue|menu|click|drag|scroll|key|type|record";

using Handler = void (*)();
constexpr std::array<std::pair<const char*, Handler>, 18> commandTable{{
    {"permissions", permissionsCommand},
    {"request", requestCommand},
    {"windows", windowsCommand},
    {"apppath", apppathCommand},
    {"elements", elementsCommand},
    {"find", findCommand},
    {"press", pressCommand},
    {"focus", focusCommand},
    {"setvalue", setvalueCommand},
    {"frame", frameCommand},
    {"restore", restoreCommand},
    {"menu", menuCommand},
    {"click", clickCommand},
    {"drag", dragCommand},
    {"scroll", scrollCommand},
    {"key", keyCommand},
    {"type", typeCommand},
    {"record", recordCommand},
}};

}  // namespace

void setCommandLine(const std::vector<std::string>& words) {
  // Words are text from outside: invalid UTF-8 reads as U+FFFD everywhere it flows (matching, typing,
  // messages), so no reader meets bytes that the text helpers would count differently.
  args.clear();
  for (const auto& word : words) args.push_back(text::validUtf8(word));
  if (args.empty()) {
    command = "help";
  } else {
    command = args.front();
    args.erase(args.begin());
  }
}

bool isCommandWord(const std::string& word) {
  for (const auto& entry : commandTable)
    if (word == entry.first) return true;
  return false;
}

int runCommandLine(const std::vector<std::string>& words) {
  setCommandLine(words);
  for (const auto& [word, handler] : commandTable) {
    if (command != word) continue;
    try {
      handler();
    } catch (const platform::ApplicationUnavailable& gone) {
      fail(gone.what());
    } catch (const platform::DesktopFailure& failure) {
      fail(failure.what());
    }
    return 0;
  }
  fail(usageLine);
}

void notBuiltYet() { fail(command + " is not available in this version yet"); }
