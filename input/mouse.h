#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/events.h"

// Posts `count` clicks (at least one) of `button` ("right", "middle", anything else left) at a point in
// screen coordinates to process `pid`, with the modifier flag mask `flags`.
void click(int32_t pid, platform::Point at, const std::optional<std::string>& button, int64_t count, uint64_t flags);

// Posts one left-button event of `type` (1 down, 6 dragged, 2 up) at a point to process `pid` with the flag
// mask `flags`, naming `window` as the window under the pointer when it is not 0. Does not pause.
void send(int32_t pid, int64_t window, int type, platform::Point at, uint64_t flags);

// Scrolls `dx`, `dy` pixels at a point, eased over `ms` milliseconds in steps of 16 ms; the steps add up
// to the whole distance, rounded to pixels.
void scroll(int32_t pid, platform::Point at, double dx, double dy, double ms);

// Posts the event to process `pid` when there is one.
void post(const std::optional<platform::InputEvent>& event, int32_t pid);
