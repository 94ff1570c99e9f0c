/*
 * Converts pixel formats between their wire bytes and PixelFormat, and decodes server pixels into
 * RGBA bytes or framebuffer words. A decoder is picked per format: on a little-endian host, the
 * 32-bit little-endian layout with 8-bit channels at shifts 16, 8 and 0 takes a byte-shuffle fast
 * path. Every other format goes pixel by pixel through decode_pixel, which scales each channel to
 * 0–255 and always sets alpha to 255.
 */
#include "rfb/pixel_format.h"

#include <bit>
#include <cstring>

#include "platform/big_endian.h"

namespace remote::rfb {

using platform::load_be;
using platform::store_be;

namespace {

// The channel is shifted down, masked with its maximum and scaled with rounding: max 31 and raw 16
// give (4080 + 15) / 31 = 132. A max of 0 returns 0 instead of dividing by zero, and `shift % 32`
// keeps a wire shift byte above 31 from producing an out-of-range shift.
std::uint8_t scale_channel(std::uint32_t value, std::uint16_t max, std::uint8_t shift) {
    if (max == 0) return 0;
    std::uint32_t raw = (value >> (shift % 32u)) & max;
    return static_cast<std::uint8_t>((raw * 255u + max / 2u) / max);
}

// Wire bytes B, G, R, X become R, G, B, 255: a byte swap the compiler vectorises, with
// wider registers where the processor has them.
//
// The version chooser that target_clones adds runs while the program is being loaded, before
// ThreadSanitizer is ready, and crashes when instrumented; that build gets one plain version.
#if defined(__SANITIZE_THREAD__)
#define REMOTE_PIXEL_CLONES
#else
#define REMOTE_PIXEL_CLONES __attribute__((target_clones("avx2", "default")))
#endif
REMOTE_PIXEL_CLONES void decode_client_pixels(const std::uint8_t* wire, std::uint8_t* out, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        std::uint32_t v;
        std::memcpy(&v, wire + 4 * i, 4);
        // Wire bytes 10 20 30 40 load as 0x40302010 on a little-endian host; the result stores as
        // 30 20 10 ff, which is red, green, blue, alpha.
        std::uint32_t rgba = (v >> 16 & 0xffu) | (v & 0xff00u) | (v & 0xffu) << 16 | 0xff000000u;
        std::memcpy(out + 4 * i, &rgba, 4);
    }
}

// Wire words 0x??RRGGBB already are framebuffer words but for the alpha.
REMOTE_PIXEL_CLONES void decode_client_framebuffer_words(const std::uint8_t* wire, std::uint8_t* out,
                                                         std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        std::uint32_t v;
        std::memcpy(&v, wire + 4 * i, 4);
        // Only the alpha byte changes; the unused wire byte is overwritten.
        v |= 0xff000000u;
        std::memcpy(out + 4 * i, &v, 4);
    }
}

}  // namespace

std::array<std::uint8_t, kPixelFormatWireBytes> encode_pixel_format(const PixelFormat& f) {
    // Value-initialised, so every byte left unset, the padding included, is zero.
    std::array<std::uint8_t, kPixelFormatWireBytes> wire{};  // the last three bytes are padding
    wire[0] = f.bits_per_pixel;
    wire[1] = f.depth;
    wire[2] = f.big_endian ? 1 : 0;
    wire[3] = f.true_colour ? 1 : 0;
    store_be(wire.data() + 4, f.red_max);
    store_be(wire.data() + 6, f.green_max);
    store_be(wire.data() + 8, f.blue_max);
    wire[10] = f.red_shift;
    wire[11] = f.green_shift;
    wire[12] = f.blue_shift;
    return wire;
}

