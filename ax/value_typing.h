#pragma once

#include <string>

#include "platform/accessibility.h"

namespace ax {

// Focuses `element` and writes its "AXValue" once per user-perceived character of `text`, each time with
// everything typed so far (after the old value with `append`), pausing about 1/perSecond seconds after
// each write. False as soon as a write is refused.
bool typeValue(const platform::Element& element, const std::string& text, double perSecond, bool append);

}  // namespace ax
