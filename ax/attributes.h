#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cli/constant_table.h"
#include "cli/output.h"
#include "platform/accessibility.h"
#include "platform/desktop.h"

// The roles whose elements are described even without a name.
extern const ConstantSet<23> actionable;

// The accessibility element model. Its own namespace, as its `text` reader would clash with the text helpers.
namespace ax {

// One attribute as read; nothing when the read fails or the element is gone.
std::optional<platform::Value> attribute(const platform::Element& element, const std::string& name);
// The attribute as text: a non-empty string cut to 120 user-perceived characters, or, for "AXValue" only,
// a number or boolean in plain decimal form. Anything else gives nothing.
std::optional<std::string> text(const platform::Element& element, const std::string& name);
// "AXPosition" and "AXSize" as one rectangle in screen coordinates; nothing unless both are geometry.
std::optional<platform::Rect> frame(const platform::Element& element);
// The element's action names, in the application's order; empty when unreadable.
std::vector<std::string> actions(const platform::Element& element);
// The element's description record, or nothing for an element too small, unnamed and not actionable,
// or a named group or scroll area.
std::optional<json> describe(const platform::Element& element);

// Whether the application shows the element (its toolkit's shown states); true when it cannot say.
bool shown(const platform::Element& element);

// The attribute as a list of elements; empty when unreadable or of another kind.
platform::ElementList elementsOf(const platform::Element& element, const std::string& name);
// The attribute as one element, when it holds one.
std::optional<platform::Element> elementOf(const platform::Element& element, const std::string& name);

}  // namespace ax
