#include "cli/options.h"

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <locale.h>

#include "cli/output.h"

std::vector<std::string> args;
std::string command;

std::optional<std::string> option(std::string_view name) {
  const std::string key = "--" + std::string(name);
  for (size_t k = 0; k < args.size(); ++k) {
    if (args[k] != key) continue;
    if (k + 1 < args.size()) return args[k + 1];
    return std::nullopt;
  }
  return std::nullopt;
}

bool flag(std::string_view name) {
  const std::string key = "--" + std::string(name);
  for (const auto& word : args)
    if (word == key) return true;
  return false;
}

std::optional<double> readNumber(const std::string& word) {
  if (word.empty()) return std::nullopt;
  switch (word.front()) {
    case ' ': case '\t': case '\n': case '\v': case '\f': case '\r':
      return std::nullopt;  // strtod would skip these; the whole word must be the literal
    default:
      break;
  }
  static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  char* end = nullptr;
  const double value = strtod_l(word.c_str(), &end, cLocale);
  if (end == word.c_str() || end != word.c_str() + word.size()) return std::nullopt;
  return value;
}

double number(std::string_view name, double fallback) {
  const auto word = option(name);
  if (!word) return fallback;
  return readNumber(*word).value_or(fallback);
}

int32_t requiredPid() {
  const auto word = option("pid");
  const auto refuse = [] { fail(command + " needs --pid"); };
  if (!word || word->empty()) refuse();
  const size_t start = (word->front() == '+' || word->front() == '-') ? 1 : 0;
  if (start == word->size()) refuse();
  int64_t magnitude = 0;
  for (size_t i = start; i < word->size(); ++i) {
    const char digit = (*word)[i];
    if (digit < '0' || digit > '9') refuse();
    magnitude = magnitude * 10 + (digit - '0');
    // Leading zeros may make the word as long as it likes; the value alone must fit.
    if (magnitude > int64_t{1} << 31) refuse();
  }
  const int64_t value = word->front() == '-' ? -magnitude : magnitude;
  if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max()) refuse();
  return static_cast<int32_t>(value);
}

int64_t wholeNumber(double value) {
  if (std::isnan(value)) return 0;
  // 2^63 is the first double past the range; everything below it converts exactly after truncation.
  if (value >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  if (value <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(std::trunc(value));
}
