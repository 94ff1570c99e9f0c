#pragma once
// The program's two ways to speak on stderr outside the user interface: a warning it
// survives, and an internal error that stops it. One prefix, one place.
#include <string_view>

namespace remote::platform {

// Prints "remote: warning: <line>" on stderr.
void warn(std::string_view line);

// Stops the program with a fixed internal-error message.
[[noreturn]] void fatal(std::string_view message);

}  // namespace remote::platform
