/*
 * Answers text questions with ICU: UTF-8 is converted to a UTF-16 UnicodeString, worked on there
 * and converted back. The cluster functions share forEachCluster and its per-thread break
 * iterator; the comparing functions share nfc. If ICU can't supply its data, neither reports an
 * error: clusters become single code points and text is compared without normalization.
 */
#include "text/full_unicode.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <memory>

namespace text::full {
namespace {

icu::UnicodeString fromUtf8(std::string_view utf8) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
}

std::string toUtf8(const icu::UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

icu::UnicodeString nfc(const icu::UnicodeString& text) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* normalizer = icu::Normalizer2::getNFCInstance(status);
  // The normalizer belongs to ICU and must not be deleted.
  if (U_FAILURE(status)) return text;
  icu::UnicodeString normal = normalizer->normalize(text, status);
  return U_FAILURE(status) ? text : normal;
}

// Character break iteration; building the rules is costly, so each thread keeps one.
icu::BreakIterator* characterBreaks() {
  // A failed creation is kept as null too, so it isn't tried again on that thread. The root locale
  // keeps the breaks independent of the user's settings.
  thread_local std::unique_ptr<icu::BreakIterator> breaks = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> made(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status)) made.reset();
    return made;
  }();
  return breaks.get();
}

// Calls `each(start, end)` for the clusters of `text`, in UTF-16 offsets, until it answers false.
template <typename Each>
void forEachCluster(const icu::UnicodeString& text, Each each) {
  icu::BreakIterator* breaks = characterBreaks();
  if (breaks == nullptr) {
    // moveIndex32 steps by code point, so a surrogate pair is never split.
    for (int32_t i = 0; i < text.length(); i = text.moveIndex32(i, 1))
      if (!each(i, text.moveIndex32(i, 1))) return;
    return;
  }
  // The iterator refers to the text without copying it and is shared by the whole thread: the text
  // must outlive the loop, and `each` must not start another iteration.
  breaks->setText(text);
  int32_t start = breaks->first();
  for (int32_t end = breaks->next(); end != icu::BreakIterator::DONE; start = end, end = breaks->next())
    if (!each(start, end)) return;
}

}  // namespace

std::vector<std::string> graphemes(std::string_view utf8) {
  const icu::UnicodeString text = fromUtf8(utf8);
  std::vector<std::string> clusters;
  forEachCluster(text, [&](int32_t start, int32_t end) {
    clusters.push_back(toUtf8(text.tempSubStringBetween(start, end)));
    return true;
  });
  return clusters;
}

std::string firstCharacters(std::string_view utf8, size_t count) {
  const icu::UnicodeString text = fromUtf8(utf8);
  size_t seen = 0;
  // Stays at the full length when the text has fewer clusters than asked for.
  int32_t cut = text.length();
  forEachCluster(text, [&](int32_t, int32_t end) {
    if (++seen < count) return true;
    cut = end;
    return false;
  });
  // With a count of 0 the callback has already stopped after the first cluster and set the cut to
  // its end, so it is put back here.
  if (count == 0) cut = 0;
  return toUtf8(text.tempSubStringBetween(0, cut));
}

std::string lowercase(std::string_view utf8) {
  icu::UnicodeString text = fromUtf8(utf8);
  text.toLower(icu::Locale::getRoot());
  return toUtf8(text);
}

std::string uppercase(std::string_view utf8) {
  icu::UnicodeString text = fromUtf8(utf8);
  text.toUpper(icu::Locale::getRoot());
  return toUtf8(text);
}

char32_t simpleLowercase(char32_t point) { return static_cast<char32_t>(u_tolower(static_cast<UChar32>(point))); }

// Maps one code point to one, so the sharp s stays as it is here, while uppercase() makes it SS.
char32_t simpleUppercase(char32_t point) { return static_cast<char32_t>(u_toupper(static_cast<UChar32>(point))); }

bool canonicallyEqual(std::string_view a, std::string_view b) {
  if (a == b) return true;
  return nfc(fromUtf8(a)) == nfc(fromUtf8(b));
}

bool startsWithCanonically(std::string_view whole, std::string_view prefix) {
  // Composition can reach across the end of the prefix: "e" is no prefix of e + combining acute,
  // which becomes a single letter.
  return nfc(fromUtf8(whole)).startsWith(nfc(fromUtf8(prefix)));
}

bool containsIgnoringCase(std::string_view haystack, std::string_view needle) {
  icu::UnicodeString hay = nfc(fromUtf8(haystack));
  icu::UnicodeString sought = nfc(fromUtf8(needle));
  hay.foldCase();
  sought.foldCase();
  // Folding can undo normalization, so the needle is normalized again and sought in the haystack
  // both as folded and normalized anew. An empty needle is not found, since indexOf answers -1 for
  // it.
  return hay.indexOf(nfc(sought)) >= 0 || nfc(hay).indexOf(nfc(sought)) >= 0;
}

}  // namespace text::full
