#include <fcntl.h>
#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <iostream>
#include <string>
#include <string_view>

#include "mcp/recordings.h"
#include "mcp/server.h"
#include "mcp/services.h"
#include "mcp/tool_table.h"
#include "platform/linux/backend.h"
#include "platform/linux/system.h"

namespace {

constexpr const char* usageLine = "Usage: zelk-screen-mcp [--read-only] [--allow-app BUNDLE-ID|PID]...";

[[noreturn]] void refuse(const std::string& line) {
  std::cerr << line << '\n';
  std::exit(1);
}

// The record command runs from the command-line executable installed beside this one.
std::string commandLinePath() {
  std::error_code error;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (!error) {
    const auto beside = self.parent_path() / "zelk-screen";
    if (::access(beside.c_str(), X_OK) == 0) return beside.string();
  }
  return "zelk-screen";
}

}  // namespace

int main(int argc, char** argv) {
  // SIGINT, SIGTERM and SIGHUP end the server the way the end of its input does: held from the start in every
  // thread, they are read from a descriptor, so that a call in flight is cancelled and releases what it holds
  // (pressed buttons and modifiers, a changed keymap) before the process ends.
  sigset_t endSignals;
  sigemptyset(&endSignals);
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&endSignals, signal);
  pthread_sigmask(SIG_BLOCK, &endSignals, nullptr);
  mcp::ServerOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view word = argv[i];
    if (word == "--read-only") {
      options.readOnly = true;
    } else if (word == "--allow-app") {
      if (i + 1 >= argc || std::string_view(argv[i + 1]).empty()) refuse("--allow-app needs a bundle id or a pid");
      options.allowedApps.push_back(argv[++i]);
    } else if (word == "--help" || word == "-h") {
      std::cout << usageLine << '\n'
                << "Serves zelk-screen's tools to AI agents over the Model Context Protocol on standard input "
                   "and output. See zelk-screen-mcp(1).\n";
      return 0;
    } else if (word == "--version") {
      std::cout << "zelk-screen-mcp " << ZELK_VERSION << '\n';
      return 0;
    } else {
      refuse(std::string("Unknown option ") + std::string(word) + "; " + usageLine);
    }
  }
  std::signal(SIGPIPE, SIG_IGN);  // a client that went away shows as a failed write, never a signal
  linuxbackend::openMissingStandardStreams();
  options.commandLine = commandLinePath();

  mcp::Services services{linuxbackend::makePlatform, options, nullptr};
  // Standard output carries protocol messages only: the server writes them to a descriptor of its own, and
  // whatever a library prints to standard output goes to standard error instead.
  const int protocol = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (protocol < 0 || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) refuse("Cannot set up standard output");
  const int signals = ::signalfd(-1, &endSignals, SFD_NONBLOCK | SFD_CLOEXEC);
  if (signals < 0) refuse("Cannot watch for signals");
  {
    mcp::Recordings recordings(options.commandLine);
    mcp::Server server(mcp::toolTable(services, recordings),
                       {"zelk-screen", ZELK_VERSION, mcp::serverInstructions(options)});
    server.run(STDIN_FILENO, protocol, signals);
  }  // every recording still running is finished before the process ends
  signalfd_siginfo received{};
  if (::read(signals, &received, sizeof received) == sizeof received) {
    // Ended by a signal, the process says so to its parent: the signal is raised again, now with its default.
    const int signal = static_cast<int>(received.ssi_signo);
    std::signal(signal, SIG_DFL);
    ::raise(signal);
    pthread_sigmask(SIG_UNBLOCK, &endSignals, nullptr);
    std::_Exit(128 + signal);
  }
  return 0;
}
