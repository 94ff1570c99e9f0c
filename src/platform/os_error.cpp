#include "platform/os_error.h"

#include <cstring>

namespace remote::platform {

std::string os_error_text(int error) {
    // strerror_r as the GNU library declares it: it returns the text, which may or may not
    // be in `buffer`, and is safe to call from several threads at once.
    char buffer[256];
    return std::string(::strerror_r(error, buffer, sizeof buffer));
}

}  // namespace remote::platform
