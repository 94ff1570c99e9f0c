/*
 * Prints prefixed warning and internal-error lines on stderr, sized with %.*s because a
 * string_view need not end in a null; fatal then aborts.
 */
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "platform/log.h"

namespace remote::platform {

void warn(std::string_view line) {
    std::fprintf(stderr, "remote: warning: %.*s\n", static_cast<int>(line.size()), line.data());
    std::fflush(stderr);
}

void fatal(std::string_view message) {
    std::fprintf(stderr, "remote: internal error: %.*s\n", static_cast<int>(message.size()), message.data());
    std::fflush(stderr);
    std::abort();
}

}  // namespace remote::platform
