#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include <unistd.h>

#include "platform/linux/desktop_entries.h"
#include "platform/linux/desktop_entry_format.h"

using namespace linuxbackend;

TEST(DesktopEntryText, ReadsOnlyTheDesktopEntryGroupFirstKeyWinning) {
  const auto keys = desktopentry::groupKeys(
      "# a comment\n"
      "Name=Before any group\n"
      "[Desktop Entry]\r\n"
      "Type = Application\r\n"
      "Name=Notes\n"
      "Name=Second name\n"
      "  # indented comment\n"
      "not a key\n"
      "Exec=notes %U\n"
      "Comment=\n"
      "[Desktop Action New]\n"
      "Name=New note\n");
  const std::map<std::string, std::string> expected = {
      {"Type", "Application"}, {"Name", "Notes"}, {"Exec", "notes %U"}, {"Comment", ""}};
  EXPECT_EQ(keys, expected);
  EXPECT_EQ(desktopentry::groupKeys("[Desktop Entry]\nName=a\nName[de]=b\nExec=c\nName=d\n", {"Name", "Exec"}),
            (std::map<std::string, std::string>{{"Name", "a"}, {"Exec", "c"}}));
  EXPECT_TRUE(desktopentry::groupKeys("[Other]\nName=x\n").empty());
  EXPECT_TRUE(desktopentry::groupKeys("").empty());
}

TEST(DesktopEntryText, UnescapesStringValues) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a\\sb", "a b"}, {"1\\n2\\t3\\r", "1\n2\t3\r"}, {"back\\\\slash", "back\\slash"},
      {"other \\x", "other x"}, {"trailing\\", "trailing\\"}, {"", ""}};
  for (const auto& [escaped, plain] : cases) EXPECT_EQ(desktopentry::unescape(escaped), plain) << escaped;
}

TEST(DesktopEntryText, LocalizedNameKeysGoFromTheMostSpecific) {
  using Keys = std::vector<std::string>;
  const std::vector<std::pair<std::string, Keys>> cases = {
      {"de_DE.UTF-8@euro", {"Name[de_DE@euro]", "Name[de_DE]", "Name[de@euro]", "Name[de]"}},
      {"sr_RS@latin", {"Name[sr_RS@latin]", "Name[sr_RS]", "Name[sr@latin]", "Name[sr]"}},
      {"pt_BR.UTF-8", {"Name[pt_BR]", "Name[pt]"}},
      {"fr", {"Name[fr]"}},
      {"ja.eucJP", {"Name[ja]"}},
      {"C", {}},
      {"POSIX", {}},
      {"", {}},
  };
  for (const auto& [locale, keys] : cases) EXPECT_EQ(desktopentry::localizedNameKeys(locale), keys) << locale;
}

TEST(DesktopEntryText, LocalizedNameFallsBackToTheNextKeyThenToName) {
  const std::map<std::string, std::string> keys = {
      {"Name", "Files"}, {"Name[de]", "Dateien"}, {"Name[de_AT]", ""}, {"Name[pt_BR]", "Arquivos\\sdo\\sPC"},
      {"Name[xx]", "bad \xC3 byte"}};
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"de_AT.UTF-8", "Dateien"},               // an empty translation does not count
      {"pt_BR.UTF-8", "Arquivos do PC"},        // unescaped
      {"it_IT.UTF-8", "Files"},
      {"C", "Files"},
      {"xx", "bad \xEF\xBF\xBD byte"},          // invalid UTF-8 replaced
  };
  for (const auto& [locale, name] : cases) EXPECT_EQ(desktopentry::localizedName(keys, locale), name) << locale;
  EXPECT_EQ(desktopentry::localizedName({{"Name", ""}}, "de"), std::nullopt);
  EXPECT_EQ(desktopentry::localizedName({}, "de"), std::nullopt);
}

namespace {

// Two application folders in a temporary home: XDG_DATA_HOME first, then one XDG_DATA_DIRS entry.
class DesktopEntryFolders : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::filesystem::temp_directory_path() /
            ("zelk-entries-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(root_ / "home/applications");
    std::filesystem::create_directories(root_ / "system/applications");
    for (const char* name : {"XDG_DATA_HOME", "XDG_DATA_DIRS", "XDG_CACHE_HOME", "LC_ALL"}) {
      const char* value = std::getenv(name);
      saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }
    ::setenv("XDG_DATA_HOME", (root_ / "home").c_str(), 1);
    ::setenv("XDG_DATA_DIRS", ("relative/ignored:" + (root_ / "system").string() + "/").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (root_ / "cache").c_str(), 1);
    ::setenv("LC_ALL", "C", 1);
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) value ? ::setenv(name.c_str(), value->c_str(), 1) : ::unsetenv(name.c_str());
    std::filesystem::remove_all(root_);
  }
  std::string write(const std::string& folder, const std::string& id, const std::string& content) {
    const auto path = root_ / folder / "applications" / (id + ".desktop");
    std::ofstream(path) << content;
    return path.string();
  }

  std::filesystem::path root_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace

