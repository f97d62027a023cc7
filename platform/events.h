#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// A point in screen coordinates: points, origin at the primary display's top-left corner, y downwards.
struct Point {
  double x = 0;
  double y = 0;
};

// Integer fields of mouse events.
constexpr int clickStateField = 1;
constexpr int windowUnderPointerField = 91;
constexpr int windowThatCanHandleField = 92;

// Modifier flag bits of InputEvent::flags.
constexpr uint64_t commandFlag = 0x100000;
constexpr uint64_t shiftFlag = 0x20000;
constexpr uint64_t optionFlag = 0x80000;
constexpr uint64_t controlFlag = 0x40000;
constexpr uint64_t functionFlag = 0x800000;

// One synthetic input event, built by the logic and handed to Events::post.
struct InputEvent {
  enum class Kind { mouse, key, scroll };
  Kind kind = Kind::mouse;
  int type = 0;                    // mouse: 1/2 left down/up, 3/4 right, 25/26 centre, 6 left dragged
  int button = 0;                  // mouse: 0 left, 1 right, 2 centre
  Point location;                  // mouse and scroll
  uint16_t keyCode = 0;            // key: virtual key code of the US layout; 0 with text
  bool keyDown = false;            // key
  std::u16string text;             // key: the UTF-16 code units the event types instead of its key
  int32_t wheel1 = 0;              // scroll: vertical pixels, positive scrolls up
  int32_t wheel2 = 0;              // scroll: horizontal pixels, positive scrolls left
  uint64_t flags = 0;              // modifier flag mask; replaced whole
  std::map<int, int64_t> fields;   // integer fields: click state, window numbers
};

// Synthetic input posted to one process. Event creation may fail; callers then skip that event.
class Events {
 public:
  virtual ~Events() = default;
  virtual std::optional<InputEvent> mouseEvent(int type, Point at, int button) = 0;
  virtual std::optional<InputEvent> keyEvent(uint16_t code, bool down) = 0;
  // A scroll in pixel units; its location is set by the caller.
  virtual std::optional<InputEvent> scrollEvent(int32_t vertical, int32_t horizontal) = 0;
  // Delivers the event to process `pid` only. Reports nothing; a pid without a process gets nothing.
  virtual void post(int32_t pid, const InputEvent& event) = 0;
  // The characters the next key events will type, one event each (a line break as the Return key): a backend
  // may prepare for all of them at once. Only a hint: events that differ from it are delivered all the same.
  virtual void textAhead(const std::vector<std::u16string>& characters) { (void)characters; }
};

}  // namespace platform
