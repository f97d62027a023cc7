/*
 * Finds desktop entry files in the XDG application folders, parses them, and ties running windows
 * and processes to them. The parsing in desktopentry works on strings alone, while the helpers
 * around it read the files and the environment. The free functions go to the folders on each call;
 * a DesktopEntries object lists them once and then answers from that listing and its caches. Its
 * match tries ids first and turns to the StartupWMClass scan only when they fail, as that scan may
 * have to read every listed file. processRunsEntry goes from an id to the Exec word, to a resolved
 * executable, to the file the process runs.
 */
#include "platform/linux/desktop_entries.h"
#include "platform/linux/desktop_entry_format.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <memory>

#include "text/unicode.h"

namespace linuxbackend {
namespace {

// Bounds on what is read: desktop entries are small, and folders hold a few hundred at most.
constexpr off_t maximumEntryBytes = 256 * 1024;
constexpr size_t maximumScannedEntries = 4096;

// An unset variable and one set to nothing look the same to callers, so both lead to the defaults.
std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

// An id becomes part of a file path: a "/" would lead out of the folder, and a NUL would end the
// path early at c_str().
bool validId(const std::string& id) {
  return !id.empty() && id.front() != '.' && id.find('/') == std::string::npos &&
         id.find('\0') == std::string::npos;
}

bool isRegularFile(const std::string& path) {
  struct stat info {};
  // stat follows symbolic links, so a link to a regular file counts and a dangling one does not.
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// The file's first bytes, up to the bound.
std::string readHead(const std::string& path, off_t bound = maximumEntryBytes) {
  std::string content;
  // A file that cannot be opened or is not a regular one gives an empty string, just as an empty
  // file does; callers then find no keys or no notes in it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return content;
  struct stat info {};
  // Asked of the open descriptor, so kind and size belong to the file being read even if the path
  // is replaced meanwhile.
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
    content.resize(static_cast<size_t>(std::min<off_t>(info.st_size, bound)));
    size_t done = 0;
    while (done < content.size()) {
      const ssize_t got = ::read(fd, content.data() + done, content.size() - done);
      if (got < 0 && errno == EINTR) continue;
      // An error or an early end, as when the file shrank after fstat, keeps what was read so far;
      // the resize below then cuts off the zero bytes that were never filled.
      if (got <= 0) break;
      done += static_cast<size_t>(got);
    }
    content.resize(done);
  }
  ::close(fd);
  return content;
}

// The result is a view into the given text and must not outlive it. Dropping "\r" at the end lets
// files with CRLF line ends read like the others.
std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

// The locale of messages, as the C library would choose it.
std::string messagesLocale() {
  // The order is the precedence: LC_ALL overrides LC_MESSAGES, which overrides LANG. An empty one
  // is passed over, so LC_ALL="" with LANG=de_DE.UTF-8 gives de_DE.UTF-8.
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"})
    if (std::string locale = environment(name); !locale.empty()) return locale;
  return {};
}

// The entry at `path` when it describes a visible application; nothing for other types or hidden ones.
// `startupClass`, when given, receives its StartupWMClass.
std::optional<DesktopEntry> readEntry(const std::string& id, const std::string& path,
                                      std::string* startupClass = nullptr) {
  const std::string locale = messagesLocale();
  std::vector<std::string> wanted = desktopentry::localizedNameKeys(locale);
  wanted.insert(wanted.end(), {"Type", "Hidden", "Name", "StartupWMClass"});
  std::map<std::string, std::string> keys = desktopentry::groupKeys(readHead(path), wanted);
  // A missing key reads as an empty string here, so a file that could not be read fails the Type
  // test and needs no check of its own.
  if (keys["Type"] != "Application" || keys["Hidden"] == "true") return std::nullopt;
  // Reached only for a visible application: otherwise the caller's string stays as it was. The
  // class is passed on as the file writes it, with escapes unresolved.
  if (startupClass != nullptr) *startupClass = keys["StartupWMClass"];
  return DesktopEntry{id, path, desktopentry::localizedName(keys, locale)};
}

// What the StartupWMClass scan learnt of one entry file, kept between commands in the user's cache: a file whose
// change time, size and inode are the noted ones is not read again. `startupClass` is empty for a file that is no
// visible application or names no class.
struct FileNote {
  int64_t changed = 0;  // st_ctim in nanoseconds: any write, rename or touch moves it
  int64_t size = 0;
  uint64_t inode = 0;
  std::string startupClass;
  // The class is left out of the comparison: it is what a matching note supplies.
  bool sameFile(const FileNote& other) const {
    return changed == other.changed && size == other.size && inode == other.inode;
  }
};
// readNotes drops a text that does not begin with exactly this line, so a change to the layout of
// the notes needs a change here too, or old notes would be read in the new way.
constexpr std::string_view notesHeader = "zelk-screen desktop entry classes 1\n";
constexpr off_t maximumNotesBytes = 4 << 20;

// A relative XDG_CACHE_HOME is treated as unset. Without an absolute HOME either there is no place
// for notes, and the scan works without them.
std::optional<std::string> notesFile() {
  std::string cache = environment("XDG_CACHE_HOME");
  if (cache.empty() || cache.front() != '/') {
    const std::string home = environment("HOME");
    if (home.empty() || home.front() != '/') return std::nullopt;
    cache = home + "/.cache";
  }
  return cache + "/zelk-screen/desktop-entry-classes";
}

std::optional<FileNote> noteOf(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  // Seconds and nanoseconds become one number: 5 s and 7 ns give 5000000007. The class stays empty
  // for the caller to fill in.
  return FileNote{static_cast<int64_t>(info.st_ctim.tv_sec) * 1'000'000'000 + info.st_ctim.tv_nsec,
                  static_cast<int64_t>(info.st_size),
                  static_cast<uint64_t>(info.st_ino),
                  {}};
}

// A line per file: change time, size, inode, path and class, parted by tabs. Lines that do not read so are
// left out, as is the whole text when it is not of this form.
std::map<std::string, FileNote> readNotes(const std::string& file) {
  std::map<std::string, FileNote> notes;
  const std::string text = readHead(file, maximumNotesBytes);
  if (text.rfind(notesHeader, 0) != 0) return notes;
  std::string_view rest = std::string_view(text).substr(notesHeader.size());
  while (!rest.empty()) {
    // find gives npos when the last line has no newline; taking the smaller value makes that line
    // run to the end of the text, and the same guard below keeps remove_prefix within bounds.
    const size_t end = std::min(rest.find('\n'), rest.size());
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(std::min(end + 1, rest.size()));
    std::vector<std::string_view> fields;
    // Stops after four tabs, so what is left in `line` is the class, possibly empty.
    // "1\t2\t3\t/a.desktop\t" gives four fields and an empty class, whereas a line with three tabs
    // is dropped.
    for (size_t tab; fields.size() < 4 && (tab = line.find('\t')) != std::string_view::npos;) {
      fields.push_back(line.substr(0, tab));
      line.remove_prefix(tab + 1);
    }
    if (fields.size() < 4) continue;
    FileNote note;
    const auto number = [](std::string_view digits, auto& value) {
      // Parsing must reach the end of the field: "12x" stops at the "x", and its line is left out.
      return std::from_chars(digits.data(), digits.data() + digits.size(), value).ptr == digits.data() + digits.size();
    };
    if (!number(fields[0], note.changed) || !number(fields[1], note.size) || !number(fields[2], note.inode)) continue;
    note.startupClass = line;
    notes.emplace(fields[3], std::move(note));
  }
  return notes;
}

// Tabs part the fields of the notes and newlines the lines, so text that holds either would read
// back as something else. The length 3 is spelt out because the literal's own NUL would otherwise
// end it.
bool noteable(std::string_view text) {
  return text.find_first_of(std::string_view("\t\n\0", 3)) == std::string_view::npos;
}

// Written whole under another name, then renamed: a reader finds the old notes or the new ones. Nothing is said
// when it cannot be written; the next command reads the entries again.
void writeNotes(const std::string& file, const std::map<std::string, FileNote>& notes) {
  // The cache folder and the one inside it are made in turn, parent first. Their results go
  // unchecked because mkdir also fails for a folder that exists; if one is really missing,
  // mkostemp fails below.
  const std::string folder = file.substr(0, file.find_last_of('/'));
  ::mkdir(folder.substr(0, folder.find_last_of('/')).c_str(), 0700);
  ::mkdir(folder.c_str(), 0700);
  std::string text(notesHeader);
  for (const auto& [path, note] : notes) {
    text += std::to_string(note.changed) + '\t' + std::to_string(note.size) + '\t' + std::to_string(note.inode) + '\t' +
            path + '\t' + note.startupClass + '\n';
  }
  std::string written = file + ".XXXXXX";  // a name of its own: another command may be writing too
  // mkostemp puts the chosen name into `written` itself, which rename and unlink then use. The
  // file lies in the same folder as the target, so the rename stays within one file system.
  const int fd = ::mkostemp(written.data(), O_CLOEXEC);
  if (fd < 0) return;
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t put = ::write(fd, text.data() + done, text.size() - done);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) break;
    done += static_cast<size_t>(put);
  }
  // close comes first in the condition so that the descriptor is released even after a short
  // write. A failing close counts as a failed write.
  const bool whole = ::close(fd) == 0 && done == text.size();
  if (!whole || ::rename(written.c_str(), file.c_str()) != 0) ::unlink(written.c_str());
}

