#include "platform/theme.h"

#include <algorithm>

namespace remote::platform {

namespace {

Color mix(Color a, Color b, double t) {
    const auto f = static_cast<float>(std::clamp(t, 0.0, 1.0));
    return {a.r + (b.r - a.r) * f, a.g + (b.g - a.g) * f, a.b + (b.b - a.b) * f, a.a + (b.a - a.a) * f};
}

}  // namespace

const Colors& Colors::dark() {
    static const Colors colors{
        .background = Color::rgb8(0x12, 0x14, 0x18),
        .surface = Color::rgb8(0x1b, 0x1e, 0x24),
        .surface_hover = Color::rgb8(0x25, 0x29, 0x31),
        .surface_sunken = Color::rgb8(0x0e, 0x10, 0x13),
        .border = Color::rgb8(0x33, 0x38, 0x42),
        .border_strong = Color::rgb8(0x4a, 0x51, 0x5e),
        .text_primary = Color::rgb8(0xec, 0xee, 0xf2),
        .text_secondary = Color::rgb8(0xb2, 0xb8, 0xc4),
        .text_muted = Color::rgb8(0x95, 0x9c, 0xaa),
        .accent = Color::rgb8(0x5b, 0x8d, 0xef),
        .accent_text = Color::rgb8(0x9c, 0xbd, 0xff),
        .success = Color::rgb8(0x4c, 0xc3, 0x8a),
        .warning = Color::rgb8(0xf0, 0xb4, 0x4c),
        .danger = Color::rgb8(0xef, 0x6b, 0x6b),
        .info = Color::rgb8(0x56, 0xb6, 0xe6),
        .neutral = Color::rgb8(0x7d, 0x84, 0x92),
        .scrim = Color::rgb8(0x00, 0x00, 0x00),
    };
    return colors;
}

Color Colors::lift(Color surface, double amount) const {
    // A full lift moves a fifth of the way towards the primary text colour: enough to read
    // as "raised" without competing with the text drawn on it.
    return mix(surface, text_primary, 0.2 * std::clamp(amount, 0.0, 1.0));
}

Color Colors::hairline_on(Color surface) const {
    return mix(surface, text_primary, relative_luminance(surface) < 0.5 ? 0.16 : 0.22);
}

const TerminalPalette& TerminalPalette::dark() {
    static const TerminalPalette palette{
        .ansi =
            {
                Color::rgb8(0x1d, 0x1f, 0x21),  // black
                Color::rgb8(0xe0, 0x5f, 0x5f),  // red
                Color::rgb8(0x8f, 0xc8, 0x6a),  // green
                Color::rgb8(0xe6, 0xc0, 0x6b),  // yellow
                Color::rgb8(0x6a, 0x9f, 0xe6),  // blue
                Color::rgb8(0xc0, 0x86, 0xd8),  // magenta
                Color::rgb8(0x5f, 0xc4, 0xc4),  // cyan
                Color::rgb8(0xc8, 0xcc, 0xd2),  // white
                Color::rgb8(0x6b, 0x71, 0x7c),  // bright black
                Color::rgb8(0xff, 0x86, 0x86),  // bright red
                Color::rgb8(0xb1, 0xe5, 0x8c),  // bright green
                Color::rgb8(0xff, 0xdc, 0x8a),  // bright yellow
                Color::rgb8(0x8d, 0xbb, 0xff),  // bright blue
                Color::rgb8(0xdd, 0xa8, 0xf2),  // bright magenta
                Color::rgb8(0x86, 0xe3, 0xe3),  // bright cyan
                Color::rgb8(0xf4, 0xf6, 0xf8),  // bright white
            },
        .foreground = Color::rgb8(0xd8, 0xdc, 0xe2),
        .background = Color::rgb8(0x0d, 0x0f, 0x12),
        .cursor = Color::rgb8(0xd8, 0xdc, 0xe2),
    };
    return palette;
}

}  // namespace remote::platform
