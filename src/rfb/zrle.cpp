// The zlib-compressed encodings with one stream each: zlib (Raw pixels, compressed) and ZRLE
// (64 × 64 tiles of raw, solid, palette and run-length data in compact pixels).
#include <array>
#include <vector>

#include <fmt/format.h>

#include "rfb/decoding.h"

namespace remote::rfb::decoding {

using platform::invalid_data;
using platform::IoResult;
using platform::load_be;
using platform::Stream;

// Reads the compressed length, spends the budget on the visible area only, then inflates every row
// of the rectangle, even rows outside the framebuffer, so the shared zlib stream stays in step
// with the server.
IoResult<void> apply_zlib(Stream& stream, Framebuffer& fb, const PixelFormat& format, const Rectangle& rect,
                          WorkBudget& budget, ZlibStream& zlib) {
    REMOTE_TRY_ASSIGN(const std::uint32_t compressed, platform::read_u32(stream));
    REMOTE_TRY(check_rectangle_size(rect, "RFB zlib rectangle is too large"));
    if (compressed > kMaxCompressedRectangleBytes) return invalid_data(kCompressedTooLongText);
    const Visible v = visible_part(fb, rect);
    // The budget is spent before any data is read, so an update past it fails before inflating
    // anything.
    REMOTE_TRY(budget.spend(area(v)));
    const unsigned bpp = bytes_per_pixel(format);
    const PixelRowDecoder decode = framebuffer_row_decoder_for(format);
    // The wire row holds every column of the rectangle; only the first v.columns are decoded.
    std::vector<std::uint8_t> row(std::size_t{rect.width} * bpp);
    std::uint8_t* pixels = v.columns > 0 ? fb.writable_pixels({rect.x, rect.y, v.columns, v.rows}) : nullptr;
    InflateReader reader(zlib, stream, compressed, kZlibShortText, kZlibPastText);
    for (std::uint32_t r = 0; r < rect.height; ++r) {
        REMOTE_TRY(reader.read(row));
        // The framebuffer holds 4 bytes per pixel, whatever the wire format.
        if (r < v.rows)
            decode(format, row.data(), pixels + ((std::size_t{rect.y} + r) * fb.width() + rect.x) * 4, v.columns);
    }
    return reader.finish();
}

namespace {

constexpr std::uint32_t kZrleTile = 64;

// A compact pixel: three bytes when a 32-bit true-colour pixel's channels all lie in its
// three low bytes or its three high bytes; the pixel's own bytes otherwise.
struct CompactPixel {
    unsigned bytes = 4;
    unsigned pad_at = 0;  // where the dropped byte goes back: 0 before the three, 3 after
};

// Example: shifts 16, 8, 0 with maxima of 255 fit the low bytes; in a little-endian pixel, low !=
// big_endian gives pad_at 3. Shifts 24, 16, 8 fit only the high bytes, which gives pad_at 0.
CompactPixel compact_pixel(const PixelFormat& f) {
    const unsigned bpp = bytes_per_pixel(f);
    if (!f.true_colour || f.bits_per_pixel != 32 || f.depth > 24) return {bpp, 0};
    auto fits_low = [](std::uint32_t max, unsigned shift) { return (std::uint64_t{max} << shift) < (1u << 24); };
    const bool low =
        fits_low(f.red_max, f.red_shift) && fits_low(f.green_max, f.green_shift) && fits_low(f.blue_max, f.blue_shift);
    const bool high = f.red_shift >= 8 && f.green_shift >= 8 && f.blue_shift >= 8;
    // Channels spread over both ends, such as red at shift 0 and blue at shift 24, need all four
    // bytes.
    if (!low && !high) return {4, 0};
    // The low bytes come first in a little-endian pixel, last in a big-endian one.
    return {3, low != f.big_endian ? 3u : 0u};
}

// Decodes compact pixels into framebuffer words.
class CompactDecoder {
public:
    explicit CompactDecoder(const PixelFormat& format)
        : format_(format), compact_(compact_pixel(format)), decode_(framebuffer_row_decoder_for(format)) {}
    unsigned bytes() const { return compact_.bytes; }
    void decode(const std::uint8_t* in, std::uint8_t* out, std::size_t count) {
        if (compact_.bytes != 3) return decode_(format_, in, out, count);
        for (std::size_t i = 0; i < count; ++i) {
            std::uint8_t* wide = widened_.data() + 4 * i;
            // The zeroed byte takes the dropped slot, and the three wire bytes fill the other
            // three.
            wide[compact_.pad_at] = 0;
            std::memcpy(wide + (compact_.pad_at == 0 ? 1 : 0), in + 3 * i, 3);
        }
        decode_(format_, widened_.data(), out, count);
    }

private:
    const PixelFormat& format_;
    CompactPixel compact_;
    PixelRowDecoder decode_;
    // Sized for one full 64 × 64 tile of 4-byte pixels, the largest count any caller passes.
    std::array<std::uint8_t, kZrleTile * kZrleTile * 4> widened_{};
};

// A run length: bytes of 255 add up until one below 255 ends it; the run is one longer.
IoResult<std::uint32_t> read_run(InflateReader& reader, std::uint32_t left) {
    // Example: bytes 255 and 3 give 1 + 255 + 3 = 259. The check after each byte keeps the run
    // within `left`.
    std::uint32_t run = 1;
    for (;;) {
        REMOTE_TRY_ASSIGN(const std::uint8_t b, reader.read_u8());
        run += b;
        if (run > left) return invalid_data("ZRLE run passes the end of its tile");
        if (b != 255) return run;
    }
}

// Fills `tile` with tw × th framebuffer words, row by row with a stride of tw.
IoResult<void> decode_tile(InflateReader& reader, CompactDecoder& pixels, std::uint32_t tw, std::uint32_t th,
                           std::uint8_t* tile) {
    const std::uint32_t count = tw * th;
    const unsigned cp = pixels.bytes();
    std::array<std::uint8_t, kZrleTile * kZrleTile * 4> wire;
    std::array<std::uint8_t, 128 * 4> palette;
    REMOTE_TRY_ASSIGN(const std::uint8_t subencoding, reader.read_u8());
    const auto put = [&](std::uint32_t at, std::uint32_t n, const std::uint8_t* value) {
        for (std::uint32_t i = 0; i < n; ++i) std::memcpy(tile + 4 * (at + i), value, 4);
    };
    if (subencoding == 0) {
        REMOTE_TRY(reader.read({wire.data(), std::size_t{count} * cp}));
        pixels.decode(wire.data(), tile, count);
        return {};
    }
    // The valid values are 0 raw, 1 solid, 2 to 16 packed palette, 128 plain run-length, and 130
    // to 255 palette run-length.
    if ((subencoding >= 17 && subencoding <= 127) || subencoding == 129) {
        return invalid_data(fmt::format("invalid ZRLE tile subencoding {}", subencoding));
    }
    // For the run-length forms the palette size is the low seven bits: 130 & 127 = 2.
    const std::uint32_t palette_size = subencoding == 128 ? 0 : (subencoding & 127);
    REMOTE_TRY(reader.read({wire.data(), std::size_t{palette_size} * cp}));
    pixels.decode(wire.data(), palette.data(), palette_size);
    if (subencoding == 1) {
        put(0, count, palette.data());
    } else if (subencoding <= 16) {
        // Packed palette indices, rows padded to whole bytes.
        const unsigned bits = palette_size <= 2 ? 1 : palette_size <= 4 ? 2 : 4;
        const std::uint32_t row_bytes = (tw * bits + 7) / 8;
        REMOTE_TRY(reader.read({wire.data(), std::size_t{row_bytes} * th}));
        for (std::uint32_t y = 0; y < th; ++y) {
            for (std::uint32_t x = 0; x < tw; ++x) {
                const std::uint32_t bit = x * bits;
                const std::uint32_t index =
                    (wire[y * row_bytes + bit / 8] >> (8 - bits - bit % 8)) & ((1u << bits) - 1);
                // When the palette size is not a power of two, an index can exceed it, as 3 can
                // with a palette of 3.
                if (index >= palette_size) return invalid_data("ZRLE palette index outside the palette");
                put(y * tw + x, 1, palette.data() + 4 * index);
            }
        }
    } else if (subencoding == 128) {
        for (std::uint32_t at = 0; at < count;) {
            std::array<std::uint8_t, 4> value_wire{}, value{};
            REMOTE_TRY(reader.read({value_wire.data(), cp}));
            pixels.decode(value_wire.data(), value.data(), 1);
            // `left` is count - at, so no run can pass the end of the tile.
            REMOTE_TRY_ASSIGN(const std::uint32_t run, read_run(reader, count - at));
            put(at, run, value.data());
            at += run;
        }
    } else {
        for (std::uint32_t at = 0; at < count;) {
            REMOTE_TRY_ASSIGN(const std::uint8_t b, reader.read_u8());
            const std::uint32_t index = b & 127;
            if (index >= palette_size) return invalid_data("ZRLE palette index outside the palette");
            std::uint32_t run = 1;
            // The top bit marks a run; without it the index paints one pixel.
            if (b & 128) {
                REMOTE_TRY_ASSIGN(run, read_run(reader, count - at));
            }
            put(at, run, palette.data() + 4 * index);
            at += run;
        }
    }
    return {};
}

}  // namespace

// Tiles go left to right, then top to bottom; edge tiles are narrower, so a width of 100 gives
// tiles 64 and 36 wide. Every tile is decoded even when nothing is visible, so the shared zlib
// stream stays in step with the server.
IoResult<void> apply_zrle(Stream& stream, Framebuffer& fb, const PixelFormat& format, const Rectangle& rect,
                          WorkBudget& budget, ZlibStream& zlib) {
    REMOTE_TRY_ASSIGN(const std::uint32_t compressed, platform::read_u32(stream));
    REMOTE_TRY(check_rectangle_size(rect, "RFB ZRLE rectangle is too large"));
    if (compressed > kMaxCompressedRectangleBytes) return invalid_data(kCompressedTooLongText);
    const Visible v = visible_part(fb, rect);
    REMOTE_TRY(budget.spend(area(v)));
    std::uint8_t* pixels = v.columns > 0 ? fb.writable_pixels({rect.x, rect.y, v.columns, v.rows}) : nullptr;
    CompactDecoder decoder(format);
    std::vector<std::uint8_t> tile(kZrleTile * kZrleTile * 4);
    InflateReader reader(zlib, stream, compressed, kZrleShortText, kZrlePastText);
    for (std::uint32_t ty = 0; ty < rect.height; ty += kZrleTile) {
        for (std::uint32_t tx = 0; tx < rect.width; tx += kZrleTile) {
            const std::uint32_t tw = std::min(kZrleTile, rect.width - tx), th = std::min(kZrleTile, rect.height - ty);
            REMOTE_TRY(decode_tile(reader, decoder, tw, th, tile.data()));
            if (pixels)
                put_block(fb, pixels, offset_origin(rect.x, tx), offset_origin(rect.y, ty), tw, th, tile.data(), tw);
        }
    }
    return reader.finish();
}

}  // namespace remote::rfb::decoding
