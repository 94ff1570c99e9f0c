#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace remote::platform {

// Whether the bytes are well-formed UTF-8 (no overlong forms, no surrogates, nothing
// above U+10FFFF).
bool is_valid_utf8(std::string_view bytes) noexcept;

// An environment variable read as text. Unset, or set to bytes that are not valid
// UTF-8, both give nothing. The view points into the process environment: copy it
// before the environment can change.
[[nodiscard]] std::optional<std::string_view> environment_text(const char* name) noexcept;

// An environment variable read as a path, whatever its bytes.
[[nodiscard]] std::optional<std::filesystem::path> environment_path(const char* name);

}  // namespace remote::platform
