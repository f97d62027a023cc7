#include <gtest/gtest.h>

#include "platform/linux/atspi/roles.h"

using namespace linuxbackend::atspi;

namespace {

uint64_t withState(State state) { return uint64_t{1} << state; }

}  // namespace

TEST(AtspiRoles, TranslateToAxRolesAndSubroles) {
  struct Case {
    uint32_t role;
    RoleContext context;
    const char* axRole;
    const char* subrole;  // null: none
  };
  const RoleContext plain;
  const std::vector<Case> cases = {
      {43, plain, "AXButton", nullptr},                       // push button
      {129, plain, "AXMenuButton", nullptr},                  // push button menu
      {62, plain, "AXCheckBox", "AXToggle"},                  // toggle button
      {7, plain, "AXCheckBox", nullptr},                      // check box
      {44, plain, "AXRadioButton", nullptr},                  // radio button
      {8, plain, "AXMenuItem", nullptr},                      // check menu item
      {45, plain, "AXMenuItem", nullptr},                     // radio menu item
      {11, plain, "AXPopUpButton", nullptr},                  // combo box without an entry
      {11, {0, false, true}, "AXComboBox", nullptr},          // combo box with one
      {34, plain, "AXMenuBar", nullptr},                      // menu bar
      {33, {0, true, false}, "AXMenuBarItem", nullptr},       // menu under the menu bar
      {33, plain, "AXMenuItem", nullptr},                     // menu elsewhere
      {35, plain, "AXMenuItem", nullptr},                     // menu item
      {41, plain, "AXMenu", nullptr},                         // popup menu
      {88, plain, "AXLink", nullptr},                         // link
      {79, plain, "AXTextField", nullptr},                    // entry
      {61, {withState(stateSingleLine)}, "AXTextField", nullptr},  // text, one line
      {61, {withState(stateMultiLine)}, "AXTextArea", nullptr},    // text, several lines
      {40, plain, "AXTextField", "AXSecureTextField"},        // password text
      {94, plain, "AXTextArea", nullptr},                     // document text
      {51, plain, "AXSlider", nullptr},                       // slider
      {52, plain, "AXIncrementor", nullptr},                  // spin button
      {37, plain, "AXTab", nullptr},                          // page tab
      {38, plain, "AXTabGroup", nullptr},                     // page tab list
      {90, plain, "AXRow", nullptr},                          // table row
      {32, plain, "AXRow", nullptr},                          // list item
      {91, plain, "AXRow", nullptr},                          // tree item
      {56, plain, "AXCell", nullptr},                         // table cell
      {27, plain, "AXImage", nullptr},                        // image
      {26, plain, "AXImage", nullptr},                        // icon
      {29, plain, "AXStaticText", nullptr},                   // label
      {116, plain, "AXStaticText", nullptr},                  // static
      {39, plain, "AXGroup", nullptr},                        // panel
      {20, plain, "AXGroup", nullptr},                        // filler
      {99, plain, "AXGroup", nullptr},                        // grouping
      {85, plain, "AXGroup", nullptr},                        // section
      {87, plain, "AXGroup", nullptr},                        // form
      {49, plain, "AXScrollArea", nullptr},                   // scroll pane
      {68, plain, "AXScrollArea", nullptr},                   // viewport
      {23, plain, "AXWindow", "AXStandardWindow"},            // frame
      {69, plain, "AXWindow", "AXStandardWindow"},            // window
      {16, plain, "AXWindow", "AXDialog"},                    // dialog
      {2, plain, "AXWindow", "AXDialog"},                     // alert
      {63, plain, "AXToolbar", nullptr},                      // tool bar
      {31, plain, "AXList", nullptr},                         // list
      {55, plain, "AXTable", nullptr},                        // table
      {65, plain, "AXOutline", nullptr},                      // tree
      {66, plain, "AXOutline", nullptr},                      // tree table
      {42, plain, "AXProgressIndicator", nullptr},            // progress bar
      {48, plain, "AXScrollBar", nullptr},                    // scroll bar
      {83, plain, "AXHeading", nullptr},                      // heading
      {50, plain, "AXSeparator", nullptr},                    // separator: by its name
      {95, plain, "AXDocumentWeb", nullptr},                  // document web: by its name
      {1, plain, "AXAcceleratorLabel", nullptr},              // accelerator label: by its name
      {5000, plain, "AXUnknown", nullptr},                    // past the table
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(roleName(c.role));
    EXPECT_EQ(axRole(c.role, c.context), c.axRole);
    EXPECT_EQ(axSubrole(c.role), c.subrole ? std::optional<std::string>(c.subrole) : std::nullopt);
  }
}

