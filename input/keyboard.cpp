#include "input/keyboard.h"

#include "input/mouse.h"
#include "platform/platform.h"
#include "text/unicode.h"

namespace {

constexpr uint16_t returnKey = 36;

void postKeyEvent(int32_t pid, uint16_t code, bool down, uint64_t flags) {
  auto event = platform::events().keyEvent(code, down);
  if (event) event->flags = flags;
  post(event, pid);
}

// A key event with no key of its own that types `units`.
void postTextEvent(int32_t pid, const std::u16string& units, bool down) {
  auto event = platform::events().keyEvent(0, down);
  if (event) event->text = units;
  post(event, pid);
}

}  // namespace

void key(int32_t pid, uint16_t code, uint64_t flags) {
  postKeyEvent(pid, code, true, flags);
  platform::pacing().sleepMicroseconds(30'000);
  postKeyEvent(pid, code, false, flags);
  platform::pacing().sleepMicroseconds(10'000);
}

void typeEvents(int32_t pid, const std::string& text, double perSecond, const TypingProgress& progress) {
  // Below one character a second, and for a rate that is no number, one a second.
  const double interval = 1 / (perSecond >= 1 ? perSecond : 1);
  const std::vector<std::string> characters = text::graphemes(text);
  std::vector<std::u16string> ahead;
  for (const std::string& character : characters) ahead.push_back(text::utf16(character));
  platform::events().textAhead(ahead);
  size_t sent = 0;
  for (const std::string& character : characters) {
    if (character == "\n") {
      key(pid, returnKey, 0);
    } else {
      const std::u16string units = text::utf16(character);
      postTextEvent(pid, units, true);
      postTextEvent(pid, units, false);
    }
    if (progress) progress(++sent, characters.size());
    const auto pause = static_cast<uint64_t>(interval * platform::pacing().uniform(0.7, 1.3) * 1e6);
    if (pause > 0) platform::pacing().sleepMicroseconds(pause);
  }
}
