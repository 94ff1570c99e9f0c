// The compressed encodings and the pseudo-encodings: each decoded against a picture painted
// by hand, and each refusing what a hostile server could send.
#include <gtest/gtest.h>

#include <turbojpeg.h>

#include <memory>
#include <vector>

#include "platform/memory_stream.h"
#include "rfb/deflate.h"
#include "rfb/handshake.h"
#include "rfb/script.h"
#include "rfb/update.h"

// Its own namespace: the test files are compiled together.
namespace remote::rfb::encodings_test {
namespace {

using platform::IoResult;
using platform::MemoryStream;
using test::Deflater;
using test::Script;
using Bytes = std::vector<std::uint8_t>;

// These are fully opaque colours used as expected pixels. Rgba is indexed red, green, blue, alpha,
// as shows() prints them.
constexpr Rgba kRed{255, 0, 0, 255}, kGreen{0, 255, 0, 255}, kBlue{0, 0, 255, 255}, kWhite{255, 255, 255, 255};

// Every test goes through here, so a decoder that leaves bytes unread fails even when its picture
// is right.
IoResult<void> apply(Framebuffer& fb, const Script& s, DecoderState& decoders) {
    MemoryStream stream(s.bytes);
    auto result = apply_framebuffer_update(stream, fb, kClientPixelFormat, decoders);
    if (result) {
        EXPECT_EQ(stream.remaining(), 0u) << "the update must consume exactly its bytes";
    }
    return result;
}

// Success becomes "<ok>", so error checks compare plain strings and print the actual message on
// mismatch.
std::string error_of(const IoResult<void>& r) {
    return r ? std::string("<ok>") : r.error().message;
}

// The picture a test expects, painted by hand.
struct Picture {
    std::uint16_t width, height;
    // This relies on width and height being declared first. Pixels start as all-zero RGBA, the
    // value the resize test expects for newly exposed pixels.
    std::vector<Rgba> pixels = std::vector<Rgba>(std::size_t{width} * height, Rgba{0, 0, 0, 0});
    // Painting clips at the picture's edges, so callers can paint spans that run past them.
    void paint(std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h, Rgba value) {
        for (std::uint32_t r = y; r < y + h && r < height; ++r)
            for (std::uint32_t c = x; c < x + w && c < width; ++c) pixels[r * width + c] = value;
    }
};

::testing::AssertionResult shows(const Framebuffer& fb, const Picture& p, int tolerance = 0) {
    // Every channel is compared, alpha included, within the tolerance, and the first differing
    // pixel in row order is reported.
    if (fb.width() != p.width || fb.height() != p.height) return ::testing::AssertionFailure() << "size differs";
    for (std::uint32_t y = 0; y < p.height; ++y) {
        for (std::uint32_t x = 0; x < p.width; ++x) {
            const Rgba got = fb.get_pixel(x, y), want = p.pixels[y * p.width + x];
            for (int c = 0; c < 4; ++c) {
                if (std::abs(int{got[c]} - int{want[c]}) > tolerance) {
                    return ::testing::AssertionFailure()
                           << "pixel (" << x << ", " << y << ") is " << int{got[0]} << "," << int{got[1]} << ","
                           << int{got[2]} << "," << int{got[3]} << ", expected " << int{want[0]} << "," << int{want[1]}
                           << "," << int{want[2]} << "," << int{want[3]};
                }
            }
        }
    }
    return ::testing::AssertionSuccess();
}

// Gives each index a fixed colour, with channels wrapping mod 256; colour(1) is 37, 96, 1.
Rgba colour(std::uint32_t i) {
    return {static_cast<std::uint8_t>(i * 37), static_cast<std::uint8_t>(i * 91 + 5), static_cast<std::uint8_t>(i),
            255};
}

// Compressed data after its length: four bytes for zlib and ZRLE.
Script& with_length(Script& s, const Bytes& compressed) {
    s.u32(static_cast<std::uint32_t>(compressed.size()));
    s.bytes.insert(s.bytes.end(), compressed.begin(), compressed.end());
    return s;
}

TEST(RfbHextile, TilesDecodeAsPainted) {
    Framebuffer fb = new_framebuffer(24, 20);
    Picture want{24, 20};
    Script s;
    // The 20 × 18 rectangle at (2, 1) is split row by row into tiles of 16 × 16, 4 × 16, 16 × 2
    // and 4 × 2, and the tile data below follows in that order.
    s.update(1).rect(2, 1, 20, 18, kEncodingHextile);
    // Tile (0, 0) 16 × 16: background and foreground named, two subrectangles.
    s.u8(2 | 4 | 8).client_pixel(255, 0, 0).client_pixel(0, 255, 0).u8(2);
    // Each subrectangle gives x and y in the high and low nibbles, then width − 1 and height − 1.
    // Here (1, 1) with 2, 1 gives 3 × 2, painted at (3, 2) once the rectangle's origin is added.
    s.u8(1 << 4 | 1).u8(2 << 4 | 1);    // (1, 1) 3 × 2
    s.u8(10 << 4 | 12).u8(5 << 4 | 3);  // (10, 12) 6 × 4
    want.paint(2, 1, 16, 16, kRed);
    want.paint(3, 2, 3, 2, kGreen);
    want.paint(12, 13, 6, 4, kGreen);
    // Tile (16, 0) 4 × 16: raw.
    s.u8(1);
    for (std::uint32_t i = 0; i < 64; ++i) {
        const Rgba c = colour(i);
        s.client_pixel(c[0], c[1], c[2]);
        want.paint(18 + i % 4, 1 + i / 4, 1, 1, c);
    }
    // Tile (0, 16) 16 × 2: nothing named, so the last background.
    s.u8(0);
    want.paint(2, 17, 16, 2, kRed);
    // Tile (16, 16) 4 × 2: coloured subrectangles over the same background.
    s.u8(8 | 16).u8(2).client_pixel(0, 0, 255).u8(0).u8(3 << 4 | 1).client_pixel(255, 255, 255).u8(3 << 4 | 1).u8(0);
    want.paint(18, 17, 4, 2, kBlue);
    want.paint(21, 18, 1, 1, kWhite);
    DecoderState decoders;
    // The streamed second apply runs only on failure, to print the error.
    ASSERT_TRUE(apply(fb, s, decoders)) << error_of(apply(fb, s, decoders));
    EXPECT_TRUE(shows(fb, want));
}

TEST(RfbHextile, HostileTiles) {
    DecoderState decoders;
    Framebuffer fb = new_framebuffer(16, 16);
    Script outside;
    // One subrectangle at x = 15 with width 2 runs one pixel past the 16-wide tile.
    outside.update(1).rect(0, 0, 16, 16, kEncodingHextile).u8(8).u8(1).u8(15 << 4).u8(1 << 4);
    EXPECT_EQ(error_of(apply(fb, outside, decoders)), "Hextile subrectangle lies outside its tile");
    // A tile of 255 subrectangles that each cover it paints 256 times its area from 513
    // bytes; enough of them run out of the budget.
    Script heavy;
    heavy.update(17);
    for (int i = 0; i < 17; ++i) {
        // Position byte 0 and size byte 0xFF make each subrectangle a full 16 × 16. It is the
        // pixels painted, not the bytes read, that use up the budget.
        heavy.rect(0, 0, 16, 16, kEncodingHextile).u8(8).u8(255);
        for (int j = 0; j < 255; ++j) heavy.u8(0).u8(0xFF);
    }
    EXPECT_EQ(error_of(apply(fb, heavy, decoders)), kUpdateOverBudgetText);
    // This is refused from the header alone, since no tile data follows.
    EXPECT_EQ(error_of(apply(fb, Script().update(1).rect(0, 0, 4097, 4096, kEncodingHextile), decoders)),
              "RFB Hextile rectangle is too large");
}

// Pixels in the client's format, row after row.
Bytes client_pixels(std::uint32_t count, std::uint32_t first) {
    Script s;
    for (std::uint32_t i = 0; i < count; ++i) {
        const Rgba c = colour(first + i);
        s.client_pixel(c[0], c[1], c[2]);
    }
    return s.bytes;
}

TEST(RfbZlib, OneStreamAcrossRectanglesAndUpdates) {
    Framebuffer fb = new_framebuffer(4, 3);
    Picture want{4, 3};
    // The first rectangle fills the top two rows with colours 0 to 7; the second paints three more
    // at (1, 2).
    for (std::uint32_t i = 0; i < 8; ++i) want.paint(i % 4, i / 4, 1, 1, colour(i));
    for (std::uint32_t i = 0; i < 3; ++i) want.paint(1 + i, 2, 1, 1, colour(100 + i));
    Deflater server;
    DecoderState decoders;
    Script first;
    first.update(1).rect(0, 0, 4, 2, kEncodingZlib);
    // The 4 × 2 rectangle takes eight pixels, the first part of the stream.
    ASSERT_TRUE(apply(fb, with_length(first, server.compress(client_pixels(8, 0))), decoders));
    Script second;
    second.update(1).rect(1, 2, 3, 1, kEncodingZlib);
    // These bytes come from the same Deflater, so they continue the stream and carry no zlib
    // header of their own.
    const Bytes continued = server.compress(client_pixels(3, 100));
    ASSERT_TRUE(apply(fb, with_length(second, continued), decoders));
    EXPECT_TRUE(shows(fb, want));
    // The same bytes on a stream that never saw the first part are not zlib data.
    DecoderState fresh;
    // with_length appended to second in place, so second already holds the continued bytes.
    EXPECT_EQ(error_of(apply(fb, second, fresh)), "invalid zlib data");
}

TEST(RfbZlib, DataMustInflateToExactlyTheRectangle) {
    Framebuffer fb = new_framebuffer(4, 4);
    struct Case {
        const char* name;
        std::uint16_t width, height;
        Bytes inflated;
        std::string error;
    };
    // 8 MiB of zeros in about 8 KiB: refused at the rectangle's one pixel, never inflated.
    const Case cases[] = {
        {"one pixel more", 2, 1, client_pixels(3, 0), kZlibPastText},
        {"one byte short", 2, 1, Bytes(7, 1), kZlibShortText},
        {"a bomb", 1, 1, Bytes(8u << 20, 0), kZlibPastText},
    };
    // A 2 × 1 rectangle needs exactly 8 bytes, four per pixel. So 12 bytes are too many and 7 too
    // few, and the bomb is refused once its output passes the rectangle.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Deflater server;
        DecoderState decoders;
        Script s;
        s.update(1).rect(0, 0, c.width, c.height, kEncodingZlib);
        EXPECT_EQ(error_of(apply(fb, with_length(s, server.compress(c.inflated)), decoders)), c.error);
    }
    DecoderState decoders;
    Script too_long;
    // A stated length of 0xFFFFFFFF is refused before any data is read.
    too_long.update(1).rect(0, 0, 1, 1, kEncodingZlib).u32(0xFFFFFFFF);
    EXPECT_EQ(error_of(apply(fb, too_long, decoders)), kCompressedTooLongText);
    Script garbage;
    // Two bytes form a zlib header, then come bytes that cannot be inflated.
    garbage.update(1).rect(0, 0, 1, 1, kEncodingZlib).u32(6).raw({0x78, 0x9c, 0xFF, 0xFF, 0xFF, 0xFF});
    EXPECT_EQ(error_of(apply(fb, garbage, decoders)), "invalid zlib data");
}

// A compact ZRLE pixel of the client's format: its three low bytes, blue first.
void cpixel(Bytes& out, Rgba c) {
    out.insert(out.end(), {c[2], c[1], c[0]});
}

TEST(RfbZrle, EverySubencodingAcrossTiles) {
    Framebuffer fb = new_framebuffer(72, 68);
    Picture want{72, 68};
    Bytes data;
    // Tile (0, 0) 64 × 64: packed palette of three colours, two bits an index.
    data.push_back(3);
    for (std::uint32_t i = 0; i < 3; ++i) cpixel(data, colour(i));
    for (std::uint32_t y = 0; y < 64; ++y) {
        for (std::uint32_t x = 0; x < 64; x += 4) {
            std::uint8_t b = 0;
            // The leftmost pixel goes in the highest bits.
            for (std::uint32_t k = 0; k < 4; ++k) b |= ((x + k + y) % 3) << (6 - 2 * k);
            data.push_back(b);
        }
        for (std::uint32_t x = 0; x < 64; ++x) want.paint(x, y, 1, 1, colour((x + y) % 3));
    }
    // Tile (64, 0) 6 × 64: raw.
    data.push_back(0);
    for (std::uint32_t i = 0; i < 6 * 64; ++i) {
        cpixel(data, colour(10 + i));
        want.paint(64 + i % 6, i / 6, 1, 1, colour(10 + i));
    }
    // Tile (0, 64) 64 × 2: plain runs of 100 (one length byte) and of 28.
    data.insert(data.end(), {128});
    cpixel(data, kRed);
    data.push_back(99);
    cpixel(data, kBlue);
    data.push_back(27);
    want.paint(0, 64, 64, 1, kRed);
    want.paint(0, 65, 36, 1, kRed);
    want.paint(36, 65, 28, 1, kBlue);
    // Tile (64, 64) 6 × 2: palette runs: green × 7, white once, green × 4.
    data.push_back(130);
    cpixel(data, kGreen);
    cpixel(data, kWhite);
    // An index with the high bit set is followed by its run minus one. That gives index 0 for 7,
    // index 1 alone, then index 0 for 4: the 12 pixels of a 6 × 2 tile.
    data.insert(data.end(), {0x80, 6, 0x01, 0x80, 3});
    want.paint(64, 64, 6, 1, kGreen);
    want.paint(64, 65, 1, 1, kGreen);
    want.paint(65, 65, 1, 1, kWhite);
    want.paint(66, 65, 4, 1, kGreen);

    Deflater server;
    DecoderState decoders;
    Script first;
    // The 70 × 66 rectangle sits inside a 72 × 68 framebuffer, so it is cut into 64-square tiles,
    // then the 6-wide and 2-high remainders.
    first.update(1).rect(0, 0, 70, 66, kEncodingZrle);
    ASSERT_TRUE(apply(fb, with_length(first, server.compress(data)), decoders)) << error_of(apply(fb, first, decoders));
    EXPECT_TRUE(shows(fb, want));

    // The stream runs on into the next update: a solid tile, and sixteen colours in four bits.
    Bytes solid{1}, sixteen{16};
    cpixel(solid, kBlue);
    want.paint(66, 0, 5, 3, kBlue);
    for (std::uint32_t i = 0; i < 16; ++i) cpixel(sixteen, colour(50 + i));
    for (std::uint32_t y = 0; y < 3; ++y) {
        std::uint8_t row[3] = {};
        for (std::uint32_t x = 0; x < 5; ++x) {
            const std::uint32_t index = (x + 5 * y) % 16;
            // Each index takes four bits, with the left pixel in the high nibble, so a 5-pixel row
            // pads to 3 bytes.
            row[x / 2] |= index << (x % 2 == 0 ? 4 : 0);
            want.paint(x, y, 1, 1, colour(50 + index));
        }
        sixteen.insert(sixteen.end(), row, row + 3);
    }
    Script second;
    second.update(2).rect(66, 0, 5, 3, kEncodingZrle);
    // There are two rectangles in one update, both compressed on the same server stream, so the
    // decoders must carry its state over from the earlier update.
    with_length(second, server.compress(solid)).rect(0, 0, 5, 3, kEncodingZrle);
    ASSERT_TRUE(apply(fb, with_length(second, server.compress(sixteen)), decoders));
    EXPECT_TRUE(shows(fb, want));
}

TEST(RfbZrle, HostileTiles) {
    Framebuffer fb = new_framebuffer(8, 8);
    struct Case {
        const char* name;
        Bytes data;  // inflated, for one 4 × 2 rectangle
        std::string error;
    };
    // A three-colour palette in a 4 × 2 tile uses two bits per index and one byte per 4-pixel row,
    // so 0b11 is index 3, one past the palette. extra is a solid tile followed by one stray byte.
    Bytes red_run{128}, palette_index{3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0b11000000, 0}, extra{1, 1, 2, 3, 9};
    cpixel(red_run, kRed);
    red_run.push_back(8);  // a run of 9 in a tile of 8
    const Case cases[] = {
        {"unused subencoding", {17}, "invalid ZRLE tile subencoding 17"},
        {"the other unused one", {129}, "invalid ZRLE tile subencoding 129"},
        {"run past the tile", red_run, "ZRLE run passes the end of its tile"},
        {"packed index past the palette", palette_index, "ZRLE palette index outside the palette"},
        {"palette run index past the palette",
         {130, 0, 0, 0, 0, 0, 0, 0x85, 7},
         "ZRLE palette index outside the palette"},
        {"a byte after the tile", extra, kZrlePastText},
        {"a tile cut short", {0, 1, 2, 3}, kZrleShortText},
    };
    // Each case gets a fresh stream and decoder state, so one failure cannot leak into the next
    // case.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Deflater server;
        DecoderState decoders;
        Script s;
        s.update(1).rect(0, 0, 4, 2, kEncodingZrle);
        EXPECT_EQ(error_of(apply(fb, with_length(s, server.compress(c.data)), decoders)), c.error);
    }
}

