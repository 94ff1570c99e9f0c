#pragma once
// UTF-8 to and from Unicode scalar values: one implementation for everything that reads or
// writes text.
#include <optional>
#include <string>
#include <string_view>

namespace remote::platform::utf8 {

inline bool is_scalar(char32_t c) {
    return c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF);
}

// Decodes one scalar value at `pos` and advances past it. An invalid or truncated sequence
// (overlong, surrogate, above U+10FFFF) yields U+FFFD and advances by one byte; `valid`,
// when given, says which happened.
char32_t next(std::string_view text, std::size_t& pos, bool* valid = nullptr);

// Whether the whole text is strict UTF-8.
bool is_valid(std::string_view text);

// Decodes strict UTF-8; nullopt when any byte is not part of a valid sequence.
[[nodiscard]] std::optional<std::u32string> decode(std::string_view text);

// Appends the UTF-8 form of a scalar value.
void append(std::string& out, char32_t c);

// Decodes text from outside the program, replacing each maximal ill-formed subpart (the
// longest prefix of a sequence that could still have become valid, at least one byte)
// with one U+FFFD, so a truncated character costs one replacement, not one per byte.
std::string lossy(std::string_view bytes);

// The Unicode White_Space property.
bool is_white_space(char32_t c);

}  // namespace remote::platform::utf8
