#include "platform/linux/atspi_accessibility.h"

namespace linuxbackend {
namespace {

class AtspiElement : public platform::ElementHandle {};

}  // namespace

platform::Element AtspiAccessibility::application(int32_t) { return std::make_shared<AtspiElement>(); }

std::optional<platform::Value> AtspiAccessibility::read(const platform::Element&, const std::string&) {
  return std::nullopt;
}

bool AtspiAccessibility::write(const platform::Element&, const std::string&, const platform::Value&) {
  return false;
}

std::vector<std::string> AtspiAccessibility::actionNames(const platform::Element&) { return {}; }

bool AtspiAccessibility::perform(const platform::Element&, const std::string&) { return false; }

bool AtspiAccessibility::trusted() { return bus_.get() != nullptr && bus_.statusEnabled().value_or(false); }

bool AtspiAccessibility::requestTrust() {
  bus_.enableStatus(false);
  return trusted();
}

}  // namespace linuxbackend
