#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "cli/output.h"
#include "platform/accessibility.h"

// Element values as the server answers them. The element records cut a text to its first 120 characters
// without a sign; the server marks such a cut and can read a value whole.
namespace mcp {

// The most characters of a value the server answers whole.
constexpr size_t longestValue = 100000;

// The element's value as text, not cut to 120 characters (a number or a boolean as the element records write
// it; an empty text is ""): at most longestValue characters, `cut` set when that bound cut it. Nothing when
// the element has no value.
std::optional<std::string> wholeValue(const platform::Element& element, bool* cut = nullptr);

// Adds "valueTruncated": true to `entry` (an element record or a snapshot entry) when its "value" is only the
// first characters of the element's value.
void markCutValue(const platform::Element& element, json& entry);

}  // namespace mcp
