/*
 * Runs a table of toolkit names and versions through toolkit() and checks the three answers of the
 * row it returns: whether all properties may be fetched at once, what the extents are measured
 * from and which states count as shown. Unknown names and a missing version must get the cautious
 * row.
 */
#include "platform/linux/atspi/toolkits.h"

#include <gtest/gtest.h>

namespace linuxbackend::atspi {
namespace {

TEST(AtspiToolkits, EachToolkitIsReadTheWayItAnswersSafely) {
  const struct {
    const char* name;
    const char* version;
    bool allProperties;  // GetAll crashes Qt 5: only toolkits known to serve it get it
    ExtentsOrigin origin;
    bool shownWithoutShowing;
  } cases[] = {
      {"gtk", "3.24.38", true, ExtentsOrigin::screen, false},
      {"GTK", "4.8.3", true, ExtentsOrigin::window, true},
      {"Qt", "5.15.8", false, ExtentsOrigin::screen, false},
      {"Gecko", "153.9.0", true, ExtentsOrigin::screen, false},
      {"Chromium", "1.0", true, ExtentsOrigin::screen, false},
      {"gtk", "", false, ExtentsOrigin::screen, false},  // no version: not known to be safe
      {"", "", false, ExtentsOrigin::screen, false},
      {"SomeToolkit", "9", false, ExtentsOrigin::screen, false},
  };
  for (const auto& c : cases) {
    const Toolkit row = toolkit(c.name, c.version);
    EXPECT_EQ(row.allProperties, c.allProperties) << c.name << " " << c.version;
    EXPECT_EQ(row.extentsOrigin, c.origin) << c.name << " " << c.version;
    // The mask holds visible and sensitive only, so the comparison below is true just when the
    // row's shownStates asks for no state beyond these two.
    const uint64_t visibleOnly = stateBit(stateVisible) | stateBit(stateSensitive);
    EXPECT_EQ((visibleOnly & row.shownStates) == row.shownStates, c.shownWithoutShowing) << c.name << " " << c.version;
  }
}

}  // namespace
}  // namespace linuxbackend::atspi
