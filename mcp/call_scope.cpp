#include "mcp/call_scope.h"

#include <algorithm>

#include "main/commands.h"
#include "platform/accessibility.h"
#include "platform/desktop.h"

namespace mcp {
namespace {

// The end the logic asked for (fail() ends with 1); unwinds the call instead of the process.
struct ScopeEnd {
  int status;
};

// Takes the logic's lines and failure text instead of the process's streams.
class CollectingConsole : public platform::Console {
 public:
  bool writeOutput(std::string_view bytes) override {
    // emit writes one whole line per write
    while (!bytes.empty()) {
      const size_t end = bytes.find('\n');
      const std::string_view line = bytes.substr(0, end);
      if (!line.empty()) lines.push_back(json::parse(line, nullptr, false));
      if (end == std::string_view::npos) break;
      bytes.remove_prefix(end + 1);
    }
    return true;
  }
  void writeError(std::string_view bytes) override { errors.append(bytes); }
  [[noreturn]] void exit(int status) override { throw ScopeEnd{status}; }
  [[noreturn]] void exitAtOnce(int status) override { throw ScopeEnd{status}; }

  std::vector<json> lines;
  std::string errors;
};

// The logic's pauses are cut into short slices, so that a cancelled call unwinds within one slice.
class CancellablePacing : public platform::Pacing {
 public:
  CancellablePacing(platform::Pacing& inner, std::stop_token stop) : inner_(inner), stop_(std::move(stop)) {}

  void sleepMicroseconds(uint64_t microseconds) override {
    constexpr uint64_t slice = 20000;
    do {
      if (stop_.stop_requested()) throw CallCancelled{};
      const uint64_t now = std::min(microseconds, slice);
      inner_.sleepMicroseconds(now);
      microseconds -= now;
    } while (microseconds > 0);
    if (stop_.stop_requested()) throw CallCancelled{};
  }
  double uniform(double low, double high) override { return inner_.uniform(low, high); }

 private:
  platform::Pacing& inner_;
  std::stop_token stop_;
};

std::string failureText(const std::string& errors, int status) {
  std::string line = errors;
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  // Several lines are never written by one failure; keep the last, which is the one that ended it.
  if (const size_t cut = line.rfind('\n'); cut != std::string::npos) line = line.substr(cut + 1);
  if (line.empty()) line = "The command ended with status " + std::to_string(status);
  return line;
}

}  // namespace

struct CallScope::State {
  platform::Platform services;
  CollectingConsole console;
  std::unique_ptr<CancellablePacing> pacing;
};

CallScope::CallScope(platform::Platform services, std::stop_token stop) : state_(std::make_unique<State>()) {
  state_->services = std::move(services);
  state_->pacing = std::make_unique<CancellablePacing>(*state_->services.pacing, std::move(stop));
  platform::Platform installed = state_->services;
  installed.console = &state_->console;
  installed.pacing = state_->pacing.get();
  platform::install(std::move(installed));
}

CallScope::~CallScope() {
  platform::uninstall();
  state_->services = platform::Platform{};
}

void CallScope::run(const std::function<void()>& body) {
  try {
    body();
  } catch (const ScopeEnd& end) {
    if (end.status != 0) throw CommandFailure{failureText(state_->console.errors, end.status)};
  } catch (const platform::ApplicationUnavailable& gone) {
    throw CommandFailure{gone.what()};
  } catch (const platform::DesktopFailure& failure) {
    throw CommandFailure{failure.what()};
  }
}

std::vector<json> CallScope::takeLines() { return std::exchange(state_->console.lines, {}); }

std::vector<json> callCommand(CallScope& scope, const std::vector<std::string>& words) {
  scope.run([&words] { runCommandLine(words); });
  return scope.takeLines();
}

}  // namespace mcp