TEST(AtspiRoles, WindowsStatesAndValueSources) {
  for (uint32_t window : {23u, 69u, 16u, 2u}) EXPECT_TRUE(isWindowRole(window)) << window;
  for (uint32_t other : {75u, 39u, 82u, 64u}) EXPECT_FALSE(isWindowRole(other)) << other;  // not top-level ones
  EXPECT_TRUE(roleNeedsStates(roleText));
  EXPECT_FALSE(roleNeedsStates(roleEntry));

  const std::vector<std::pair<uint32_t, ValueSource>> sources = {
      {7, ValueSource::checkedState},  {62, ValueSource::checkedState}, {44, ValueSource::checkedState},
      {8, ValueSource::checkedState},  {45, ValueSource::checkedState}, {51, ValueSource::currentValue},
      {52, ValueSource::currentValue}, {42, ValueSource::currentValue}, {48, ValueSource::currentValue},
      {79, ValueSource::text},         {61, ValueSource::text},         {40, ValueSource::text},
      {94, ValueSource::text},         {29, ValueSource::text},         {116, ValueSource::text},
      {43, ValueSource::none},         {23, ValueSource::none},         {35, ValueSource::none},
  };
  for (const auto& [role, source] : sources) EXPECT_EQ(valueSource(role), source) << roleName(role);

  EXPECT_TRUE(hasState(withState(stateActive) | withState(stateFocused), stateFocused));
  EXPECT_FALSE(hasState(withState(stateActive), stateChecked));
  EXPECT_TRUE(hasState(uint64_t{1} << 32, State(32)));  // the second word of the state set counts too
}

TEST(AtspiActions, TranslateToAxNamesWithoutDuplicates) {
  struct Case {
    std::vector<std::string> atspi;
    bool onTextField;
    std::vector<std::string> ax;
  };
  const std::vector<Case> cases = {
      {{"click"}, false, {"AXPress"}},
      {{"press", "click", "toggle", "activate"}, false, {"AXPress"}},
      {{"Click"}, false, {"AXPress"}},
      {{"activate"}, true, {"AXConfirm"}},
      {{"activate", "click"}, true, {"AXConfirm", "AXPress"}},
      {{"expand or contract", "show-menu", "showMenu"}, false, {"AXShowMenu"}},
      {{"scroll", "custom thing", "already_split"}, false, {"AXScroll", "AXCustomThing", "AXAlreadySplit"}},
      // browsers: a link's "jump" and a tab's "switch" are its press; Qt capitalises its names
      {{"jump", "switch", "clickAncestor"}, false, {"AXPress", "AXClickAncestor"}},
      {{"Press", "SetFocus", "ShowMenu", "Toggle"}, false, {"AXPress", "AXSetFocus", "AXShowMenu"}},
      {{}, false, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(axActionNames(c.atspi, c.onTextField), c.ax) << ::testing::PrintToString(c.atspi);
}

TEST(AtspiActions, PerformingAnAxNamePicksTheFirstMatchingAtspiAction) {
  const std::vector<std::string> names = {"expand or contract", "scroll", "click", "press", "activate"};
  EXPECT_EQ(actionIndex(names, false, "AXPress"), 2u);
  EXPECT_EQ(actionIndex(names, false, "AXShowMenu"), 0u);
  EXPECT_EQ(actionIndex(names, false, "AXScroll"), 1u);
  EXPECT_EQ(actionIndex(names, true, "AXConfirm"), 4u);
  EXPECT_EQ(actionIndex(names, false, "AXConfirm"), std::nullopt);
  EXPECT_EQ(actionIndex(names, false, "AXOpen"), std::nullopt);
  EXPECT_EQ(actionIndex(names, false, "press"), std::nullopt);  // AX names only
}
