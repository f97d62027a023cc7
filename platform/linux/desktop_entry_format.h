#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The text of a desktop entry file, read without touching the file system or the environment.
namespace linuxbackend::desktopentry {

// The keys of the [Desktop Entry] group; the first occurrence of a key counts. Other groups, comments and
// lines without "=" are skipped; blanks around keys and values are trimmed.
std::map<std::string, std::string> groupKeys(std::string_view content);
// The same, keeping only the keys that `wanted` names: an entry's many translations cost no more than a look.
std::map<std::string, std::string> groupKeys(std::string_view content, const std::vector<std::string>& wanted);

// A string value with its escapes (\s \n \t \r \\) resolved.
std::string unescape(std::string_view value);

// The Name[...] keys to try for `locale` (as in LC_MESSAGES: lang_COUNTRY.ENCODING@MODIFIER), most specific
// first; none for an empty, "C" or "POSIX" locale.
std::vector<std::string> localizedNameKeys(std::string_view locale);

// The entry's name in `locale`, else its plain Name, unescaped and made valid UTF-8; nothing when empty.
std::optional<std::string> localizedName(const std::map<std::string, std::string>& keys, std::string_view locale);

// The words of an Exec value (quoting and escapes resolved) before its first field code (%f, %U, ...).
std::vector<std::string> execWords(std::string_view value);

// The program word of an Exec value: its first word after `env` and the NAME=value words that follow it.
std::optional<std::string> execProgram(std::string_view value);

}  // namespace linuxbackend::desktopentry
