#include "platform/linux/atspi/roles.h"

#include <algorithm>
#include <array>

namespace linuxbackend::atspi {
namespace {

// Indexed by AT-SPI role number, as AT-SPI spells each name.
constexpr std::array<std::string_view, 130> roleNames = {
    "invalid", "accelerator label", "alert", "animation", "arrow", "calendar", "canvas", "check box",
    "check menu item", "color chooser", "column header", "combo box", "date editor", "desktop icon",
    "desktop frame", "dial", "dialog", "directory pane", "drawing area", "file chooser", "filler",
    "focus traversable", "font chooser", "frame", "glass pane", "html container", "icon", "image",
    "internal frame", "label", "layered pane", "list", "list item", "menu", "menu bar", "menu item",
    "option pane", "page tab", "page tab list", "panel", "password text", "popup menu", "progress bar",
    "push button", "radio button", "radio menu item", "root pane", "row header", "scroll bar", "scroll pane",
    "separator", "slider", "spin button", "split pane", "status bar", "table", "table cell",
    "table column header", "table row header", "tear off menu item", "terminal", "text", "toggle button",
    "tool bar", "tool tip", "tree", "tree table", "unknown", "viewport", "window", "extended", "header",
    "footer", "paragraph", "ruler", "application", "autocomplete", "edit bar", "embedded", "entry", "chart",
    "caption", "document frame", "heading", "page", "section", "redundant object", "form", "link",
    "input method window", "table row", "tree item", "document spreadsheet", "document presentation",
    "document text", "document web", "document email", "comment", "list box", "grouping", "image map",
    "notification", "info bar", "level bar", "title bar", "block quote", "audio", "video", "definition",
    "article", "landmark", "log", "marquee", "math", "rating", "timer", "static", "math fraction", "math root",
    "subscript", "superscript", "description list", "description term", "description value", "footnote",
    "content deletion", "content insertion", "mark", "suggestion", "push button menu",
};

struct Mapping {
  std::string_view atspi;
  std::string_view ax;
};

// The roles whose AX name is not simply "AX" + the AT-SPI name in upper camel case. Roles that depend on
// more than their number (text, combo box, menu) are decided in axRole().
constexpr Mapping roleTable[] = {
    {"push button", "AXButton"},
    {"push button menu", "AXMenuButton"},
    {"toggle button", "AXCheckBox"},
    {"check box", "AXCheckBox"},
    {"check menu item", "AXMenuItem"},
    {"radio menu item", "AXMenuItem"},
    {"tear off menu item", "AXMenuItem"},
    {"radio button", "AXRadioButton"},
    {"menu bar", "AXMenuBar"},
    {"menu item", "AXMenuItem"},
    {"popup menu", "AXMenu"},
    {"link", "AXLink"},
    {"entry", "AXTextField"},
    {"password text", "AXTextField"},
    {"document text", "AXTextArea"},
    {"slider", "AXSlider"},
    {"spin button", "AXIncrementor"},
    {"page tab", "AXTab"},
    {"page tab list", "AXTabGroup"},
    {"table row", "AXRow"},
    {"list item", "AXRow"},
    {"tree item", "AXRow"},
    {"table cell", "AXCell"},
    {"image", "AXImage"},
    {"icon", "AXImage"},
    {"label", "AXStaticText"},
    {"static", "AXStaticText"},
    {"panel", "AXGroup"},
    {"filler", "AXGroup"},
    {"grouping", "AXGroup"},
    {"section", "AXGroup"},
    {"form", "AXGroup"},
    {"scroll pane", "AXScrollArea"},
    {"viewport", "AXScrollArea"},
    {"frame", "AXWindow"},
    {"window", "AXWindow"},
    {"dialog", "AXWindow"},
    {"alert", "AXWindow"},
    {"tool bar", "AXToolbar"},
    {"list", "AXList"},
    {"list box", "AXList"},
    {"table", "AXTable"},
    {"tree table", "AXOutline"},
    {"tree", "AXOutline"},
    {"progress bar", "AXProgressIndicator"},
    {"scroll bar", "AXScrollBar"},
    {"heading", "AXHeading"},
};

std::string folded(std::string_view name) {
  std::string out;
  for (char c : name) {
    if (c == ' ' || c == '-' || c == '_') continue;
    out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return out;
}

}  // namespace

std::string roleName(uint32_t role) {
  return std::string(role < roleNames.size() ? roleNames[role] : std::string_view("unknown"));
}

std::string upperCamel(std::string_view words) {
  std::string out;
  bool startOfWord = true;
  for (char c : words) {
    if (c == ' ' || c == '-' || c == '_') {
      startOfWord = true;
      continue;
    }
    out += (startOfWord && c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    startOfWord = false;
  }
  return out;
}

bool roleNeedsStates(uint32_t role) { return role == roleText; }

bool isWindowRole(uint32_t role) {
  return role == roleFrame || role == roleWindow || role == roleDialog || role == roleAlert ||
         role == roleFileChooser || role == roleColorChooser || role == roleFontChooser;
}

namespace {

bool isChooser(uint32_t role) { return role == roleFileChooser || role == roleColorChooser || role == roleFontChooser; }

}  // namespace

std::string axRole(uint32_t role, const RoleContext& context) {
  switch (role) {
    case roleText:
      return hasState(context.states, stateMultiLine) ? "AXTextArea" : "AXTextField";
    case roleComboBox:
      return context.hasTextChild ? "AXComboBox" : "AXPopUpButton";
    case roleMenu:
    case roleMenuItem:  // GTK 4 and Qt put menu items, not menus, on their menu bars
      return context.underMenuBar ? "AXMenuBarItem" : "AXMenuItem";
    default:
      if (context.topLevel && isChooser(role)) return "AXWindow";
      break;
  }
  const std::string name = roleName(role);
  for (const Mapping& mapping : roleTable)
    if (mapping.atspi == name) return std::string(mapping.ax);
  return "AX" + upperCamel(name);
}

std::optional<std::string> axSubrole(uint32_t role, bool topLevel) {
  if (topLevel && isChooser(role)) return "AXDialog";
  switch (role) {
    case roleToggleButton:
      return "AXToggle";
    case rolePasswordText:
      return "AXSecureTextField";
    case roleFrame:
    case roleWindow:
      return "AXStandardWindow";
    case roleDialog:
    case roleAlert:
      return "AXDialog";
    default:
      return std::nullopt;
  }
}

ValueSource valueSource(uint32_t role) {
  switch (role) {
    case roleCheckBox:
    case roleToggleButton:
    case roleRadioButton:
    case roleCheckMenuItem:
    case roleRadioMenuItem:
      return ValueSource::checkedState;
    case roleSlider:
    case roleSpinButton:
    case roleProgressBar:
    case roleScrollBar:
    case roleDial:
    case roleLevelBar:
      return ValueSource::currentValue;
    case roleText:
    case roleEntry:
    case rolePasswordText:
    case roleDocumentText:
    case roleTerminal:
    case roleParagraph:
    case roleLabel:
    case roleStatic:
      return ValueSource::text;
    default:
      return ValueSource::none;
  }
}

std::string axActionName(std::string_view atspiName, bool onTextField) {
  const std::string key = folded(atspiName);
  if (key == "activate" && onTextField) return "AXConfirm";
  // Browsers name a link's action "jump" and a tab's "switch".
  if (key == "click" || key == "press" || key == "toggle" || key == "activate" || key == "jump" || key == "switch")
    return "AXPress";
  if (key == "expandorcontract" || key == "showmenu") return "AXShowMenu";
  return "AX" + upperCamel(atspiName);
}

std::vector<std::string> axActionNames(const std::vector<std::string>& atspiNames, bool onTextField) {
  std::vector<std::string> names;
  for (const std::string& atspiName : atspiNames) {
    std::string name = axActionName(atspiName, onTextField);
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
  }
  return names;
}

std::optional<size_t> actionIndex(const std::vector<std::string>& atspiNames, bool onTextField,
                                  std::string_view axName) {
  for (size_t i = 0; i < atspiNames.size(); ++i)
    if (axActionName(atspiNames[i], onTextField) == axName) return i;
  return std::nullopt;
}

}  // namespace linuxbackend::atspi
