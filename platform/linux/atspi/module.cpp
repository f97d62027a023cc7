#include "platform/linux/atspi/module.h"

#include <memory>

#include "platform/linux/atspi/accessibility.h"

namespace linuxbackend {
namespace {

// Keeps exceptions inside the module: the executable and the module each carry their own C++ runtime.
class ContainedAccessibility : public AccessibilityModule {
 public:
  ContainedAccessibility(std::unique_ptr<AtspiAccessibility> inner, std::string* failure)
      : inner_(std::move(inner)), failure_(failure) {}

  platform::Element application(int32_t pid) override {
    return contain([&] { return inner_->application(pid); }, platform::Element{});
  }
  std::optional<platform::Value> read(const platform::Element& element, const std::string& attribute) override {
    return contain([&] { return inner_->read(element, attribute); }, std::optional<platform::Value>{});
  }
  bool write(const platform::Element& element, const std::string& attribute, const platform::Value& value) override {
    return contain([&] { return inner_->write(element, attribute, value); }, false);
  }
  std::vector<std::string> actionNames(const platform::Element& element) override {
    return contain([&] { return inner_->actionNames(element); }, std::vector<std::string>{});
  }
  bool perform(const platform::Element& element, const std::string& action) override {
    return contain([&] { return inner_->perform(element, action); }, false);
  }
  std::optional<std::string> address(const platform::Element& element) override {
    return contain([&] { return inner_->address(element); }, std::optional<std::string>{});
  }
  platform::Element elementAt(const std::string& address) override {
    return contain([&] { return inner_->elementAt(address); }, platform::Element{});
  }
  bool trusted() override {
    return contain([&] { return inner_->trusted(); }, false);
  }
  bool requestTrust() override {
    return contain([&] { return inner_->requestTrust(); }, false);
  }
  void forgetAnswers() override { inner_->forgetAnswers(); }
  void watchEvents(int32_t pid) override {
    contain([&] { return (inner_->watchEvents(pid), true); }, false);
  }
  std::optional<std::chrono::steady_clock::time_point> lastEvent() override {
    return contain([&] { return inner_->lastEvent(); }, std::optional<std::chrono::steady_clock::time_point>{});
  }
  void unwatchEvents() override { inner_->unwatchEvents(); }
  bool seesFocus() override { return inner_->seesFocus(); }
  std::optional<std::string> lastFocused() override {
    return contain([&] { return inner_->lastFocused(); }, std::optional<std::string>{});
  }
  std::optional<platform::Point> axisScale(int32_t pid, platform::Point at) override {
    return contain([&] { return inner_->axisScale(pid, at); }, std::optional<platform::Point>{});
  }
  AccessibilityReach reach() override {
    return contain(
        [&] {
          AccessibilityReach reach;
          reach.enabled = inner_->bus().statusEnabled();
          reach.sessionBus = inner_->bus().session() != nullptr;
          reach.accessibilityBus = inner_->bus().get() != nullptr;
          return reach;
        },
        AccessibilityReach{});
  }

 private:
  template <typename Call, typename Result>
  Result contain(Call call, Result fallback) {
    try {
      return call();
    } catch (const platform::ApplicationUnavailable& unavailable) {
      *failure_ = unavailable.what();
    } catch (const std::exception& unexpected) {
      *failure_ = unexpected.what();
    }
    return fallback;
  }

  std::unique_ptr<AtspiAccessibility> inner_;
  std::string* failure_;
};

}  // namespace
}  // namespace linuxbackend

extern "C" __attribute__((visibility("default"))) linuxbackend::AccessibilityModule* zelkOpenAccessibility(
    linuxbackend::WindowGeometry* windows, platform::Workspace* workspace, std::string* failure) {
  return new linuxbackend::ContainedAccessibility(
      std::make_unique<linuxbackend::AtspiAccessibility>(*windows, *workspace), failure);
}
