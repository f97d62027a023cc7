#pragma once

#include "platform/platform.h"
#include "tests/support/memory_desktop.h"

// A memory desktop installed as the platform for the life of a test, so logic can be called directly.
struct InstalledDesktop {
  memdesk::MemoryDesktop desktop;
  InstalledDesktop() { platform::install(desktop.services()); }
  ~InstalledDesktop() { platform::uninstall(); }
  InstalledDesktop(const InstalledDesktop&) = delete;
  InstalledDesktop& operator=(const InstalledDesktop&) = delete;
};
