#pragma once
// UTF-8 decoding of texts the server sends.
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace remote::rfb {

// The text with every invalid sequence (each maximal ill-formed subpart) replaced by U+FFFD.
std::string utf8_lossy(std::span<const std::uint8_t> bytes);

// The code points of valid UTF-8, or none.
std::optional<std::u32string> utf8_code_points(std::span<const std::uint8_t> bytes);

// Unicode White_Space.
bool is_unicode_white_space(char32_t c);

}  // namespace remote::rfb
