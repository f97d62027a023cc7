#pragma once

#include <cstdint>
#include <string>

#include "cli/constant_table.h"
#include "cli/output.h"
#include "platform/events.h"

// Owners whose windows are never listed; compared exactly (case and spaces count).
extern const ConstantSet<7> systemOwners;

// The normal-layer windows that are on screen or titled, as window records, front to back: "id", "app",
// "pid", "bundleId", "title", "x", "y", "width", "height", "onScreen", "frontmostApp". Leaves out system
// owners' windows and windows under 120 × 80 points or fully transparent.
json windows();

// Number of the frontmost normal-layer window of process `pid` whose bounds hold the point (left and top
// edges inside, right and bottom edges outside); 0 when there is none.
int64_t windowNumber(platform::Point at, int32_t pid);