TEST_F(DesktopEntryFolders, FoldersComeFromTheEnvironmentRelativeOnesLeftOut) {
  const std::vector<std::string> expected = {(root_ / "home/applications").string(),
                                             (root_ / "system/applications").string()};
  EXPECT_EQ(applicationFolders(), expected);
}

TEST_F(DesktopEntryFolders, TheFirstFolderHoldingAnEntryDecides) {
  const std::string app = "[Desktop Entry]\nType=Application\nName=Notes\n";
  const std::string home = write("home", "org.example.Notes", app);
  write("system", "org.example.Notes", "[Desktop Entry]\nType=Application\nName=System notes\n");
  write("home", "org.example.Hidden", "[Desktop Entry]\nType=Application\nName=Gone\nHidden=true\n");
  write("system", "org.example.Hidden", app);
  write("home", "org.example.Link", "[Desktop Entry]\nType=Link\nName=A link\nURL=http://example.org\n");
  const std::string system = write("system", "org.example.Only", app);
  write("system", ".hidden-file", app);

  const auto notes = findDesktopEntry("org.example.Notes");
  ASSERT_TRUE(notes);
  EXPECT_EQ(notes->id, "org.example.Notes");
  EXPECT_EQ(notes->path, home);
  EXPECT_EQ(notes->name, "Notes");
  const auto only = findDesktopEntry("org.example.Only");
  ASSERT_TRUE(only);
  EXPECT_EQ(only->path, system);
  for (const char* none : {"org.example.Hidden", "org.example.Link", "org.example.Missing", "", ".hidden-file",
                           "../system/applications/org.example.Only", "applications/org.example.Only"})
    EXPECT_EQ(findDesktopEntry(none), std::nullopt) << none;
}

