#include <cmath>

#include "input/keyboard.h"
#include "input/keys.h"
#include "input/mouse.h"
#include "inventory/windows.h"
#include "main/commands.h"
#include "cli/options.h"
#include "cli/output.h"
#include "platform/platform.h"
#include "text/unicode.h"

namespace {

// A count or step number from a number; one that is not finite counts as 0, so that the caller's
// lower bound applies instead of an endless series.
int64_t wholeCount(double value) { return std::isfinite(value) ? wholeNumber(value) : 0; }

void answerOk() { emit({{"ok", true}}); }

}  // namespace

void clickCommand() {
  const int32_t pid = requiredPid();
  const auto readCoordinate = [](const char* name) {
    const auto word = option(name);
    const auto value = word ? readNumber(*word) : std::nullopt;
    if (!value) fail("click needs --x and --y");
    return *value;
  };
  const double x = readCoordinate("x");
  const double y = readCoordinate("y");
  const auto button = option("button");
  const int64_t count = wholeCount(number("count", 1));
  const uint64_t flags = modifiers(option("modifiers"));
  click(pid, {x, y}, button, count, flags);
  answerOk();
}

void dragCommand() {
  const int32_t pid = requiredPid();
  const platform::Point from{number("x", 0), number("y", 0)};
  const platform::Point to{number("to-x", 0), number("to-y", 0)};
  const int64_t window = windowNumber(from, pid);
  int64_t steps = wholeCount(number("ms", 700) * 0.0625);  // one step for every 16 ms
  if (steps < 3) steps = 2;
  const auto sendLeft = [&](int type, platform::Point at) {
    send(pid, window, type, at, modifiers(option("modifiers")));
  };
  sendLeft(1, from);
  platform::pacing().sleepMicroseconds(100'000);
  for (int64_t i = 1; i <= steps; ++i) {
    const double t = static_cast<double>(i) / static_cast<double>(steps);
    const platform::Point at = i == steps ? to
                                          : platform::Point{from.x + (to.x - from.x) * t, from.y + (to.y - from.y) * t};
    sendLeft(6, at);
    platform::pacing().sleepMicroseconds(16'000);
  }
  sendLeft(2, to);
  answerOk();
}

void scrollCommand() {
  const int32_t pid = requiredPid();
  const platform::Point at{number("x", 0), number("y", 0)};
  const double dx = number("dx", 0);
  const double dy = number("dy", 0);
  const double ms = number("ms", 600);
  scroll(pid, at, dx, dy, ms);
  answerOk();
}

void keyCommand() {
  const int32_t pid = requiredPid();
  const auto given = option("key");
  if (!given) fail("key needs --key");
  const std::string name = text::lowercase(*given);
  const auto code = keyCodes.find(name);
  if (code == keyCodes.end()) fail("Unknown key " + name);
  int64_t presses = wholeCount(number("repeat", 1));
  if (presses < 2) presses = 1;
  for (int64_t n = 0; n < presses; ++n) {
    key(pid, code->second, modifiers(option("modifiers")));
    platform::pacing().sleepMicroseconds(60'000);
  }
  answerOk();
}

void typeCommand() {
  const int32_t pid = requiredPid();
  const std::string text = option("text").value_or("");
  const double cps = number("cps", 14);
  typeEvents(pid, text, cps);
  answerOk();
}
