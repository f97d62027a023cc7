#pragma once

#include <string>
#include <vector>

namespace platform {

// One thing the tools rely on, as this desktop has it.
struct HealthCheck {
  std::string name;     // what was checked: "display", "XTEST", "accessibility bus", ...
  bool ok = false;
  std::string usedFor;  // what stops working without it
  std::string detail;   // what was found, one line
  std::string remedy;   // what to do about it, one line; empty when ok
};

class Health {
 public:
  virtual ~Health() = default;
  // Checks the desktop's parts in a fixed order and changes nothing. Never fails: a part that cannot be
  // reached is a check that is not ok. Every wait is bounded.
  virtual std::vector<HealthCheck> checks() = 0;
};

}  // namespace platform
