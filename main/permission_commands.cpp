#include "main/commands.h"
#include "cli/output.h"
#include "platform/platform.h"

void permissionsCommand() {
  const bool screen = platform::capturePermission().allowed();
  const bool accessibility = platform::accessibility().trusted();
  emit({{"accessibility", accessibility}, {"screenRecording", screen}});
}

void requestCommand() {
  const bool screen = platform::capturePermission().request();
  const bool accessibility = platform::accessibility().requestTrust();
  emit({{"accessibility", accessibility}, {"screenRecording", screen}});
}
