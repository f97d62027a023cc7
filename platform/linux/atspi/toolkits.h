#pragma once

#include <cstdint>
#include <string_view>

#include "platform/linux/atspi/roles.h"

// What each toolkit does differently on the accessibility bus, as one table rather than special cases in the
// code. An application names its toolkit and version on its root (org.a11y.atspi.Application).
namespace linuxbackend::atspi {

// Where the positions an application reports for its objects count from, whatever coordinate type is asked.
enum class ExtentsOrigin {
  screen,  // the screen (the X root; on Wayland, where nothing knows the screen, the window's surface)
  window,  // the top-left corner of the object's top-level window, on every display server
};

struct Toolkit {
  // Properties.GetAll answers an object's properties in one message. Where it is not known to be safe (it
  // crashes Qt 5), each property is asked on its own.
  bool allProperties = false;
  ExtentsOrigin extentsOrigin = ExtentsOrigin::screen;
  // Any of these states means enabled.
  uint64_t enabledStates = stateBit(stateEnabled) | stateBit(stateSensitive);
  // All of these states together mean shown on screen.
  uint64_t shownStates = stateBit(stateShowing) | stateBit(stateVisible);
  // A root pane that reports its place elsewhere than its parent of the same size is drawn where the parent
  // is, and so is everything under it: LibreOffice's own widgets inside its GTK 3 window report themselves as
  // far above where they are drawn as the GTK menu bar is tall.
  bool rootPaneFollowsParent = false;
  // On Wayland, a popup (a menu, a combo box's list) says it lies where its content begins on its parent's
  // surface, and its objects add their place on the popup's own surface, so the popup's shadow counts twice
  // (GTK 3); its window says it is where the popup lies, where the toolkit's other top-level windows say 0,0.
  bool popupShadowTwice = false;
  // On Wayland, a popover's objects are reported at the corner of the widget it points from plus their place
  // on the popover's own surface, and nothing says where that surface lies (GTK 4.8).
  bool popoverAtItsWidget = false;
  // How far a smooth Wayland axis value v (one without wheel clicks) scrolls a view whose page is p pixels
  // long: v × axisPixels pixels, times p^(2/3) where axisTimesPage (GTK 3.24: GDK takes v / 10 as the delta,
  // a scrolled window moves delta × p^(2/3)); GTK 4.8 moves 2.5 pixels a unit whatever the page (measured on
  // sway). 0: not known, and wheel clicks are sent.
  double axisPixels = 0;
  bool axisTimesPage = false;
  // Text.GetText(0, -1) answers nothing (GTK 4.8): the end must be the text's length.
  bool textNeedsLength = false;
};

// The row for a toolkit name (in any case) and version as the application reports them. A toolkit the table
// does not know is read the safest way: one property at a time.
Toolkit toolkit(std::string_view name, std::string_view version);

}  // namespace linuxbackend::atspi