TEST_F(DesktopEntryFolders, RunningApplicationsMatchByIdOrStartupClass) {
  const auto app = [](const std::string& name, const std::string& more = "") {
    return "[Desktop Entry]\nType=Application\nName=" + name + "\nName[de]=" + name + " (de)\n" + more;
  };
  const std::string notes = write("home", "org.example.Notes", app("Notes"));
  write("system", "org.example.Notes", app("System notes", "StartupWMClass=SystemNotes\n"));
  write("home", "editor", app("Editor"));
  write("home", "org.example.Gone", app("Gone", "Hidden=true\nStartupWMClass=Gone\n"));
  write("system", "org.example.Gone", app("Gone here"));
  write("system", "org.example.Link", "[Desktop Entry]\nType=Link\nName=A link\nStartupWMClass=Link\n");
  // The first folder's entry of a class counts, and within a folder the first by name.
  write("home", "viewer-b", app("Viewer B", "StartupWMClass=Viewer\n"));
  const std::string viewer = write("home", "viewer-a", app("Viewer A", "StartupWMClass=Viewer\n"));
  write("system", "viewer-0", app("Viewer 0", "StartupWMClass=Viewer\n"));
  write("system", ".dotted", app("Dotted", "StartupWMClass=Dotted\n"));
  std::filesystem::create_directories(root_ / "home/applications/folder.desktop");
  std::ofstream(root_ / "elsewhere.desktop") << app("Elsewhere");
  std::filesystem::create_symlink(root_ / "elsewhere.desktop", root_ / "home/applications/linked.desktop");
  ::setenv("LC_ALL", "de_DE.UTF-8", 1);
  DesktopEntries entries;
  struct Case {
    const char* label;
    std::optional<std::string> applicationId, className, instanceName;
    std::optional<std::string> path, name;
  };
  const std::string linked = (root_ / "home/applications/linked.desktop").string();
  const std::vector<Case> cases = {
      {"the application id first, the first folder's file", "org.example.Notes", "Viewer", "x", notes, "Notes (de)"},
      {"a WM_CLASS name, lower-cased too", std::nullopt, "EDITOR", std::nullopt,
       (root_ / "home/applications/editor.desktop").string(), "Editor (de)"},
      {"a hidden entry hides the later folder's", "org.example.Gone", std::nullopt, std::nullopt, std::nullopt,
       std::nullopt},
      {"StartupWMClass", std::nullopt, "Viewer", "viewer", viewer, "Viewer A (de)"},
      {"nor the class of a hidden entry", std::nullopt, "Gone", std::nullopt, std::nullopt, std::nullopt},
      {"nor of an entry hidden by an earlier folder's", std::nullopt, "SystemNotes", std::nullopt, std::nullopt,
       std::nullopt},
      {"nor of a link", std::nullopt, "Link", std::nullopt, std::nullopt, std::nullopt},
      {"nor of a dot file", std::nullopt, "Dotted", ".dotted", std::nullopt, std::nullopt},
      {"a linked file counts", "linked", std::nullopt, std::nullopt, linked, "Elsewhere (de)"},
      {"a folder does not", "folder", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"no path", std::nullopt, "../system/applications/editor", std::nullopt, std::nullopt, std::nullopt},
      {"unknown", std::nullopt, "Unknown", "unknown", std::nullopt, std::nullopt},
      {"empty", "", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto entry = entries.match(c.applicationId, c.className, c.instanceName);
    EXPECT_EQ(entry ? std::optional(entry->path) : std::nullopt, c.path) << c.label;
    EXPECT_EQ(entry ? entry->name : std::nullopt, c.name) << c.label;
  }
}

// The scan notes each file's class with its change time, size and inode; a later scan reads only what changed.
TEST_F(DesktopEntryFolders, TheStartupClassScanReadsAgainOnlyTheFilesThatChanged) {
  const auto app = [](const std::string& startupClass) {
    return "[Desktop Entry]\nType=Application\nName=App\nStartupWMClass=" + startupClass + "\n";
  };
  const std::string viewer = write("home", "viewer-app", app("Viewer"));
  const std::string other = write("system", "other-app", app("Other"));
  const auto found = [](const std::string& startupClass) {
    const auto entry = DesktopEntries().match(std::nullopt, startupClass, std::nullopt);
    return entry ? std::optional(entry->path) : std::nullopt;
  };
  EXPECT_EQ(found("Viewer"), viewer);
  const auto notes = root_ / "cache/zelk-screen/desktop-entry-classes";
  std::stringstream noted;
  noted << std::ifstream(notes).rdbuf();
  ASSERT_NE(noted.str().find("\tOther\n"), std::string::npos);

  // A note that disagrees with an unchanged file is believed: the file is not read again.
  std::string forged = noted.str();
  forged.replace(forged.find("\tOther\n"), 7, "\tForged\n");
  std::ofstream(notes) << forged;
  EXPECT_EQ(found("Forged"), other);
  EXPECT_EQ(found("Other"), std::nullopt);

  struct Step {
    const char* change;
    std::function<void()> make;
    std::vector<std::pair<std::string, std::optional<std::string>>> expected;
  };
  const std::vector<Step> steps = {
      {"a file edited in place",
       [&] { std::ofstream(other) << app("Edited"); },
       {{"Edited", other}, {"Forged", std::nullopt}}},
      {"a file added and one removed",
       [&] {
         write("system", "added-app", app("Added"));
         std::filesystem::remove(viewer);
       },
       {{"Added", (root_ / "system/applications/added-app.desktop").string()}, {"Viewer", std::nullopt}}},
      {"notes that are not notes", [&] { std::ofstream(notes) << "garbage\t1\n"; }, {{"Edited", other}}},
      {"no place for notes",
       [&] { ::setenv("XDG_CACHE_HOME", (notes / "below-a-file").c_str(), 1); },
       {{"Edited", other}, {"Added", (root_ / "system/applications/added-app.desktop").string()}}},
  };
  for (const Step& step : steps) {
    step.make();
    for (const auto& [startupClass, path] : step.expected) EXPECT_EQ(found(startupClass), path) << step.change;
  }
}

TEST(DesktopEntryText, ExecProgramIsTheFirstWordAfterEnv) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"mousepad %U", "mousepad"},
      {"/usr/lib/firefox-esr/firefox-esr %u", "/usr/lib/firefox-esr/firefox-esr"},
      {"\"/opt/My App/app\" --new %F", "/opt/My App/app"},
      {"/opt/My\\sApp/app", "/opt/My"},  // a space, even written \s, parts words unless quoted
      {"env GDK_BACKEND=x11 LANG=C gedit %U", "gedit"},
      {"/usr/bin/env -u DISPLAY gedit", std::nullopt},  // env's options may take words: not told
      {"env FOO=1", std::nullopt},
      {"", std::nullopt},
      {"%U", std::nullopt},
  };
  for (const auto& [exec, program] : cases) EXPECT_EQ(desktopentry::execProgram(exec), program) << exec;
}

// Which application a process is comes from its executable file, not from what its windows say.
TEST_F(DesktopEntryFolders, AProcessRunsAnEntryOnlyWhenItsExecutableIsTheEntrysProgram) {
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const auto script = root_ / "launcher";
  std::ofstream(script) << "#!/bin/sh\nexec " << self << " \"$@\"\n";
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  std::filesystem::create_symlink(self, root_ / "linked");
  const auto entry = [&](const std::string& id, const std::string& exec) {
    write("system", id, "[Desktop Entry]\nType=Application\nName=" + id + "\nExec=" + exec + "\n");
  };
  entry("org.example.Self", "\"" + self + "\" %U");
  entry("org.example.Linked", "env A=1 " + (root_ / "linked").string());
  entry("org.example.Other", "/bin/true");
  entry("org.example.Script", script.string());
  entry("org.example.Interpreted", "python3 " + self);
  entry("org.example.Missing", (root_ / "nothing").string());
  const std::vector<std::pair<const char*, bool>> cases = {
      {"org.example.Self", true},    {"org.example.Linked", true},       {"org.example.Other", false},
      {"org.example.Script", false}, {"org.example.Interpreted", false}, {"org.example.Missing", false},
      {"org.example.Absent", false},
  };
  for (const auto& [id, runs] : cases) EXPECT_EQ(processRunsEntry(::getpid(), id), runs) << id;
  EXPECT_FALSE(processRunsEntry(0, "org.example.Self"));
}
