#pragma once

#include "platform/accessibility.h"
#include "platform/linux/dbus.h"

namespace linuxbackend {

// The accessibility service over AT-SPI2, spoken on the accessibility bus.
class AtspiAccessibility : public platform::Accessibility {
 public:
  platform::Element application(int32_t pid) override;
  std::optional<platform::Value> read(const platform::Element& element, const std::string& attribute) override;
  bool write(const platform::Element& element, const std::string& attribute, const platform::Value& value) override;
  std::vector<std::string> actionNames(const platform::Element& element) override;
  bool perform(const platform::Element& element, const std::string& action) override;
  bool trusted() override;
  bool requestTrust() override;

 private:
  AccessibilityBus bus_;
};

}  // namespace linuxbackend
