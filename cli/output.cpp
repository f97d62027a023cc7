#include "cli/output.h"

#include <cmath>
#include <cstdlib>
#include <mutex>

#include "platform/platform.h"
#include "text/unicode.h"

namespace {

bool holdsNonFinite(const json& value) {
  return value.is_number_float() && !std::isfinite(value.get<double>());
}

bool holdsAnyNonFinite(const json& value) {
  if (holdsNonFinite(value)) return true;
  if (value.is_structured())
    for (const auto& item : value)
      if (holdsAnyNonFinite(item)) return true;
  return false;
}

// JSON cannot hold NaN or infinity; the writer would print null, which this tool never writes.
json withoutNonFinite(const json& value) {
  if (value.is_object()) {
    json kept = json::object();
    for (const auto& [key, item] : value.items())
      if (!holdsNonFinite(item)) kept[key] = withoutNonFinite(item);
    return kept;
  }
  if (value.is_array()) {
    json kept = json::array();
    for (const auto& item : value)
      if (!holdsNonFinite(item)) kept.push_back(withoutNonFinite(item));
    return kept;
  }
  return value;
}

}  // namespace

std::string jsonLine(const json& value) {
  // Answers almost never hold such a number: the copy without them is made only when one does.
  const std::string compact = holdsAnyNonFinite(value)
                                  ? withoutNonFinite(value).dump(-1, ' ', false, json::error_handler_t::replace)
                                  : value.dump(-1, ' ', false, json::error_handler_t::replace);
  // Outside strings, compact JSON holds no slash, so every slash is inside a string or key.
  std::string line;
  line.reserve(compact.size() + 8);
  for (const char c : compact) {
    if (c == '/') line += '\\';
    line += c;
  }
  return line;
}

namespace {

// One write per line, one line at a time, so that lines from different threads stay whole.
bool writeLine(const json& value) {
  static std::mutex writing;
  const std::string line = jsonLine(value) + "\n";
  const std::lock_guard<std::mutex> hold(writing);
  return platform::console().writeOutput(line);
}

}  // namespace

void emit(const json& value) {
  if (!writeLine(value)) platform::console().exit(1);
}

bool tryEmit(const json& value) { return writeLine(value); }

namespace {

// A value from the command line may hold line breaks; the failure must stay one line.
std::string failureLine(const std::string& message) {
  std::string line;
  line.reserve(message.size() + 1);
  for (const char c : text::validUtf8(message)) {
    if (c == '\n')
      line += "\\n";
    else if (c == '\r')
      line += "\\r";
    else
      line += c;
  }
  return line + "\n";
}

}  // namespace

void fail(const std::string& message) {
  platform::console().writeError(failureLine(message));
  platform::console().exit(1);
  std::_Exit(1);  // not reached: every console ends the process or unwinds
}

void failAtOnce(const std::string& message) {
  platform::console().writeError(failureLine(message));
  platform::console().exitAtOnce(1);
  std::_Exit(1);  // not reached
}