// unique_ptr calls its deleter only for a pointer that is not null, so a failed opendir never
// reaches closedir.
struct CloseDirectory {
  void operator()(DIR* directory) const { ::closedir(directory); }
};

}  // namespace

namespace desktopentry {

// One pass from left to right, so an escaped backslash cannot join with what follows it: the three
// characters \\s become \s, not a backslash and a blank.
std::string unescape(std::string_view value) {
  std::string out;
  for (size_t i = 0; i < value.size(); ++i) {
    // A lone backslash at the very end has nothing to escape and is kept.
    if (value[i] != '\\' || i + 1 == value.size()) {
      out += value[i];
      continue;
    }
    switch (value[++i]) {
      case 's': out += ' '; break;
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      // Covers the escaped backslash, and any unknown escape, which loses its backslash: \;
      // becomes ;.
      default: out += value[i];
    }
  }
  return out;
}

namespace {

// A null `wanted` keeps all keys; the two groupKeys functions differ only in that.
std::map<std::string, std::string> keysOfGroup(std::string_view content, const std::vector<std::string>* wanted) {
  std::map<std::string, std::string> keys;
  bool inGroup = false;
  size_t start = 0;
  while (start < content.size()) {
    size_t end = content.find('\n', start);
    if (end == std::string_view::npos) end = content.size();
    const std::string_view line = trimmed(content.substr(start, end - start));
    start = end + 1;
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      // The next group header ends the reading, so a second [Desktop Entry] group further down
      // adds nothing.
      if (inGroup) break;
      inGroup = line == "[Desktop Entry]";
      continue;
    }
    if (!inGroup) continue;
    // Split at the first "=", since values may hold more of them: "Exec=env A=1 app" gives the key
    // Exec and the value "env A=1 app".
    const size_t equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string_view key = trimmed(line.substr(0, equals));
    // The comparison is exact and includes the locale part: Name[de] is a different key from Name.
    if (wanted != nullptr && std::find(wanted->begin(), wanted->end(), key) == wanted->end()) continue;
    keys.emplace(key, trimmed(line.substr(equals + 1)));  // the first one counts
  }
  return keys;
}

}  // namespace

