#pragma once
// The ssh tests use the shared fixtures under their old names.
#include "support/support.h"

namespace remote::ssh::test {
using namespace remote::test;
}  // namespace remote::ssh::test
