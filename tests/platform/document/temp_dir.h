#pragma once
#include "support/support.h"

namespace remote::platform::testing {
using remote::test::TempDir;
}  // namespace remote::platform::testing
