#include "mcp/values.h"

#include "ax/attributes.h"
#include "text/unicode.h"

namespace mcp {
namespace {

// Where the element records cut a text.
constexpr size_t recordLength = 120;

}  // namespace

std::optional<std::string> wholeValue(const platform::Element& element, bool* cut) {
  if (cut != nullptr) *cut = false;
  const auto value = ax::attribute(element, "AXValue");
  if (!value) return std::nullopt;
  const auto* string = std::get_if<std::string>(&*value);
  if (string == nullptr) return ax::text(element, "AXValue");
  std::string whole = text::validUtf8(*string);
  if (whole.size() > longestValue) {
    std::string first = text::firstCharacters(whole, longestValue);
    if (first.size() < whole.size()) {
      if (cut != nullptr) *cut = true;
      whole = std::move(first);
    }
  }
  return whole;
}

void markCutValue(const platform::Element& element, json& entry) {
  const auto shown = entry.find("value");
  if (shown == entry.end() || !shown->is_string()) return;
  if (text::graphemes(shown->get<std::string>()).size() < recordLength) return;
  const auto value = ax::attribute(element, "AXValue");
  const auto* string = value ? std::get_if<std::string>(&*value) : nullptr;
  if (string != nullptr && text::graphemes(text::firstCharacters(*string, recordLength + 1)).size() > recordLength)
    entry["valueTruncated"] = true;
}

}  // namespace mcp
