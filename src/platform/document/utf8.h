#pragma once
// UTF-8 to and from Unicode scalar values, for text objects and the change encoding.
#include <optional>
#include <string>
#include <string_view>

namespace remote::platform::utf8 {

// Decodes strict UTF-8 (no overlongs, surrogates or values above U+10FFFF); nullopt otherwise.
std::optional<std::u32string> decode(std::string_view text);

// Appends the UTF-8 form of a scalar value.
void append(std::string& out, char32_t c);

inline bool is_scalar(char32_t c) { return c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF); }

}  // namespace remote::platform::utf8
