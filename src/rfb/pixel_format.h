#pragma once
// The RFB pixel format and the conversion of wire pixels into display bytes.
#include <array>
#include <cstdint>
#include <span>

namespace remote::rfb {

struct PixelFormat {
    std::uint8_t bits_per_pixel = 0;
    std::uint8_t depth = 0;
    bool big_endian = false;
    bool true_colour = false;
    std::uint16_t red_max = 0;
    std::uint16_t green_max = 0;
    std::uint16_t blue_max = 0;
    std::uint8_t red_shift = 0;
    std::uint8_t green_shift = 0;
    std::uint8_t blue_shift = 0;

    friend bool operator==(const PixelFormat&, const PixelFormat&) = default;
};

// A display pixel: red, green, blue, alpha.
using Rgba = std::array<std::uint8_t, 4>;

inline constexpr std::size_t kPixelFormatWireBytes = 16;

// What the client asks every server for and decodes every rectangle with: 32 bits,
// little-endian, red at bit 16, green at 8, blue at 0.
inline constexpr PixelFormat kClientPixelFormat{32, 24, false, true, 255, 255, 255, 16, 8, 0};

std::array<std::uint8_t, kPixelFormatWireBytes> encode_pixel_format(const PixelFormat& format);
// Any non-zero flag byte is true; the padding is ignored.
PixelFormat decode_pixel_format(std::span<const std::uint8_t, kPixelFormatWireBytes> wire);

// (bits_per_pixel + 7) / 8; callers check that it is 1 to 4.
inline unsigned bytes_per_pixel(const PixelFormat& format) {
    return (format.bits_per_pixel + 7u) / 8u;
}

// Converts the bytes of one pixel (1 to 4 of them) into its display value; alpha is 255.
// Each channel is scaled from 0..max to 0..255 with rounding; a channel with maximum 0 is 0.
Rgba decode_pixel(const PixelFormat& format, std::span<const std::uint8_t> bytes);

// Whether `decode_pixels` can take its fast path for `format`.
bool is_client_pixel_format(const PixelFormat& format);

// Decodes `count` consecutive pixels from `wire` into `out` (count × 4 bytes). Gives exactly
// what `decode_pixel` gives for each; the client's own format takes a fast path.
void decode_pixels(const PixelFormat& format, const std::uint8_t* wire, std::uint8_t* out, std::size_t count);

// The decoder `decode_pixels` would use for `format`, chosen once for many rows.
using PixelRowDecoder = void (*)(const PixelFormat& format, const std::uint8_t* wire, std::uint8_t* out,
                                 std::size_t count);
PixelRowDecoder row_decoder_for(const PixelFormat& format);

// The framebuffer keeps each pixel as one native 32-bit word 0xAARRGGBB (bytes blue, green,
// red, alpha on a little-endian machine): the layout a window paints from without a
// conversion, and the byte order of the client's own wire format, so a Raw rectangle only
// needs its alpha set.
inline std::uint32_t framebuffer_word(Rgba value) {
    return std::uint32_t{value[3]} << 24 | std::uint32_t{value[0]} << 16 | std::uint32_t{value[1]} << 8 | value[2];
}
inline Rgba rgba_of_framebuffer_word(std::uint32_t word) {
    return {static_cast<std::uint8_t>(word >> 16), static_cast<std::uint8_t>(word >> 8),
            static_cast<std::uint8_t>(word), static_cast<std::uint8_t>(word >> 24)};
}
// Like `row_decoder_for`, writing framebuffer words instead of RGBA bytes.
PixelRowDecoder framebuffer_row_decoder_for(const PixelFormat& format);

}  // namespace remote::rfb
