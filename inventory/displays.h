#pragma once

#include "cli/output.h"
#include "platform/events.h"

// The attached displays as display records, in screen-list order: "index" (from 1), "id", "name", "main",
// "x", "y" (top edge in screen coordinates), "width", "height", "scale".
json displays();
// Height of the primary display, on which conversions from the bottom-up screen-list space rest; 0 without
// screens.
double mainHeight();
// Whether a point in screen coordinates lies on one of the displays; true when the displays are unknown.
bool onDisplay(platform::Point at);
