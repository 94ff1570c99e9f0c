#pragma once
#include <cstdint>

namespace remote::platform {

// Straight (not premultiplied) RGBA, each channel 0..1.
struct Color {
    float r = 0.0F;
    float g = 0.0F;
    float b = 0.0F;
    float a = 1.0F;

    static constexpr Color rgb8(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
        return {r / 255.0F, g / 255.0F, b / 255.0F, 1.0F};
    }
    // The same colour with its alpha replaced by `alpha`, clamped to 0..1.
    Color with_alpha(double alpha) const;
    std::uint8_t red8() const;
    std::uint8_t green8() const;
    std::uint8_t blue8() const;
    std::uint8_t alpha8() const;
    friend bool operator==(const Color&, const Color&) = default;
};

// Relative luminance and contrast ratio as defined for accessible colour contrast.
double relative_luminance(Color c);
double contrast_ratio(Color a, Color b);
// `top` composited over an opaque `bottom`.
Color blend_over(Color top, Color bottom);

}  // namespace remote::platform
