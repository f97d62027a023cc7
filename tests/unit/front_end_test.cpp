#include <gtest/gtest.h>

#include "tests/support/memory_desktop.h"

using memdesk::MemoryDesktop;
using memdesk::run;

TEST(FrontEnd, PermissionsAnswersBothChecks) {
  MemoryDesktop desktop;
  desktop.captureAllowed = false;
  const auto result = run(desktop, {"permissions", "--pid", "3"});
  EXPECT_EQ(result.status, 0);
  ASSERT_EQ(result.lines.size(), 1u);
  EXPECT_EQ(result.lines[0], R"({"accessibility":true,"screenRecording":false})");
}
