#pragma once
// One character cell of the terminal and its colours.
#include <cstdint>

namespace remote::vt {

// The palette's default colour, one of its 256 indexed colours (0..7 normal, 8..15 bright,
// 16..231 a 6 x 6 x 6 cube, 232..255 greys), or a direct RGB colour.
struct TerminalColor {
    enum class Kind : std::uint8_t { Default, Indexed, Rgb };
    Kind kind = Kind::Default;
    std::uint8_t index = 0;  // when kind == Indexed; the red component when kind == Rgb
    std::uint8_t green = 0;  // when kind == Rgb
    std::uint8_t blue = 0;   // when kind == Rgb

    static constexpr TerminalColor default_color() { return {}; }
    static constexpr TerminalColor indexed(std::uint8_t n) { return {Kind::Indexed, n}; }
    static constexpr TerminalColor rgb(std::uint8_t r, std::uint8_t g, std::uint8_t b) { return {Kind::Rgb, r, g, b}; }
    std::uint8_t red() const { return index; }
    friend bool operator==(const TerminalColor&, const TerminalColor&) = default;
};

// Renditions other than bold, as bits of TerminalCell::attributes.
namespace attr {
inline constexpr std::uint8_t kDim = 1 << 0;
inline constexpr std::uint8_t kItalic = 1 << 1;
inline constexpr std::uint8_t kUnderline = 1 << 2;
inline constexpr std::uint8_t kBlink = 1 << 3;
inline constexpr std::uint8_t kInverse = 1 << 4;
inline constexpr std::uint8_t kHidden = 1 << 5;
inline constexpr std::uint8_t kStrike = 1 << 6;
}  // namespace attr

// A blank cell holds a space in the default colours with no rendition. A wide character
// takes two cells: the first holds it with width 2, the second is its continuation (width
// 0, character space). A combining mark that follows a character is kept with it.
struct TerminalCell {
    TerminalColor foreground;
    bool bold = false;
    char32_t character = U' ';
    TerminalColor background;
    std::uint8_t attributes = 0;
    std::uint8_t width = 1;
    char32_t combining = 0;  // the first combining mark drawn over `character`, or 0
    friend bool operator==(const TerminalCell&, const TerminalCell&) = default;
};

}  // namespace remote::vt