// Tight's compact length: seven bits a byte, low first, the high bit saying more follow.
void compact_length(Script& s, std::size_t n) {
    // The low seven bits come first, and the cast keeps only eight bits: 300 becomes 0xAC, then
    // 0x02.
    if (n < 0x80) {
        s.u8(static_cast<std::uint8_t>(n));
    } else if (n < 0x4000) {
        s.u8(static_cast<std::uint8_t>(n | 0x80)).u8(static_cast<std::uint8_t>(n >> 7));
    } else {
        s.u8(static_cast<std::uint8_t>(n | 0x80)).u8(static_cast<std::uint8_t>(n >> 7 | 0x80));
        s.u8(static_cast<std::uint8_t>(n >> 14));
    }
}

// Basic compression's data: as it is below 12 bytes, else compressed with its length.
void tight_data(Script& s, Deflater& stream, const Bytes& data) {
    // Data under 12 bytes is sent as it is and never passes through the Deflater, so that stream's
    // state does not advance.
    if (data.size() < 12) {
        s.bytes.insert(s.bytes.end(), data.begin(), data.end());
        return;
    }
    const Bytes compressed = stream.compress(data);
    compact_length(s, compressed.size());
    s.bytes.insert(s.bytes.end(), compressed.begin(), compressed.end());
}

