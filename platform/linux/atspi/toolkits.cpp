#include "platform/linux/atspi/toolkits.h"

namespace linuxbackend::atspi {
namespace {

// The leading number of a version text ("4.8.3" -> 4); 0 when there is none.
int majorVersion(std::string_view version) {
  int major = 0;
  for (char c : version) {
    if (c < '0' || c > '9') break;
    major = major * 10 + (c - '0');
    if (major > 1000) break;
  }
  return major;
}

bool sameName(std::string_view name, std::string_view wanted) {
  if (name.size() != wanted.size()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i] >= 'A' && name[i] <= 'Z' ? static_cast<char>(name[i] - 'A' + 'a') : name[i];
    if (c != wanted[i]) return false;
  }
  return true;
}

}  // namespace

Toolkit toolkit(std::string_view name, std::string_view version) {
  Toolkit row;
  const int major = majorVersion(version);
  // GTK 3, whose GetAll the ATK bridge serves; LibreOffice's GTK 3 windows say they are GTK 3 too.
  if (sameName(name, "gtk") && major == 3) {
    row.allProperties = true;
    row.rootPaneFollowsParent = true;
    row.popupShadowTwice = true;
    row.axisPixels = 0.1;
    row.axisTimesPage = true;
    return row;
  }
  // GTK 4 counts positions from its window's top-left corner whatever is asked, and 4.8 leaves SHOWING off
  // below the window.
  if (sameName(name, "gtk") && major >= 4) {
    row.allProperties = true;
    row.extentsOrigin = ExtentsOrigin::window;
    row.shownStates = stateBit(stateVisible);
    row.textNeedsLength = true;
    row.axisPixels = 2.5;
    row.popoverAtItsWidget = true;
    return row;
  }
  // Browsers speak through the ATK bridge too.
  if (sameName(name, "gecko") || sameName(name, "chromium")) {
    row.allProperties = true;
    return row;
  }
  // Everything else, Qt among them: Qt 5 crashes on Properties.GetAll.
  return row;
}

}  // namespace linuxbackend::atspi
