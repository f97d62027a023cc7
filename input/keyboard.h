#pragma once

#include <cstdint>
#include <string>

// Types `text` into process `pid`, one user-perceived character at a time, at about `perSecond`
// characters per second.
void typeEvents(int32_t pid, const std::string& text, double perSecond);
