#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace linuxbackend {

// What this backend reads of an application's desktop entry. Nothing in an entry is ever run.
struct DesktopEntry {
  std::string id;    // the file name without ".desktop": the application's bundle id on this desktop
  std::string path;
  std::optional<std::string> name;  // Name, in the language of the locale when the entry has it
};

// The XDG application folders, the most important first: $XDG_DATA_HOME/applications, then each of
// $XDG_DATA_DIRS/applications (with the usual defaults). Relative folders are left out.
std::vector<std::string> applicationFolders();

// The application entry "<id>.desktop" of the first application folder that holds one (an entry of
// another type, or one marked Hidden, hides it). An id that is empty, starts with "." or holds "/"
// finds nothing.
std::optional<DesktopEntry> findDesktopEntry(const std::string& id);

// The program that the entry "<id>.desktop" starts: the first word of its Exec (after `env` and its
// NAME=value words), looked up on PATH when it names no folder, symbolic links followed. Nothing when there
// is no such entry or program, or when the program is an interpreter, a launcher or a script: the executable
// of a process started that way does not tell which program it runs.
std::optional<std::string> entryProgram(const std::string& id);

// Whether process `pid` runs the program of the entry "<id>.desktop", judged by its executable file
// (/proc/PID/exe, which the process cannot change), never by the names it gives its windows.
bool processRunsEntry(int32_t pid, const std::string& id);

// Finds the entries of running applications. The application folders are listed once, when the first
// application is matched; what is read of them is kept for the life of the object. What the StartupWMClass
// scan learns is also noted in the user's cache folder, so that the next scan reads only the entry files that
// changed since.
class DesktopEntries {
 public:
  // The entry of an application known by these ids (application id, then WM_CLASS names, each also in
  // lower case), as findDesktopEntry finds it; failing those, the entry whose StartupWMClass is one of the
  // WM_CLASS names.
  std::optional<DesktopEntry> match(const std::optional<std::string>& applicationId,
                                    const std::optional<std::string>& className,
                                    const std::optional<std::string>& instanceName);

 private:
  struct Listing {
    std::map<std::string, std::string> paths;  // id → the file of the first folder that has one
    std::vector<std::string> order;            // the ids folder by folder, by name within a folder
  };
  const Listing& listing();
  std::optional<DesktopEntry> byId(const std::string& id);
  const std::map<std::string, std::string>& byStartupClass();  // StartupWMClass → id

  std::optional<Listing> listing_;
  std::map<std::string, std::optional<DesktopEntry>> ids_;
  std::optional<std::map<std::string, std::string>> startupClasses_;
};

}  // namespace linuxbackend