PixelFormat decode_pixel_format(std::span<const std::uint8_t, kPixelFormatWireBytes> w) {
    PixelFormat f;
    f.bits_per_pixel = w[0];
    f.depth = w[1];
    // Any nonzero flag byte counts as true.
    f.big_endian = w[2] != 0;
    f.true_colour = w[3] != 0;
    f.red_max = load_be<std::uint16_t>(w.data() + 4);
    f.green_max = load_be<std::uint16_t>(w.data() + 6);
    f.blue_max = load_be<std::uint16_t>(w.data() + 8);
    f.red_shift = w[10];
    f.green_shift = w[11];
    f.blue_shift = w[12];
    return f;
}

Rgba decode_pixel(const PixelFormat& format, std::span<const std::uint8_t> bytes) {
    std::uint32_t v = 0;
    // Big-endian bytes are folded in most significant first; little-endian byte i goes to bits 8 ×
    // (i % 4), so bytes 10 20 read as 0x2010, and the modulo keeps every shift below 32.
    if (format.big_endian) {
        for (std::uint8_t b : bytes) v = v * 256u + b;
    } else {
        for (std::size_t i = 0; i < bytes.size(); ++i) v += std::uint32_t{bytes[i]} << (8u * (i % 4u));
    }
    return {scale_channel(v, format.red_max, format.red_shift), scale_channel(v, format.green_max, format.green_shift),
            scale_channel(v, format.blue_max, format.blue_shift), 255};
}

bool is_client_pixel_format(const PixelFormat& f) {
    // Only the layout the fast paths assume is matched: four bytes per pixel, little-endian, 8-bit
    // channels with red at 16, green at 8 and blue at 0.
    return bytes_per_pixel(f) == 4 && !f.big_endian && f.red_max == 255 && f.green_max == 255 && f.blue_max == 255 &&
           f.red_shift == 16 && f.green_shift == 8 && f.blue_shift == 0;
}

namespace {

void decode_client_row(const PixelFormat&, const std::uint8_t* wire, std::uint8_t* out, std::size_t count) {
    decode_client_pixels(wire, out, count);
}

void decode_any_row(const PixelFormat& format, const std::uint8_t* wire, std::uint8_t* out, std::size_t count) {
    const unsigned bpp = bytes_per_pixel(format);
    for (std::size_t i = 0; i < count; ++i) {
        Rgba px = decode_pixel(format, {wire + bpp * i, bpp});
        std::memcpy(out + 4 * i, px.data(), 4);
    }
}

}  // namespace

namespace {

void decode_client_framebuffer_row(const PixelFormat&, const std::uint8_t* wire, std::uint8_t* out, std::size_t count) {
    decode_client_framebuffer_words(wire, out, count);
}

void decode_any_framebuffer_row(const PixelFormat& format, const std::uint8_t* wire, std::uint8_t* out,
                                std::size_t count) {
    const unsigned bpp = bytes_per_pixel(format);
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint32_t word = framebuffer_word(decode_pixel(format, {wire + bpp * i, bpp}));
        std::memcpy(out + 4 * i, &word, 4);
    }
}

}  // namespace

PixelRowDecoder framebuffer_row_decoder_for(const PixelFormat& format) {
    // The fast path also needs a little-endian host, since it reads each pixel as a native 32-bit
    // word.
    if (std::endian::native == std::endian::little && is_client_pixel_format(format)) {
        return decode_client_framebuffer_row;
    }
    return decode_any_framebuffer_row;
}

// Returns a decoder that writes RGBA bytes, where framebuffer_row_decoder_for returns one that
// writes framebuffer words; both use the same format test.
PixelRowDecoder row_decoder_for(const PixelFormat& format) {
    if (std::endian::native == std::endian::little && is_client_pixel_format(format)) return decode_client_row;
    return decode_any_row;
}

// The decoder is chosen again on each call; callers decoding many rows can keep the one
// row_decoder_for returns.
void decode_pixels(const PixelFormat& format, const std::uint8_t* wire, std::uint8_t* out, std::size_t count) {
    row_decoder_for(format)(format, wire, out, count);
}

}  // namespace remote::rfb
