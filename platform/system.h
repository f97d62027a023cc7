#pragma once

#include <cstdint>
#include <string_view>

namespace platform {

// The process's standard output and error, and its end.
class Console {
 public:
  virtual ~Console() = default;
  // Writes all bytes to standard output, unbuffered. False when they could not all be written, and from then
  // on without trying: a reader that went away is quiet, any other cause is said once on standard error.
  virtual bool writeOutput(std::string_view bytes) = 0;
  // Writes all bytes to standard error in one write.
  virtual void writeError(std::string_view bytes) = 0;
  // Ends the process with `status`; off the main thread as exitAtOnce, since destructors would race it.
  [[noreturn]] virtual void exit(int status) = 0;
  // Ends the process with `status` at once, running no destructors or exit handlers, so it is safe while
  // other threads still run. Everything written above is already out.
  [[noreturn]] virtual void exitAtOnce(int status) = 0;
};

// Pauses and randomness, so that tests can record pauses instead of sleeping.
class Pacing {
 public:
  virtual ~Pacing() = default;
  virtual void sleepMicroseconds(uint64_t microseconds) = 0;
  // A number drawn uniformly from the closed range [low, high].
  virtual double uniform(double low, double high) = 0;
};

class CapturePermission {
 public:
  virtual ~CapturePermission() = default;
  // Whether this process may capture the screen. Shows no prompt.
  virtual bool allowed() = 0;
  // Asks for the permission (the system may prompt), then answers like allowed().
  virtual bool request() = 0;
};

}  // namespace platform
