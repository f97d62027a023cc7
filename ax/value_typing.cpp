#include "ax/value_typing.h"

#include "ax/attributes.h"
#include "platform/platform.h"
#include "text/unicode.h"

namespace ax {

bool typeValue(const platform::Element& element, const std::string& text, double perSecond, bool append) {
  auto& accessibility = platform::accessibility();
  accessibility.write(element, "AXFocused", true);
  std::string base;
  if (append) {
    // The whole old value: cutting it would lose text on the first write.
    if (const auto old = attribute(element, "AXValue"))
      if (const auto* string = std::get_if<std::string>(&*old)) base = *string;
  }
  if (text.empty()) return true;
  const double interval = perSecond >= 1 ? 1 / perSecond : 1;  // also a rate that is not a number
  std::string typed = base;
  for (const auto& character : text::graphemes(text)) {
    typed += character;
    if (!accessibility.write(element, "AXValue", typed)) return false;
    const double pause = platform::pacing().uniform(0.7, 1.3) * interval * 1e6;
    platform::pacing().sleepMicroseconds(static_cast<uint64_t>(pause));
  }
  return true;
}

}  // namespace ax
