#include <pthread.h>

#include <csignal>
#include <string>
#include <string_view>
#include <vector>

#include "main/commands.h"
#include "platform/linux/backend.h"
#include "platform/linux/system.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "record") {
    // A recording's stop signals are held from the first instruction on, until its handlers take them: a
    // stop that comes early is honoured, never the default end.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stopSignals, signal);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  }
  linuxbackend::openMissingStandardStreams();
  const std::vector<std::string> words(argv + (argc > 0 ? 1 : 0), argv + argc);
  // A usage error needs the console alone: it builds none of the backend.
  platform::install(!words.empty() && isCommandWord(words.front()) ? linuxbackend::makePlatform()
                                                                   : linuxbackend::makeConsolePlatform());
  const int status = runCommandLine(words);
  platform::uninstall();  // releases whatever the backend still holds before the process ends
  return status;
}