// A Tight pixel is three bytes: red, green, blue.
Bytes tpixels(std::uint32_t count, std::uint32_t first) {
    Bytes out;
    for (std::uint32_t i = 0; i < count; ++i) {
        const Rgba c = colour(first + i);
        out.insert(out.end(), {c[0], c[1], c[2]});
    }
    return out;
}

TEST(RfbTight, FillCopyPaletteAndGradient) {
    Framebuffer fb = new_framebuffer(8, 6);
    Picture want{8, 6};
    std::array<Deflater, 4> server;
    DecoderState decoders;
    Script s;
    s.update(6);
    // Fill.
    s.rect(0, 0, 8, 6, kEncodingTight).u8(0x80).raw({255, 0, 0});
    want.paint(0, 0, 8, 6, kRed);
    // Copy, short enough to go uncompressed (9 bytes), on stream 0.
    s.rect(7, 0, 1, 3, kEncodingTight).u8(0x00);
    tight_data(s, server[0], tpixels(3, 0));
    for (std::uint32_t i = 0; i < 3; ++i) want.paint(7, i, 1, 1, colour(i));
    // Copy, compressed on stream 1.
    s.rect(0, 0, 4, 2, kEncodingTight).u8(0x10);
    tight_data(s, server[1], tpixels(8, 10));
    for (std::uint32_t i = 0; i < 8; ++i) want.paint(i % 4, i / 4, 1, 1, colour(10 + i));
    // Two colours, one bit a pixel, rows padded: 6 bytes, uncompressed.
    s.rect(0, 2, 7, 3, kEncodingTight).u8(0x60).u8(1).u8(1).raw({0, 0, 255, 255, 255, 255});
    // One bit per pixel, each 7-pixel row padded to a byte, with the left pixel in the top bit; a
    // set bit picks white.
    tight_data(s, server[2], {0b10101010, 0b01010100, 0b11111110});
    for (std::uint32_t y = 0; y < 3; ++y)
        for (std::uint32_t x = 0; x < 7; ++x)
            want.paint(x, 2 + y, 1, 1, ((x + y) % 2 == 0) != (y == 2) ? kWhite : kBlue);
    want.paint(0, 4, 7, 1, kWhite);
    // Five colours, a byte a pixel: 12 bytes, compressed on stream 3.
    s.rect(4, 0, 4, 3, kEncodingTight).u8(0x70).u8(1).u8(4);
    const Bytes five = tpixels(5, 40);
    s.bytes.insert(s.bytes.end(), five.begin(), five.end());
    Bytes indices;
    for (std::uint32_t i = 0; i < 12; ++i) {
        indices.push_back(static_cast<std::uint8_t>(i % 5));
        want.paint(4 + i % 4, i / 4, 1, 1, colour(40 + i % 5));
    }
    tight_data(s, server[3], indices);
    // Gradient on stream 0: each channel sent as its difference from left + above - above-left.
    const std::uint32_t gw = 3, gh = 2;
    Bytes plain = tpixels(gw * gh, 60), residual(plain.size());
    for (std::uint32_t y = 0; y < gh; ++y) {
        for (std::uint32_t x = 0; x < gw; ++x) {
            for (std::uint32_t c = 0; c < 3; ++c) {
                auto at = [&](std::uint32_t px, std::uint32_t py) { return int{plain[(py * gw + px) * 3 + c]}; };
                const int left = x > 0 ? at(x - 1, y) : 0, up = y > 0 ? at(x, y - 1) : 0;
                const int up_left = x > 0 && y > 0 ? at(x - 1, y - 1) : 0;
                // The prediction is clamped into 0 to 255, and the residual wraps in the byte
                // cast, the modulo arithmetic the decoder must undo.
                const int predicted = std::clamp(left + up - up_left, 0, 255);
                residual[(y * gw + x) * 3 + c] = static_cast<std::uint8_t>(at(x, y) - predicted);
            }
            want.paint(1 + x, 4 + y, 1, 1, colour(60 + y * gw + x));
        }
    }
    // Filter 2 is the gradient. Stream 0's earlier copy went uncompressed, so this is the first
    // data on that stream.
    s.rect(1, 4, gw, gh, kEncodingTight).u8(0x40).u8(2);
    tight_data(s, server[0], residual);
    ASSERT_TRUE(apply(fb, s, decoders)) << error_of(apply(fb, s, decoders));
    EXPECT_TRUE(shows(fb, want));

    // Stream 1 reset by the server: its next data is a new zlib stream, which a client that
    // kept the old one could not read.
    server[1].reset();
    Script reset;
    reset.update(1).rect(0, 0, 4, 2, kEncodingTight).u8(0x10 | 0x02);
    tight_data(reset, server[1], tpixels(8, 20));
    Script not_reset = reset;
    // Overwriting the control byte clears the reset bit, while the data still begins a new zlib
    // stream. The decoders' stream 1 is still in the middle of the first update's stream.
    not_reset.bytes[3 + 12] = 0x10;
    EXPECT_EQ(error_of(apply(fb, not_reset, decoders)), "invalid zlib data");
    DecoderState again;
    // A fresh decoder state is primed with one rectangle from the old stream, so only the reset
    // lets it read the new one.
    Script prime;
    prime.update(1).rect(0, 0, 4, 2, kEncodingTight).u8(0x10);
    Deflater old;
    tight_data(prime, old, tpixels(8, 10));
    ASSERT_TRUE(apply(fb, prime, again));
    ASSERT_TRUE(apply(fb, reset, again)) << error_of(apply(fb, reset, again));
    // The last of the eight pixels starting at colour 20 lands at (3, 1).
    EXPECT_EQ(fb.get_pixel(3, 1), colour(27));
}

