/*
 * Converts colours between float channels and bytes, computes relative luminance and contrast
 * ratio from linearised sRGB channels, and composites a translucent colour over an opaque one.
 */
#include "platform/color.h"

#include <algorithm>
#include <cmath>

namespace remote::platform {

namespace {

std::uint8_t to8(float v) {
    // Clamps to 0..1 before scaling and rounds to nearest, so 0.5 gives 128 and values outside the
    // range give 0 or 255.
    return static_cast<std::uint8_t>(std::lround(std::clamp(v, 0.0F, 1.0F) * 255.0F));
}

double linear(double channel) {
    // Undoes the sRGB transfer curve: the straight segment at or below 0.04045, the power curve
    // above it.
    return channel <= 0.04045 ? channel / 12.92 : std::pow((channel + 0.055) / 1.055, 2.4);
}

}  // namespace

Color Color::with_alpha(double alpha) const {
    return {r, g, b, static_cast<float>(std::clamp(alpha, 0.0, 1.0))};
}

std::uint8_t Color::red8() const {
    return to8(r);
}
std::uint8_t Color::green8() const {
    return to8(g);
}
std::uint8_t Color::blue8() const {
    return to8(b);
}
std::uint8_t Color::alpha8() const {
    return to8(a);
}

double relative_luminance(Color c) {
    return 0.2126 * linear(c.r) + 0.7152 * linear(c.g) + 0.0722 * linear(c.b);
}

// The brighter colour goes on top, so the ratio runs from 1 for equal colours to 21 for white
// against black: (1 + 0.05) / (0 + 0.05).
double contrast_ratio(Color a, Color b) {
    double la = relative_luminance(a);
    double lb = relative_luminance(b);
    if (la < lb) std::swap(la, lb);
    return (la + 0.05) / (lb + 0.05);
}

Color blend_over(Color top, Color bottom) {
    const float a = std::clamp(top.a, 0.0F, 1.0F);
    // The result is opaque. For example, red at alpha 0.25 over black gives r = 0.25 while g and b
    // stay 0.
    return {top.r * a + bottom.r * (1.0F - a), top.g * a + bottom.g * (1.0F - a), top.b * a + bottom.b * (1.0F - a),
            1.0F};
}

}  // namespace remote::platform