std::map<std::string, std::string> groupKeys(std::string_view content) { return keysOfGroup(content, nullptr); }

std::map<std::string, std::string> groupKeys(std::string_view content, const std::vector<std::string>& wanted) {
  return keysOfGroup(content, &wanted);
}

// "de_AT.UTF-8@euro" gives Name[de_AT@euro], Name[de_AT], Name[de@euro] and Name[de], in that
// order.
std::vector<std::string> localizedNameKeys(std::string_view locale) {
  std::vector<std::string> keys;
  if (locale.empty() || locale == "C" || locale == "POSIX") return keys;
  std::string_view modifier;
  // The modifier must be taken off before the encoding: it stands after the dot, so cutting at the
  // dot first would lose it. It keeps its "@", as the country keeps its "_", so that the key parts
  // can simply be joined.
  if (const size_t at = locale.find('@'); at != std::string_view::npos) {
    modifier = locale.substr(at);
    locale = locale.substr(0, at);
  }
  if (const size_t dot = locale.find('.'); dot != std::string_view::npos) locale = locale.substr(0, dot);
  std::string_view language = locale;
  std::string_view country;
  if (const size_t underscore = locale.find('_'); underscore != std::string_view::npos) {
    language = locale.substr(0, underscore);
    country = locale.substr(underscore);
  }
  const auto key = [](auto... parts) { return ("Name[" + ... + std::string(parts)) + "]"; };
  if (!country.empty() && !modifier.empty()) keys.push_back(key(language, country, modifier));
  if (!country.empty()) keys.push_back(key(language, country));
  if (!modifier.empty()) keys.push_back(key(language, modifier));
  keys.push_back(key(language));
  return keys;
}

