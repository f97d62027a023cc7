#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace platform {

// One element of another application's accessibility tree. Opaque to the logic; each backend derives its
// own handle from it. Handles are shared: a copy names the same element.
class ElementHandle {
 public:
  virtual ~ElementHandle() = default;
};
using Element = std::shared_ptr<const ElementHandle>;
using ElementList = std::vector<Element>;

// A wrapped geometry value: a point (x, y) or a size (width, height), in points.
struct Geometry {
  enum class Kind { point = 1, size = 2 };
  Kind kind = Kind::point;
  double first = 0;
  double second = 0;
};

// A value of a kind the element model does not read: attributed text, a list of non-elements, and so on.
struct OtherValue {};

// What an attribute holds. Numbers are doubles; booleans stay booleans.
using Value = std::variant<std::string, double, bool, Element, ElementList, Geometry, OtherValue>;

// The application stopped answering (a call timed out) or quit in the middle of a command. Backends throw
// it from any call below; the command layer turns it into a failure with what() as the message.
struct ApplicationUnavailable : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The accessibility service. Attribute and action names are the AX names ("AXRole", "AXPress"); positions
// and sizes are in points, origin at the primary display's top-left corner, y downwards.
class Accessibility {
 public:
  virtual ~Accessibility() = default;

  // The root element of process `pid`. Never null and not checked: for a pid without an application every
  // read gives nothing.
  virtual Element application(int32_t pid) = 0;

  // One attribute of an element. Nothing when the read fails, the value is null or the element is gone.
  virtual std::optional<Value> read(const Element& element, const std::string& attribute) = 0;

  // Writes one attribute. True when the application accepted the write.
  virtual bool write(const Element& element, const std::string& attribute, const Value& value) = 0;

  // The element's action names in the application's order; empty when they cannot be read.
  virtual std::vector<std::string> actionNames(const Element& element) = 0;

  // Performs a named action. True when the application performed it.
  virtual bool perform(const Element& element, const std::string& action) = 0;

  // True when the application of `pid` carries out an action while it is still taking the request in (an
  // action that opens a modal dialog leaves it unable to answer until the dialog closes, and a key event sent
  // to it meanwhile, while some client listens to its events, hangs it for good) and its menu items can be
  // pressed with the pointer instead.
  virtual bool actionsHoldApplication(int32_t /*pid*/) { return false; }

  // A text naming the element's object, the same in every platform this process installs, so that a later
  // command can reach the object again while it lives; nothing when the object cannot be named.
  virtual std::optional<std::string> address(const Element& element) = 0;

  // The element whose object address() named. Never null and not checked: when the object is gone every
  // read gives nothing.
  virtual Element elementAt(const std::string& address) = 0;

  // Whether this process may use the accessibility service. Shows no prompt.
  virtual bool trusted() = 0;

  // Asks for the accessibility permission (the system may prompt), then answers like trusted().
  virtual bool requestTrust() = 0;

  // Why the application of process `pid` shows no window to read, when the platform can tell (a toolkit that
  // reads the accessibility switch only when it starts); nothing otherwise.
  virtual std::optional<std::string> unreadableReason(int32_t /*pid*/) { return std::nullopt; }
};

}  // namespace platform
