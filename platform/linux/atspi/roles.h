#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The AT-SPI vocabulary (roles, states, action names) translated into the AX names the element model speaks.
namespace linuxbackend::atspi {

// AT-SPI role numbers used by name here.
enum Role : uint32_t {
  roleAlert = 2,
  roleColorChooser = 9,
  roleCheckBox = 7,
  roleCheckMenuItem = 8,
  roleComboBox = 11,
  roleDial = 15,
  roleDialog = 16,
  roleFileChooser = 19,
  roleFiller = 20,
  roleFontChooser = 22,
  roleFrame = 23,
  roleLabel = 29,
  roleMenu = 33,
  roleMenuBar = 34,
  roleMenuItem = 35,
  rolePushButton = 43,
  roleRootPane = 46,
  rolePasswordText = 40,
  roleProgressBar = 42,
  roleRadioButton = 44,
  roleRadioMenuItem = 45,
  roleScrollBar = 48,
  roleScrollPane = 49,
  roleSlider = 51,
  roleSpinButton = 52,
  roleTerminal = 60,
  roleText = 61,
  roleToggleButton = 62,
  roleToolBar = 63,
  roleWindow = 69,
  roleParagraph = 73,
  roleApplication = 75,
  roleEntry = 79,
  roleDocumentText = 94,
  roleLevelBar = 103,
  roleStatic = 116,
};

// AT-SPI state bits used here.
enum State : int {
  stateActive = 1,
  stateChecked = 4,
  stateEditable = 7,
  stateEnabled = 8,
  stateExpanded = 10,
  stateFocused = 12,
  stateModal = 16,
  stateMultiLine = 17,
  stateSelected = 23,
  stateSensitive = 24,
  stateShowing = 25,
  stateSingleLine = 26,
  stateVisible = 30,
  stateManagesDescendants = 31,
};

inline bool hasState(uint64_t states, State state) { return (states >> state) & 1U; }
constexpr uint64_t stateBit(State state) { return uint64_t{1} << state; }

// What the AX role of some AT-SPI roles depends on besides the role number.
struct RoleContext {
  uint64_t states = 0;          // read only for roles where roleNeedsStates() says so
  bool underMenuBar = false;    // for menus and menu items: the parent is a menu bar
  bool hasTextChild = false;    // for combo boxes: one of the children is an entry
  bool topLevel = false;        // a child of the application: a chooser there is a dialog window
};

// AT-SPI's own name of a role ("push button"); "unknown" for numbers past the table.
std::string roleName(uint32_t role);
// "AXButton" and so on, by the role table.
std::string axRole(uint32_t role, const RoleContext& context);
// "AXToggle", "AXSecureTextField", "AXStandardWindow", "AXDialog", or nothing.
std::optional<std::string> axSubrole(uint32_t role, bool topLevel = false);
// Roles whose AX role needs the element's states.
bool roleNeedsStates(uint32_t role);
// Roles that count as windows of an application when they are its top-level objects: frames, windows,
// dialogs, alerts, and the choosers that toolkits give their file, colour and font dialogs.
bool isWindowRole(uint32_t role);

// Where an element's AXValue comes from.
enum class ValueSource { none, checkedState, currentValue, text };
ValueSource valueSource(uint32_t role);

// "expand or contract" -> "ExpandOrContract".
std::string upperCamel(std::string_view words);
// The AX name of one AT-SPI action name; `onTextField` turns "activate" into AXConfirm.
std::string axActionName(std::string_view atspiName, bool onTextField);
// The AX names of an element's AT-SPI actions, in their order, without duplicates.
std::vector<std::string> axActionNames(const std::vector<std::string>& atspiNames, bool onTextField);
// Index of the first AT-SPI action that maps to `axName`.
std::optional<size_t> actionIndex(const std::vector<std::string>& atspiNames, bool onTextField,
                                  std::string_view axName);

}  // namespace linuxbackend::atspi
