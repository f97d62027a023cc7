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
#include "platform/linux/wayland/keymap.h"

namespace linuxbackend {

// What input needs from the compositor's window side.
class InputTargets {
 public:
  virtual ~InputTargets() = default;
  // Brings the process's window to the front and waits (bounded, about a second) until it holds the
  // keyboard focus. Why it does not, when it does not.
  virtual std::optional<std::string> focusFailure(int32_t pid) = 0;
  // What is at `at` (screen coordinates) instead of one of the process's windows: another window, a panel of
  // the compositor, nothing of the process. Nothing when the process's window is the topmost there.
  virtual std::optional<std::string> coverAt(int32_t pid, platform::Point at) = 0;
  // Called once the compositor has handled all input sent so far: what took input away from the process
  // since the last call or the focusing (the focus moved elsewhere, a binding of the compositor took it).
  // Nothing when nothing did.
  virtual std::optional<std::string> inputTakenAway(int32_t pid) = 0;
  // The extent of the whole output layout in screen coordinates (absolute pointer motion is given in it).
  virtual platform::Rect layout() = 0;
  // Waits, within a bound, until the process has taken in the keys sent to it so far: an application that
  // lags behind fast typing would otherwise get its last keys after the command ended. Never throws.
  virtual void catchUp(int32_t pid) = 0;
  // How many pixels one unit of a smooth axis value (one without wheel clicks) scrolls the process's view under
  // `at` (screen coordinates), across and down, where its toolkit is known to scroll by such values; nothing
  // otherwise, and then the distance goes out as wheel clicks. Never throws.
  virtual std::optional<platform::Point> axisScale(int32_t /*pid*/, platform::Point /*at*/) { return std::nullopt; }
  // The name of the seat whose focus `focus` reads, so that input goes on that seat; nothing when any will do.
  virtual std::optional<std::string> seatName() = 0;
};

// Of the seats the compositor announced (their names in announcement order, empty when not told), the one
// input goes on: the one named `wanted`, else "seat0", else the first.
size_t chooseSeat(const std::vector<std::string>& names, const std::optional<std::string>& wanted);

// Synthetic input on a wlroots compositor's seat through a virtual pointer and a virtual keyboard, for one
// process only: nothing is sent unless that process's window holds the focus and, for pointer events, is
// the topmost under the point. Input that cannot be kept to the process stops the command with a
// platform::DesktopFailure that says how much was sent: the focus cannot be had, a point is covered, the focus
// moves away or a compositor binding takes a key while sending. Keys and buttons pressed here are released, at
// the latest when the object goes away (also when the command is interrupted by an exception).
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
  void textAhead(const std::vector<std::u16string>& characters) override;
  void release();  // everything held up, flushed

 private:
  struct Session;
  bool ready();
  bool pointerReady(int32_t pid);
  bool keyboardReady(int32_t pid);
  void newDeviceTakenIn(int32_t pid);
  void focusOn(int32_t pid);
  void aimAt(int32_t pid, platform::Point at);
  [[noreturn]] void refuse(const std::string& why);
  std::string progress() const;
  void postMouse(int32_t pid, const platform::InputEvent& event);
  void postScroll(int32_t pid, const platform::InputEvent& event);
  void postSmoothScroll(int32_t pid, const platform::InputEvent& event, platform::Point scale);
  void postKey(int32_t pid, const platform::InputEvent& event);
  void typeText(int32_t pid, const std::u16string& text);
  bool uploadKeymap(const TextBindings& bindings);
  bool moveTo(platform::Point at);
  void setModifiers(uint64_t flags);
  void pressKey(KeyCode code, bool down);
  void resetModifiersWhenIdle();

  InputTargets& targets_;
  std::optional<int32_t> typedTo_;  // the process keys went to since the last catch-up
  std::optional<int32_t> focusedOn_;  // the process that holds the focus, by the compositor's latest word
  bool sentSinceCheck_ = false;
  uint64_t charactersSent_ = 0;
  uint64_t eventsSent_ = 0;
  std::optional<uint64_t> charactersAhead_;  // the text's length, when told
  std::vector<Keysym> keysymsAhead_;         // the text keys' keysyms of the text still to come
  size_t aheadDone_ = 0;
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
  // The scale of smooth axis values where the last scroll went (see InputTargets::axisScale), asked once per
  // process and point, and what was sent along each axis so far, in wl_fixed units.
  struct AxisScale {
    int32_t pid = 0;
    platform::Point at;
    std::optional<platform::Point> scale;
  };
  std::optional<AxisScale> axisScale_;
  double axisWanted_[2] = {0, 0};
  int64_t axisSent_[2] = {0, 0};
};

}  // namespace linuxbackend