std::optional<std::string> localizedName(const std::map<std::string, std::string>& keys, std::string_view locale) {
  // An empty translation is passed over for the next less specific key, and in the end for the
  // plain Name. `keys` must hold values as groupKeys gives them, as the escapes are resolved here.
  for (const std::string& key : localizedNameKeys(locale))
    if (const auto found = keys.find(key); found != keys.end() && !found->second.empty())
      return text::validUtf8(unescape(found->second));
  if (const auto plain = keys.find("Name"); plain != keys.end() && !plain->second.empty())
    return text::validUtf8(unescape(plain->second));
  return std::nullopt;
}

std::vector<std::string> execWords(std::string_view value) {
  // Two layers are undone in turn: first the escapes of any string value, then the quoting of Exec
  // in the loop. With both done, "/opt/My App/run" --new %U, quoted as shown, gives the words
  // /opt/My App/run and --new.
  const std::string text = unescape(value);
  std::vector<std::string> words;
  std::string word;
  bool inWord = false, quoted = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      // Only within quotes does a backslash take the next character as it is; outside them it is
      // an ordinary character of the word.
      if (c == '\\' && i + 1 < text.size()) {
        word += text[++i];
      } else if (c == '"') {
        quoted = false;
      } else {
        word += c;
      }
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n') {
      if (inWord) words.push_back(std::move(word));
      word.clear();
      inWord = false;
      continue;
    }
    // Kept apart from the text of the word, so that an empty pair of quotes still yields a word,
    // an empty one.
    inWord = true;
    if (c == '"') {
      quoted = true;
    } else {
      word += c;
    }
  }
  // The last word has no blank after it to end it. A quote left open runs to the end of the text.
  if (inWord) words.push_back(std::move(word));
  // Only a word that is a code by itself ends the list: "--file=%f" is longer than two characters
  // and stays. With no such word, erase is given an empty range.
  const auto fieldCode = std::find_if(words.begin(), words.end(),
                                      [](const std::string& each) { return each.size() == 2 && each[0] == '%'; });
  words.erase(fieldCode, words.end());
  return words;
}

std::optional<std::string> execProgram(std::string_view value) {
  const std::vector<std::string> words = execWords(value);
  size_t at = 0;
  // Without a "/" find_last_of gives npos, and npos + 1 is 0, so the whole word is the name.
  const auto baseName = [](const std::string& path) { return path.substr(path.find_last_of('/') + 1); };
  // "env LANG=C /usr/bin/app %U" steps over env and LANG=C and gives /usr/bin/app.
  if (at < words.size() && baseName(words[at]) == "env") {
    ++at;
    while (at < words.size() && words[at].find('=') != std::string::npos && words[at].front() != '-') ++at;
    // Options of env may take words of their own: the program cannot be told for sure.
    if (at < words.size() && words[at].front() == '-') return std::nullopt;
  }
  // Reached with no word left when Exec is empty, begins with a field code, or has nothing after
  // env.
  if (at >= words.size() || words[at].empty()) return std::nullopt;
  return words[at];
}

}  // namespace desktopentry

std::vector<std::string> applicationFolders() {
  std::vector<std::string> folders;
  std::string home = environment("XDG_DATA_HOME");
  if (home.empty() || home.front() != '/') {
    const std::string user = environment("HOME");
    home = user.empty() ? std::string() : user + "/.local/share";
  }
  if (!home.empty() && home.front() == '/') folders.push_back(home + "/applications");
  std::string dirs = environment("XDG_DATA_DIRS");
  if (dirs.empty()) dirs = "/usr/local/share/:/usr/share/";
  size_t start = 0;
  // The "<=" allows one more turn for an empty piece after a final colon, which is then skipped.
  // "/a/:/b" gives /a/applications and /b/applications.
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(start, end - start);
    start = end + 1;
    if (dir.empty() || dir.front() != '/') continue;
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    folders.push_back(dir + "/applications");
  }
  return folders;
}

std::optional<DesktopEntry> findDesktopEntry(const std::string& id) {
  if (!validId(id)) return std::nullopt;
  // Nothing is kept between calls, so an entry installed since the last one is found, unlike with
  // a DesktopEntries object.
  for (const std::string& folder : applicationFolders()) {
    const std::string path = folder + "/" + id + ".desktop";
    // The first folder that has the file decides, also when it hides the application.
    if (isRegularFile(path)) return readEntry(id, path);
  }
  return std::nullopt;
}

