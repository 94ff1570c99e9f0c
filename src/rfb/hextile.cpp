// Hextile: the rectangle in 16 × 16 tiles, left to right and top to bottom, each either raw
// pixels or a background with coloured subrectangles.
#include <array>

#include "rfb/decoding.h"

namespace remote::rfb::decoding {

using platform::invalid_data;
using platform::IoResult;
using platform::Stream;

namespace {

// Tile edge in pixels; `block` holds one full tile of 4-byte framebuffer words with a row stride
// of kTile, and partial tiles at the right or bottom edge use only its top-left part.
constexpr std::uint32_t kTile = 16;

// Bits of a tile's subencoding byte.
constexpr std::uint8_t kRaw = 1;
constexpr std::uint8_t kBackgroundSpecified = 2;
constexpr std::uint8_t kForegroundSpecified = 4;
// With this bit set, a count byte follows, then that many two-byte records, each preceded by a
// pixel of bpp bytes when kSubrectsColoured is also set.
constexpr std::uint8_t kAnySubrects = 8;
constexpr std::uint8_t kSubrectsColoured = 16;

// Callers keep x + width and y + height within 16; subrectangle coordinates are checked against
// the tile size before this is called.
void fill_block(std::uint8_t* block, std::uint32_t x, std::uint32_t y, std::uint32_t width, std::uint32_t height,
                Rgba value) {
    const std::uint32_t word = framebuffer_word(value);
    for (std::uint32_t r = y; r < y + height; ++r)
        for (std::uint32_t c = x; c < x + width; ++c) std::memcpy(block + (r * kTile + c) * 4, &word, 4);
}

}  // namespace

IoResult<void> apply_hextile(Stream& stream, Framebuffer& fb, const PixelFormat& format, const Rectangle& rect,
                             WorkBudget& budget) {
    REMOTE_TRY(check_rectangle_size(rect, "RFB Hextile rectangle is too large"));
    const unsigned bpp = bytes_per_pixel(format);
    const PixelRowDecoder decode = framebuffer_row_decoder_for(format);
    // Tiles that show nothing are still read, as the stream goes on past them.
    std::uint8_t* pixels = nullptr;
    std::array<std::uint8_t, kTile * kTile * 4> block{};
    // A server that never names a background paints opaque black.
    Rgba background{0, 0, 0, 255}, foreground{0, 0, 0, 255};
    // Edge tiles are cut short: a width of 40 gives tiles at tx 0, 16 and 32, of widths 16, 16 and
    // 8.
    for (std::uint32_t ty = 0; ty < rect.height; ty += kTile) {
        for (std::uint32_t tx = 0; tx < rect.width; tx += kTile) {
            const std::uint32_t tw = std::min(kTile, rect.width - tx), th = std::min(kTile, rect.height - ty);
            const std::uint32_t x = offset_origin(rect.x, tx), y = offset_origin(rect.y, ty);
            // The visible area is charged to the budget before the tile's bytes are read, so an
            // oversized update stops early.
            const std::uint64_t shown = area(visible_part(fb, x, y, tw, th));
            REMOTE_TRY(budget.spend(shown));
            REMOTE_TRY_ASSIGN(const std::uint8_t subencoding, platform::read_u8(stream));
            // A raw tile is tw × th × bpp bytes, decoded row by row into the block at stride kTile
            // × 4; it leaves the background and foreground as they were.
            if (subencoding & kRaw) {
                REMOTE_TRY_ASSIGN(auto data, stream.read_view(std::size_t{tw} * th * bpp));
                for (std::uint32_t r = 0; r < th; ++r) {
                    decode(format, data.data() + std::size_t{r} * tw * bpp, block.data() + r * kTile * 4, tw);
                }
            } else {
                // Background and foreground live outside the loops, so a tile that names neither
                // reuses the colours of an earlier tile.
                if (subencoding & kBackgroundSpecified) {
                    REMOTE_TRY_ASSIGN(auto value, stream.read_view(bpp));
                    background = decode_pixel(format, value);
                }
                if (subencoding & kForegroundSpecified) {
                    REMOTE_TRY_ASSIGN(auto value, stream.read_view(bpp));
                    foreground = decode_pixel(format, value);
                }
                // The background is painted first, so subrectangles drawn after it cover it.
                fill_block(block.data(), 0, 0, tw, th, background);
                if (subencoding & kAnySubrects) {
                    REMOTE_TRY_ASSIGN(const std::uint8_t count, platform::read_u8(stream));
                    const bool coloured = subencoding & kSubrectsColoured;
                    // All records are taken in one view: 3 coloured subrectangles at 4 bytes per
                    // pixel need 3 × (4 + 2) = 18 bytes.
                    REMOTE_TRY_ASSIGN(auto records, stream.read_view(std::size_t{count} * (coloured ? bpp + 2 : 2)));
                    const std::uint8_t* p = records.data();
                    for (std::uint32_t i = 0; i < count; ++i) {
                        Rgba value = foreground;
                        if (coloured) {
                            value = decode_pixel(format, {p, bpp});
                            p += bpp;
                        }
                        // Byte one holds x (high nibble) and y (low); byte two holds width − 1 and
                        // height − 1, so 0x23, 0x41 give x 2, y 3, width 5, height 2.
                        const std::uint32_t sx = p[0] >> 4, sy = p[0] & 15, sw = (p[1] >> 4) + 1, sh = (p[1] & 15) + 1;
                        p += 2;
                        // In an 8-wide edge tile, sx 6 with sw 3 reaches 9 and is refused.
                        if (sx + sw > tw || sy + sh > th) {
                            return invalid_data("Hextile subrectangle lies outside its tile");
                        }
                        // Only what shows costs: a tile outside the framebuffer is only read.
                        if (shown > 0) REMOTE_TRY(budget.spend(std::uint64_t{sw} * sh));
                        fill_block(block.data(), sx, sy, sw, sh, value);
                    }
                }
            }
            // Invisible tiles were still read above, which keeps the stream aligned, but nothing
            // is written for them.
            if (shown == 0) continue;
            // Writable pixels are requested once, for the whole rectangle, at the first visible
            // tile; a rectangle with no visible tile never requests them.
            if (!pixels) pixels = fb.writable_pixels({rect.x, rect.y, rect.width, rect.height});
            put_block(fb, pixels, x, y, tw, th, block.data(), kTile);
        }
    }
    return {};
}

}  // namespace remote::rfb::decoding
