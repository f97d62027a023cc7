#pragma once

#include <random>

#include "platform/system.h"

namespace linuxbackend {

class PosixConsole : public platform::Console {
 public:
  PosixConsole();
  void writeOutput(std::string_view bytes) override;
  void writeError(std::string_view bytes) override;
  [[noreturn]] void exit(int status) override;
};

class SystemPacing : public platform::Pacing {
 public:
  void sleepMicroseconds(uint64_t microseconds) override;
  double uniform(double low, double high) override;

 private:
  std::mt19937_64 generator_{std::random_device{}()};
};

}  // namespace linuxbackend