namespace {

// Programs that run another program named by their arguments: a process of theirs proves nothing about
// which application it is.
bool isLauncher(const std::string& path) {
  const std::string name = path.substr(path.find_last_of('/') + 1);
  static const char* const exact[] = {"sh",   "bash",   "dash",   "zsh",   "ksh",      "fish", "env",
                                      "node", "nodejs", "java",   "gjs",   "wine",     "mono", "flatpak",
                                      "snap", "sudo",   "pkexec", "bwrap", "xdg-open", "gio"};
  for (const char* each : exact)
    if (name == each) return true;
  // Matched as prefixes to take in versioned names such as python3.11. A program whose name merely
  // starts the same way is refused as well.
  for (const char* prefix : {"python", "perl", "ruby", "lua", "php", "tclsh", "wish"})
    if (name.rfind(prefix, 0) == 0) return true;
  return false;
}

bool isScript(const std::string& path) {
  char head[2] = {};
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return true;  // unreadable: nothing can be told of it
  const ssize_t got = ::read(fd, head, sizeof head);
  ::close(fd);
  // A file shorter than two bytes, or one whose read fails, does not count as a script.
  return got == 2 && head[0] == '#' && head[1] == '!';
}

std::optional<std::string> resolvedPath(const std::string& path) {
  // With a null buffer realpath allocates the result with malloc, so it must go back through free.
  // It gives null when some part of the path does not exist.
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  if (!real) return std::nullopt;
  return std::string(real.get());
}

std::optional<std::string> onPath(const std::string& program) {
  // A name with a folder is never searched for: an absolute one is returned unchecked, and a
  // relative one gives nothing, as there is no folder to start it from.
  if (program.find('/') != std::string::npos) return program.front() == '/' ? std::optional(program) : std::nullopt;
  const std::string dirs = environment("PATH").empty() ? "/usr/local/bin:/usr/bin:/bin" : environment("PATH");
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    const std::string dir = dirs.substr(start, end - start);
    start = end + 1;
    if (dir.empty() || dir.front() != '/') continue;
    const std::string candidate = dir + "/" + program;
    // The kind is tested as well because access with X_OK also succeeds for folders that may be
    // entered.
    if (isRegularFile(candidate) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> entryProgram(const std::string& id) {
  const std::optional<DesktopEntry> entry = findDesktopEntry(id);
  if (!entry) return std::nullopt;
  const auto program = desktopentry::execProgram(desktopentry::groupKeys(readHead(entry->path))["Exec"]);
  // Tested by the name in Exec and again after links are followed, as either alone can miss: "sh"
  // may link to a file with another name, and a harmless-looking name may link to python3.
  if (!program || isLauncher(*program)) return std::nullopt;
  const auto found = onPath(*program);
  const auto real = found ? resolvedPath(*found) : std::nullopt;
  if (!real || !isRegularFile(*real) || isLauncher(*real)) return std::nullopt;
  if (isScript(*real)) return std::nullopt;  // its process runs the interpreter
  return real;
}

bool processRunsEntry(int32_t pid, const std::string& id) {
  if (pid <= 0) return false;
  const auto program = entryProgram(id);
  if (!program) return false;
  // The same file, whatever path reaches it; an executable replaced since the process started is not it.
  struct stat running {
  }, installed{};
  // stat follows this link to the executable itself. Device and inode are compared together
  // because inode numbers are unique only within one file system.
  const std::string exe = "/proc/" + std::to_string(pid) + "/exe";
  return ::stat(exe.c_str(), &running) == 0 && ::stat(program->c_str(), &installed) == 0 &&
         running.st_dev == installed.st_dev && running.st_ino == installed.st_ino;
}

std::optional<DesktopEntry> DesktopEntries::match(const std::optional<std::string>& applicationId,
                                                  const std::optional<std::string>& className,
                                                  const std::optional<std::string>& instanceName) {
  // For each name the exact spelling goes before its lower case. Class "Gimp" and instance "gimp"
  // give Gimp, gimp, gimp, gimp; the repeats are answered from ids_.
  std::vector<std::string> candidates;
  for (const auto& name : {applicationId, className, instanceName}) {
    if (!name || name->empty()) continue;
    candidates.push_back(*name);
    candidates.push_back(text::lowercase(*name));
  }
  for (const std::string& id : candidates) {
    if (auto entry = byId(id)) return entry;
  }
  const auto& classes = byStartupClass();
  for (const auto& name : {className, instanceName}) {
    if (!name) continue;
    // Class names must match in case, unlike the ids above. byId reads the entry if the scan knew
    // its class only from the notes.
    if (const auto found = classes.find(*name); found != classes.end()) return byId(found->second);
  }
  return std::nullopt;
}

const DesktopEntries::Listing& DesktopEntries::listing() {
  if (listing_) return *listing_;
  listing_.emplace();
  size_t listed = 0;
  for (const std::string& folder : applicationFolders()) {
    std::vector<std::string> ids;
    {
      std::unique_ptr<DIR, CloseDirectory> directory(::opendir(folder.c_str()));
      if (!directory) continue;
      while (const dirent* item = ::readdir(directory.get())) {
        const std::string_view file = item->d_name;
        constexpr std::string_view suffix = ".desktop";
        if (file.size() <= suffix.size() || file.substr(file.size() - suffix.size()) != suffix) continue;
        // The count runs on across folders and includes files rejected below, so it bounds the
        // whole listing.
        if (++listed > maximumScannedEntries) break;
        std::string id(file.substr(0, file.size() - suffix.size()));
        if (!validId(id) || listing_->paths.count(id) != 0) continue;  // an earlier folder's file hides it
        // The kind the folder tells saves a look at the file, except for links and file systems that do not say.
        const bool regular = item->d_type == DT_REG || ((item->d_type == DT_LNK || item->d_type == DT_UNKNOWN) &&
                                                        isRegularFile(folder + "/" + std::string(file)));
        if (regular) ids.push_back(std::move(id));
      }
    }
    std::sort(ids.begin(), ids.end());  // the same answer whatever order the folder lists them in
    for (std::string& id : ids) {
      // The path is built before the id is moved into the order; the other way round it would be
      // built from a moved-from string.
      listing_->paths.emplace(id, folder + "/" + id + ".desktop");
      listing_->order.push_back(std::move(id));
    }
  }
  return *listing_;
}

std::optional<DesktopEntry> DesktopEntries::byId(const std::string& id) {
  // Failed lookups are kept too, as empty optionals, so an unknown id is not read or searched for
  // again.
  if (const auto known = ids_.find(id); known != ids_.end()) return known->second;
  const auto& paths = listing().paths;
  const auto file = paths.find(id);
  // The first folder that has the file decides, also when it hides the application.
  return ids_[id] = file == paths.end() ? std::nullopt : readEntry(id, file->second);
}

const std::map<std::string, std::string>& DesktopEntries::byStartupClass() {
  if (startupClasses_) return *startupClasses_;
  startupClasses_.emplace();
  const Listing& files = listing();
  const std::optional<std::string> notesPath = notesFile();
  // `noted` is what the last scan left; `notes` is built anew from the files listed now, so notes
  // of removed files fall away.
  const std::map<std::string, FileNote> noted = notesPath ? readNotes(*notesPath) : std::map<std::string, FileNote>();
  std::map<std::string, FileNote> notes;
  bool learnt = false;
  for (const std::string& id : files.order) {
    const std::string& path = files.paths.at(id);
    // Taken before the file is read: if it changes in between, the note carries the older state
    // and the next scan reads the file again.
    std::optional<FileNote> note = noteOf(path);
    if (!note) continue;
    if (const auto known = noted.find(path); known != noted.end() && known->second.sameFile(*note)) {
      note->startupClass = known->second.startupClass;
    } else {
      std::optional<DesktopEntry> entry = readEntry(id, path, &note->startupClass);
      if (!entry) note->startupClass.clear();
      // Keeps the entry just read so that byId need not read it again; one already there stays.
      ids_.emplace(id, std::move(entry));
      learnt = true;
    }
    // The first id to claim a class keeps it, and the order puts more important folders first.
    // This must come before the note is moved away below.
    if (!note->startupClass.empty()) startupClasses_->emplace(note->startupClass, id);
    if (noteable(path) && noteable(note->startupClass)) notes.emplace(path, std::move(*note));
  }
  // With nothing learnt, every note comes from `noted`, so equal sizes mean equal contents and the
  // file need not be written.
  if (notesPath && (learnt || notes.size() != noted.size())) writeNotes(*notesPath, notes);
  return *startupClasses_;
}

}  // namespace linuxbackend
