#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/desktop.h"
#include "platform/events.h"
#include "platform/linux/input_events.h"
#include "platform/linux/wayland_keymap.h"

namespace linuxbackend {

// What input needs from the compositor's window side.
class InputTargets {
 public:
  virtual ~InputTargets() = default;
  // Brings the process's window to the front and waits (bounded, about a second) until it holds the
  // keyboard focus. False when it does not.
  virtual bool focus(int32_t pid) = 0;
  // Whether the topmost window at `at` (screen coordinates) belongs to the process.
  virtual bool topmostAt(int32_t pid, platform::Point at) = 0;
  // The extent of the whole output layout in screen coordinates (absolute pointer motion is given in it).
  virtual platform::Rect layout() = 0;
  // Waits, within a bound, until the process has taken in the keys sent to it so far: an application that
  // lags behind fast typing would otherwise get its last keys after the command ended. Never throws.
  virtual void catchUp(int32_t pid) = 0;
  // The name of the seat whose focus `focus` reads, so that input goes on that seat; nothing when any will do.
  virtual std::optional<std::string> seatName() = 0;
};

// Of the seats the compositor announced (their names in announcement order, empty when not told), the one
// input goes on: the one named `wanted`, else "seat0", else the first.
size_t chooseSeat(const std::vector<std::string>& names, const std::optional<std::string>& wanted);

// Synthetic input on a wlroots compositor's seat through a virtual pointer and a virtual keyboard, for one
// process only: nothing is sent unless that process's window holds the focus and, for pointer events, is
// the topmost under the point. Keys and buttons pressed here are released, at the latest when the object
// goes away (also when the command is interrupted by an exception).
class WaylandInput : public platform::Events {
 public:
  explicit WaylandInput(InputTargets& targets);  // connects lazily, on the first event
  ~WaylandInput() override;
  WaylandInput(const WaylandInput&) = delete;
  WaylandInput& operator=(const WaylandInput&) = delete;

  std::optional<platform::InputEvent> mouseEvent(int type, platform::Point at, int button) override;
  std::optional<platform::InputEvent> keyEvent(uint16_t code, bool down) override;
  std::optional<platform::InputEvent> scrollEvent(int32_t vertical, int32_t horizontal) override;
  void post(int32_t pid, const platform::InputEvent& event) override;
  void release();  // everything held up, flushed

 private:
  struct Session;
  bool ready();
  bool pointerReady();
  bool keyboardReady();
  bool aimAt(int32_t pid, platform::Point at);
  void postMouse(int32_t pid, const platform::InputEvent& event);
  void postScroll(int32_t pid, const platform::InputEvent& event);
  void postKey(int32_t pid, const platform::InputEvent& event);
  void typeText(const std::u16string& text);
  bool uploadKeymap(const TextBindings& bindings);
  bool moveTo(platform::Point at);
  void setModifiers(uint64_t flags);
  void pressKey(KeyCode code, bool down);
  void resetModifiersWhenIdle();

  InputTargets& targets_;
  std::optional<int32_t> typedTo_;  // the process keys went to since the last catch-up
  std::unique_ptr<Session> session_;
  bool connectTried_ = false;
  bool deferredInterrupts_ = false;
  TextKeymap textKeymap_;
  std::optional<uint32_t> modifiers_;  // the mask last sent; nothing before any
  std::optional<platform::Rect> layout_;
  std::set<KeyCode> heldKeys_;
  std::set<uint32_t> heldButtons_;
  std::map<uint16_t, KeyCode> pressedVirtualKeys_;
  // A wheel click scrolls GTK 3 on Wayland about 100 pixels (a view 350 pixels high).
  WheelClicks wheelClicks_{100};
};

}  // namespace linuxbackend
