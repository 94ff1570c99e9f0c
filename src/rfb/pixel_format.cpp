#include "rfb/pixel_format.h"

#include <bit>
#include <cstring>

namespace remote::rfb {
namespace {

std::uint8_t scale_channel(std::uint32_t value, std::uint16_t max, std::uint8_t shift)
{
    if (max == 0) return 0;
    std::uint32_t raw = (value >> (shift % 32u)) & max;
    return static_cast<std::uint8_t>((raw * 255u + max / 2u) / max);
}

// Wire bytes B, G, R, X become R, G, B, 255: a byte swap the compiler vectorises, with
// wider registers where the processor has them.
__attribute__((target_clones("avx2", "default"))) void decode_client_pixels(const std::uint8_t* wire,
                                                                              std::uint8_t* out, std::size_t count)
{
    for (std::size_t i = 0; i < count; ++i) {
        std::uint32_t v;
        std::memcpy(&v, wire + 4 * i, 4);
        std::uint32_t rgba = (v >> 16 & 0xffu) | (v & 0xff00u) | (v & 0xffu) << 16 | 0xff000000u;
        std::memcpy(out + 4 * i, &rgba, 4);
    }
}

}  // namespace

std::array<std::uint8_t, kPixelFormatWireBytes> encode_pixel_format(const PixelFormat& f)
{
    return {f.bits_per_pixel,
            f.depth,
            static_cast<std::uint8_t>(f.big_endian ? 1 : 0),
            static_cast<std::uint8_t>(f.true_colour ? 1 : 0),
            static_cast<std::uint8_t>(f.red_max >> 8),
            static_cast<std::uint8_t>(f.red_max),
            static_cast<std::uint8_t>(f.green_max >> 8),
            static_cast<std::uint8_t>(f.green_max),
            static_cast<std::uint8_t>(f.blue_max >> 8),
            static_cast<std::uint8_t>(f.blue_max),
            f.red_shift,
            f.green_shift,
            f.blue_shift,
            0,
            0,
            0};
}

PixelFormat decode_pixel_format(std::span<const std::uint8_t, kPixelFormatWireBytes> w)
{
    PixelFormat f;
    f.bits_per_pixel = w[0];
    f.depth = w[1];
    f.big_endian = w[2] != 0;
    f.true_colour = w[3] != 0;
    f.red_max = static_cast<std::uint16_t>(w[4] << 8 | w[5]);
    f.green_max = static_cast<std::uint16_t>(w[6] << 8 | w[7]);
    f.blue_max = static_cast<std::uint16_t>(w[8] << 8 | w[9]);
    f.red_shift = w[10];
    f.green_shift = w[11];
    f.blue_shift = w[12];
    return f;
}

Rgba decode_pixel(const PixelFormat& format, std::span<const std::uint8_t> bytes)
{
    std::uint32_t v = 0;
    if (format.big_endian) {
        for (std::uint8_t b : bytes) v = v * 256u + b;
    } else {
        for (std::size_t i = 0; i < bytes.size(); ++i) v += std::uint32_t{bytes[i]} << (8u * (i % 4u));
    }
    return {scale_channel(v, format.red_max, format.red_shift),
            scale_channel(v, format.green_max, format.green_shift),
            scale_channel(v, format.blue_max, format.blue_shift),
            255};
}

bool is_client_pixel_format(const PixelFormat& f)
{
    return bytes_per_pixel(f) == 4 && !f.big_endian && f.red_max == 255 && f.green_max == 255 &&
           f.blue_max == 255 && f.red_shift == 16 && f.green_shift == 8 && f.blue_shift == 0;
}

namespace {

void decode_client_row(const PixelFormat&, const std::uint8_t* wire, std::uint8_t* out, std::size_t count)
{
    decode_client_pixels(wire, out, count);
}

void decode_any_row(const PixelFormat& format, const std::uint8_t* wire, std::uint8_t* out, std::size_t count)
{
    const unsigned bpp = bytes_per_pixel(format);
    for (std::size_t i = 0; i < count; ++i) {
        Rgba px = decode_pixel(format, {wire + bpp * i, bpp});
        std::memcpy(out + 4 * i, px.data(), 4);
    }
}

}  // namespace

PixelRowDecoder row_decoder_for(const PixelFormat& format)
{
    if (std::endian::native == std::endian::little && is_client_pixel_format(format)) return decode_client_row;
    return decode_any_row;
}

void decode_pixels(const PixelFormat& format, const std::uint8_t* wire, std::uint8_t* out, std::size_t count)
{
    row_decoder_for(format)(format, wire, out, count);
}

}  // namespace remote::rfb
