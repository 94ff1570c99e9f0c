#pragma once
#include <string>

namespace remote::platform {

// The operating system's text for an error number ("No such file or directory"): the one
// way any module turns errno into words.
std::string os_error_text(int error);

}  // namespace remote::platform
