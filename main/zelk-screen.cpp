#include <string>
#include <vector>

#include "main/commands.h"
#include "platform/linux/backend.h"
#include "platform/linux/system.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
  linuxbackend::openMissingStandardStreams();
  platform::install(linuxbackend::makePlatform());
  const std::vector<std::string> words(argv + (argc > 0 ? 1 : 0), argv + argc);
  const int status = runCommandLine(words);
  platform::uninstall();  // releases whatever the backend still holds before the process ends
  return status;
}
