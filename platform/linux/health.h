#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/health.h"

namespace linuxbackend {

class AccessibilityLoader;
class MovieWritersLoader;

platform::HealthCheck passedCheck(std::string name, std::string usedFor, std::string detail);
platform::HealthCheck failedCheck(std::string name, std::string usedFor, std::string detail, std::string remedy);
// The environment variable's value; empty when it is not set.
std::string environmentValue(const char* name);

// Adds the checks of the display server in use: the display or compositor and what the tools use of it.
using DisplayChecks = std::function<void(std::vector<platform::HealthCheck>&)>;

// What the Linux backend needs, checked part by part: the display server (its own checks), the accessibility
// module and its buses, the movie module.
class LinuxHealth : public platform::Health {
 public:
  LinuxHealth(DisplayChecks displayChecks, AccessibilityLoader& accessibility, MovieWritersLoader& movies)
      : displayChecks_(std::move(displayChecks)), accessibility_(accessibility), movies_(movies) {}

  std::vector<platform::HealthCheck> checks() override;

 private:
  DisplayChecks displayChecks_;
  AccessibilityLoader& accessibility_;
  MovieWritersLoader& movies_;
};

}  // namespace linuxbackend
