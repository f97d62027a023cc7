#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "platform/events.h"
#include "platform/linux/atspi/loader.h"
#include "platform/linux/input_events.h"

namespace linuxbackend {

class GnomeDesktop;
class GnomeShell;

// Synthetic input on GNOME for one process only, through mutter's remote desktop (a virtual keyboard and pointer
// on the shell's seat) and, for text the US keys do not type, our extension's input method, which commits it
// exactly. Nothing is sent unless the process's window holds the focus and, for pointer events, is the topmost
// under the point, outside the shell's panels. When input cannot be kept to the process the command stops with
// a platform::DesktopFailure that says how much was sent. Keys and buttons pressed here are released, at the
// latest when the object goes away.
class GnomeInput : public platform::Events {
 public:
  GnomeInput(GnomeShell& shell, GnomeDesktop& desktop, AccessibilityLoader& accessibility)
      : shell_(shell), desktop_(desktop), accessibility_(accessibility) {}
  ~GnomeInput() override;
  GnomeInput(const GnomeInput&) = delete;
  GnomeInput& operator=(const GnomeInput&) = delete;

  std::optional<platform::InputEvent> mouseEvent(int type, platform::Point at, int button) override;
  std::optional<platform::InputEvent> keyEvent(uint16_t code, bool down) override;
  std::optional<platform::InputEvent> scrollEvent(int32_t vertical, int32_t horizontal) override;
  void post(int32_t pid, const platform::InputEvent& event) override;
  void textAhead(const std::vector<std::u16string>& characters) override;
  void release();

 private:
  [[noreturn]] void refuse(const std::string& why);
  std::string progress() const;
  void focusOn(int32_t pid);
  void aimAt(int32_t pid, platform::Point at);
  // Makes the virtual keyboard (and, given where it goes, the pointer) and waits until the application took
  // them in.
  void devicesReady(int32_t pid, std::optional<platform::Point> pointerAt);
  void catchUp(int32_t pid);
  void checkFocusKept(int32_t pid);
  void key(uint32_t code, bool down);
  void keysym(uint32_t symbol, bool down);
  void button(int32_t code, bool down);
  void move(platform::Point at);
  void setModifiers(uint64_t flags);
  void postMouse(int32_t pid, const platform::InputEvent& event);
  void postScroll(int32_t pid, const platform::InputEvent& event);
  void postKey(int32_t pid, const platform::InputEvent& event);

  GnomeShell& shell_;
  GnomeDesktop& desktop_;
  AccessibilityLoader& accessibility_;
  std::optional<int32_t> focusedOn_;
  bool keyboardReady_ = false;
  bool pointerReady_ = false;
  bool keysSinceCatchUp_ = false;
  bool deferredInterrupts_ = false;
  uint64_t eventsSent_ = 0;
  uint64_t charactersSent_ = 0;
  std::optional<uint64_t> charactersAhead_;
  uint64_t modifiers_ = 0;
  std::set<uint32_t> heldKeys_;
  std::set<uint32_t> heldKeysyms_;
  std::set<int32_t> heldButtons_;
  // A wheel click of mutter's virtual pointer scrolls GTK 3 about 50 pixels (a view 350 pixels high).
  WheelClicks wheelClicks_{50};
};

}  // namespace linuxbackend
