/*
 * Exports one unmangled entry, found by name with dlsym, that hands out a static table of the
 * text::full functions.
 */
#include "platform/linux/unicode/module.h"

extern "C" __attribute__((visibility("default"))) const linuxbackend::FullUnicodeFunctions* zelkFullUnicode() {
  // Matched to the fields by position: swapping lowercase and uppercase would still compile.
  static const linuxbackend::FullUnicodeFunctions functions{
      text::full::graphemes,        text::full::firstCharacters,       text::full::lowercase,
      text::full::uppercase,        text::full::simpleLowercase,       text::full::simpleUppercase,
      text::full::canonicallyEqual, text::full::startsWithCanonically, text::full::containsIgnoringCase,
  };
  return &functions;
}
