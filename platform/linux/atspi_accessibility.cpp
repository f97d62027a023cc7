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

bool AtspiAccessibility::trusted() {
  // The status is one call on the session bus; only when it is on is the accessibility bus worth reaching.
  return bus_.statusEnabled().value_or(false) && bus_.get() != nullptr;
}

bool AtspiAccessibility::requestTrust() {
  bus_.enableStatus(false);
  return trusted();
}

}  // namespace linuxbackend