Bytes jpeg_of(int width, int height, const std::vector<std::uint8_t>& rgb) {
    // unique_ptr releases the TurboJPEG handle on every return path.
    std::unique_ptr<void, int (*)(tjhandle)> encoder(tjInitCompress(), tjDestroy);
    unsigned char* out = nullptr;
    unsigned long size = 0;
    // Encodes with 4:4:4 sampling at quality 95. On failure it returns an empty vector, which the
    // test asserts against.
    if (tjCompress2(encoder.get(), rgb.data(), width, 0, height, TJPF_RGB, &out, &size, TJSAMP_444, 95, 0) != 0) {
        return {};
    }
    Bytes jpeg(out, out + size);
    tjFree(out);
    return jpeg;
}

TEST(RfbTight, JpegWithinToleranceAndItsSizeChecked) {
    const int w = 24, h = 16;
    std::vector<std::uint8_t> rgb;
    Picture want{32, 20};
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const Rgba c{static_cast<std::uint8_t>(x * 10), static_cast<std::uint8_t>(y * 15), 128, 255};
            rgb.insert(rgb.end(), {c[0], c[1], c[2]});
            want.paint(4 + x, 2 + y, 1, 1, c);
        }
    }
    const Bytes jpeg = jpeg_of(w, h, rgb);
    ASSERT_FALSE(jpeg.empty());
    auto rectangle = [&](std::uint16_t rw, std::uint16_t rh) {
        Script s;
        // 0x90 is Tight's JPEG control, followed by a compact length and the JPEG bytes.
        s.update(1).rect(4, 2, rw, rh, kEncodingTight).u8(0x90);
        compact_length(s, jpeg.size());
        s.bytes.insert(s.bytes.end(), jpeg.begin(), jpeg.end());
        return s;
    };
    Framebuffer fb = new_framebuffer(32, 20);
    DecoderState decoders;
    ASSERT_TRUE(apply(fb, rectangle(w, h), decoders));
    EXPECT_TRUE(shows(fb, want, 8));
    // Cut by the framebuffer's edge: only what lies inside is painted.
    Framebuffer small = new_framebuffer(20, 10);
    // The 24 × 16 rectangle at (4, 2) runs past a 20 × 10 framebuffer. Only the overlap is
    // painted, and it is compared with the matching part of want.
    ASSERT_TRUE(apply(small, rectangle(w, h), decoders));
    Picture cut{20, 10};
    for (std::uint32_t y = 0; y < 10; ++y)
        for (std::uint32_t x = 0; x < 20; ++x) cut.pixels[y * 20 + x] = want.pixels[y * 32 + x];
    EXPECT_TRUE(shows(small, cut, 8));
    // A declared size one row taller than the image is refused.
    EXPECT_EQ(error_of(apply(fb, rectangle(w, h + 1), decoders)), "Tight JPEG image does not match the rectangle");
    Script garbage;
    garbage.update(1).rect(0, 0, 2, 2, kEncodingTight).u8(0x90).u8(4).raw({1, 2, 3, 4});
    EXPECT_EQ(error_of(apply(fb, garbage, decoders)), "invalid Tight JPEG data");
}

