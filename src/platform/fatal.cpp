/*
 * Prints an internal error to stderr and ends the process with abort.
 */
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "platform/app.h"

namespace remote::platform {

void fatal(std::string_view message) {
    // %.*s prints exactly size bytes, since the view need not end in a null.
    std::fprintf(stderr, "remote: internal error: %.*s\n", static_cast<int>(message.size()), message.data());
    std::fflush(stderr);
    std::abort();
}

}  // namespace remote::platform
