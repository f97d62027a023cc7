#pragma once

#include "cli/output.h"

// The ordinary running applications (activation policy 0) as application records, in the workspace's
// order: "name", "bundleId", "pid", "active", "hidden".
json apps();