TEST(RfbTight, HostileRectangles) {
    Framebuffer fb = new_framebuffer(8, 8);
    struct Case {
        const char* name;
        Script script;
        std::string error;
    };
    Deflater stream;
    Script past;
    past.update(1).rect(0, 0, 2, 2, kEncodingTight).u8(0x00);
    const Bytes more = stream.compress(tpixels(5, 0));  // 15 bytes for 12
    compact_length(past, more.size());
    past.bytes.insert(past.bytes.end(), more.begin(), more.end());
    Deflater other;
    Script short_data;
    // Three pixels are sent for four. The rectangle's 12 bytes reach the threshold, so the decoder
    // expects compressed data, and inflating gives only 9 bytes.
    short_data.update(1).rect(0, 0, 2, 2, kEncodingTight).u8(0x00);
    const Bytes less = other.compress(tpixels(3, 0));
    compact_length(short_data, less.size());
    short_data.bytes.insert(short_data.bytes.end(), less.begin(), less.end());
    // 0xA0 is none of the known controls. 0x40 with filter 3 names no filter. A three-colour
    // palette (size byte 2) gets index 3.
    Case cases[] = {
        {"unknown compression", Script().update(1).rect(0, 0, 1, 1, kEncodingTight).u8(0xA0),
         "invalid Tight compression control 160"},
        {"unknown filter", Script().update(1).rect(0, 0, 1, 1, kEncodingTight).u8(0x40).u8(3),
         "invalid Tight filter 3"},
        {"index past the palette",
         Script().update(1).rect(0, 0, 2, 1, kEncodingTight).u8(0x40).u8(1).u8(2).fill(9, 0).raw({0, 3}),
         "Tight palette index outside the palette"},
        {"too large", Script().update(1).rect(0, 0, 4097, 4096, kEncodingTight).u8(0x80),
         "RFB Tight rectangle is too large"},
        {"data past the rectangle", past, kTightPastText},
        {"data short of it", short_data, kTightShortText},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh decoder state per case keeps the streams of one case from affecting the next.
        DecoderState decoders;
        EXPECT_EQ(error_of(apply(fb, c.script, decoders)), c.error);
    }
}

