/*
 * Reads environment variables through getenv, either as text that must be valid UTF-8 or as a path
 * that takes the bytes unchanged.
 */
#include "platform/environment.h"

#include <cstdint>
#include <cstdlib>

#include "platform/utf8.h"

namespace remote::platform {

bool is_valid_utf8(std::string_view bytes) noexcept {
    return utf8::is_valid(bytes);
}

std::optional<std::string_view> environment_text(const char* name) noexcept {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    std::string_view text(value);
    // A value that is set but not UTF-8 gives the same nullopt as an unset one.
    if (!is_valid_utf8(text)) return std::nullopt;
    return text;
}

std::optional<std::filesystem::path> environment_path(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::filesystem::path(value);
}

}  // namespace remote::platform
