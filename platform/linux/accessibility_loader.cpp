#include "platform/linux/accessibility_loader.h"

#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include "platform/linux/atspi_module.h"

namespace linuxbackend {
namespace {

std::string besideExecutable(const char* name) {
  char path[PATH_MAX];
  const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  if (length <= 0) return name;
  std::string folder(path, static_cast<size_t>(length));
  folder.erase(folder.rfind('/') + 1);
  return folder + name;
}

}  // namespace

AccessibilityLoader::~AccessibilityLoader() {
  service_.reset();  // the module's code must still be mapped while its object is destroyed
  if (handle_ != nullptr) dlclose(handle_);
}

platform::Accessibility* AccessibilityLoader::module() {
  if (!tried_) {
    tried_ = true;
    handle_ = dlopen(besideExecutable(accessibilityModuleName).c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ != nullptr) {
      if (auto open = reinterpret_cast<OpenAccessibility>(dlsym(handle_, openAccessibilitySymbol)))
        service_.reset(open(&x11_, &workspace_, &failure_));
    }
  }
  return service_.get();
}

void AccessibilityLoader::raiseFailure() {
  if (failure_.empty()) return;
  const std::string message = std::move(failure_);
  failure_.clear();
  throw platform::ApplicationUnavailable(message);
}

platform::Element AccessibilityLoader::application(int32_t pid) {
  platform::Accessibility* service = module();
  if (service == nullptr) return std::make_shared<platform::ElementHandle>();
  auto element = service->application(pid);
  raiseFailure();
  return element;
}

std::optional<platform::Value> AccessibilityLoader::read(const platform::Element& element, const std::string& attribute) {
  platform::Accessibility* service = module();
  if (service == nullptr) return std::nullopt;
  auto value = service->read(element, attribute);
  raiseFailure();
  return value;
}

bool AccessibilityLoader::write(const platform::Element& element, const std::string& attribute,
                                const platform::Value& value) {
  platform::Accessibility* service = module();
  if (service == nullptr) return false;
  const bool written = service->write(element, attribute, value);
  raiseFailure();
  return written;
}

std::vector<std::string> AccessibilityLoader::actionNames(const platform::Element& element) {
  platform::Accessibility* service = module();
  if (service == nullptr) return {};
  auto names = service->actionNames(element);
  raiseFailure();
  return names;
}

bool AccessibilityLoader::perform(const platform::Element& element, const std::string& action) {
  platform::Accessibility* service = module();
  if (service == nullptr) return false;
  const bool performed = service->perform(element, action);
  raiseFailure();
  return performed;
}

bool AccessibilityLoader::trusted() {
  platform::Accessibility* service = module();
  if (service == nullptr) return false;
  const bool answer = service->trusted();
  raiseFailure();
  return answer;
}

bool AccessibilityLoader::requestTrust() {
  platform::Accessibility* service = module();
  if (service == nullptr) return false;
  const bool answer = service->requestTrust();
  raiseFailure();
  return answer;
}

}  // namespace linuxbackend