TEST(RfbPseudoEncodings, DesktopSizeResizesKeepingWhatBothSizesShare) {
    DecoderState decoders;
    Framebuffer fb = new_framebuffer(4, 4);
    fb.put_pixel(1, 1, kRed);
    fb.put_pixel(3, 3, kBlue);
    const Framebuffer before = snapshot(fb);
    // After the resize to 6 × 2, pixels in the shared 4 × 2 area are kept and the new area is
    // zero. The snapshot taken before keeps its own size and bytes.
    ASSERT_TRUE(apply(fb, Script().update(1).rect(0, 0, 6, 2, kEncodingDesktopSize), decoders));
    EXPECT_EQ(fb.width(), 6);
    EXPECT_EQ(fb.height(), 2);
    EXPECT_EQ(fb.get_pixel(1, 1), kRed);
    EXPECT_EQ(fb.get_pixel(5, 1), (Rgba{0, 0, 0, 0}));
    EXPECT_EQ(before.width(), 4);  // the snapshot keeps its size and bytes
    EXPECT_EQ(before.get_pixel(3, 3), kBlue);

    // The extended form, with one screen: a change the server made, and one it refused.
    Script extended;
    // One screen: a count byte, three padding bytes, then one 16-byte screen entry. The
    // rectangle's size is the new desktop size.
    extended.update(1).rect(0, 0, 3, 5, kEncodingExtendedDesktopSize).u8(1).fill(3, 0).fill(16, 0);
    ASSERT_TRUE(apply(fb, extended, decoders));
    EXPECT_EQ(fb.width(), 3);
    EXPECT_EQ(fb.height(), 5);
    Script refused;
    // In the extended form the rectangle's y carries a status; a non-zero status leaves the size
    // as it was, and no screens follow.
    refused.update(1).rect(1, 3, 9, 9, kEncodingExtendedDesktopSize).u8(0).fill(3, 0);
    ASSERT_TRUE(apply(fb, refused, decoders));
    EXPECT_EQ(fb.width(), 3);

    // Later rectangles of the same update paint the new size.
    Script grown;
    // Column 9 exists only after the resize to 10 × 1 earlier in the same update.
    grown.update(2).rect(0, 0, 10, 1, kEncodingDesktopSize).rect(9, 0, 1, 1, kEncodingRaw).client_pixel(0, 255, 0);
    ASSERT_TRUE(apply(fb, grown, decoders));
    EXPECT_EQ(fb.get_pixel(9, 0), kGreen);

    // Grown from 10 × 1 to 2048 × 1024 in the update that then paints it: the budget is the
    // new size's. Shrinking again gains nothing: two more full copies are past it.
    Script large;
    // Four full-size CopyRects after growing are accepted, so the budget follows the new area.
    large.update(5).rect(0, 0, 2048, 1024, kEncodingDesktopSize);
    for (int i = 0; i < 4; ++i) large.rect(0, 0, 2048, 1024, kEncodingCopyRect).u16(0).u16(0);
    ASSERT_TRUE(apply(fb, large, decoders)) << error_of(apply(fb, large, decoders));
    Script over;
    over.update(9).rect(0, 0, 2048, 1024, kEncodingDesktopSize);
    for (int i = 0; i < 4; ++i) over.rect(0, 0, 2048, 1024, kEncodingCopyRect).u16(0).u16(0);
    // Shrinking to 1 × 1 and growing back does not refill the budget, so the two further copies go
    // over it.
    over.rect(0, 0, 1, 1, kEncodingDesktopSize).rect(0, 0, 2048, 1024, kEncodingDesktopSize);
    for (int i = 0; i < 2; ++i) over.rect(0, 0, 2048, 1024, kEncodingCopyRect).u16(0).u16(0);
    // The previous update left the framebuffer at 2048 × 1024, so it starts again from 10 × 1 for
    // the growth to match.
    fb = new_framebuffer(10, 1);
    EXPECT_EQ(error_of(apply(fb, over, decoders)), kUpdateOverBudgetText);

    // 4097 × 4097 is 16,785,409 pixels, just past 4096 × 4096 = 16,777,216.
    EXPECT_EQ(error_of(apply(fb, Script().update(1).rect(0, 0, 4097, 4097, kEncodingDesktopSize), decoders)),
              "RFB framebuffer dimensions exceed the 16 megapixel limit");
    // A zero width is refused with the same message.
    EXPECT_EQ(error_of(apply(fb, Script().update(1).rect(0, 0, 0, 10, kEncodingDesktopSize), decoders)),
              "RFB framebuffer dimensions exceed the 16 megapixel limit");
}

TEST(RfbPseudoEncodings, CursorShapesAreKeptWithThePicture) {
    DecoderState decoders;
    Framebuffer fb = new_framebuffer(4, 4);
    EXPECT_EQ(fb.cursor(), nullptr);
    // 3 × 2 at hotspot (1, 0): the mask leaves out the middle of the top row.
    Script rich;
    // For the cursor pseudo-encoding, the rectangle's x and y give the hotspot.
    rich.update(1).rect(1, 0, 3, 2, kEncodingCursor);
    for (int i = 0; i < 6; ++i) rich.client_pixel(255, 0, 0);
    // Mask rows are padded to bytes, with the left pixel in the top bit, so 0b101 hides the middle
    // of the top row.
    rich.raw({0b10100000, 0b11100000});
    ASSERT_TRUE(apply(fb, rich, decoders));
    const Framebuffer published = snapshot(fb);
    ASSERT_NE(published.cursor(), nullptr);
    const Cursor& c = *published.cursor();
    EXPECT_EQ(c.width, 3);
    EXPECT_EQ(c.hotspot_x, 1);
    EXPECT_EQ(c.hotspot_y, 0);
    const Bytes expected{255, 0, 0, 255, 0, 0, 0, 0, 255, 0, 0, 255, 255, 0, 0, 255, 255, 0, 0, 255, 255, 0, 0, 255};
    // Pixels are RGBA, and the masked pixel is left all zero.
    EXPECT_EQ(c.pixels, expected);

    // Two colours: the bitmap picks the first where set.
    Script x;
    // Primary then secondary colour, three bytes each, then the bitmap and mask rows. Bitmap 0b01
    // gives white for the first pixel and blue for the second.
    x.update(1).rect(0, 1, 2, 1, kEncodingXCursor).raw({0, 0, 255, 255, 255, 255}).raw({0b01000000}).raw({0b11000000});
    ASSERT_TRUE(apply(fb, x, decoders));
    EXPECT_EQ(fb.cursor()->pixels, (Bytes{255, 255, 255, 255, 0, 0, 255, 255}));
    // The earlier snapshot still shows the 3-wide shape.
    EXPECT_EQ(published.cursor()->width, 3);  // the earlier snapshot keeps its shape

    // A 0 × 0 cursor gives an empty shape, not a null cursor.
    ASSERT_TRUE(apply(fb, Script().update(1).rect(0, 0, 0, 0, kEncodingXCursor), decoders));
    EXPECT_TRUE(fb.cursor()->pixels.empty());
    EXPECT_EQ(error_of(apply(fb, Script().update(1).rect(0, 0, 257, 256, kEncodingCursor), decoders)),
              "RFB cursor is too large");
}

TEST(RfbPseudoEncodings, LastRectEndsAnUpdateOfUnknownLength) {
    DecoderState decoders;
    Framebuffer fb = new_framebuffer(2, 2);
    Script s;
    // A count of 0xFFFF leaves the number of rectangles open, and LastRect ends the update.
    s.update(0xFFFF).rect(0, 0, 1, 1, kEncodingRaw).client_pixel(0, 0, 255).rect(0, 0, 0, 0, kEncodingLastRect);
    ASSERT_TRUE(apply(fb, s, decoders));
    EXPECT_EQ(fb.get_pixel(0, 0), kBlue);
    // One applied update moves the generation to 1.
    EXPECT_EQ(fb.generation(), 1u);
    // Without a LastRect the rectangles are still held to the limit.
    Script endless;
    endless.update(0xFFFF);
    // kMaxRectangles + 1 empty rectangles reach the limit when no LastRect comes.
    for (std::uint32_t i = 0; i <= kMaxRectangles; ++i) endless.rect(0, 0, 0, 0, kEncodingRaw);
    EXPECT_EQ(error_of(apply(fb, endless, decoders)), "RFB update has too many rectangles");
}

}  // namespace
}  // namespace remote::rfb::encodings_test
