#include "rfb/update.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include <sys/socket.h>
#include <vector>

#include "platform/memory_stream.h"
#include "platform/tcp_stream.h"
#include "platform/unique_fd.h"
#include "rfb/handshake.h"
#include "rfb/script.h"

namespace remote::rfb {
namespace {

using platform::IoErrorKind;
using platform::IoResult;
using platform::MemoryStream;
using platform::TcpStream;
using test::Script;

constexpr Rgba kClear{0, 0, 0, 0};

// Applies one update; `decoders` carries the zlib streams from update to update where a test
// needs them, else each update starts afresh.
IoResult<void> apply(Framebuffer& fb, const Script& s, const PixelFormat& format = kClientPixelFormat,
                     DecoderState* decoders = nullptr) {
    MemoryStream stream(s.bytes);
    DecoderState fresh;
    auto result = apply_framebuffer_update(stream, fb, format, decoders ? *decoders : fresh);
    if (result) {
        EXPECT_EQ(stream.remaining(), 0u) << "the update must consume exactly its bytes";
    }
    return result;
}

std::string error_of(const IoResult<void>& r) {
    return r ? std::string("<ok>") : r.error().message;
}

// A framebuffer with a distinct opaque colour in every pixel.
Framebuffer patterned(std::uint16_t w, std::uint16_t h) {
    Framebuffer fb = new_framebuffer(w, h);
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x)
            fb.put_pixel(x, y, {static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(y), 0x55, 255});
    return fb;
}

TEST(RfbUpdate, RectangleCountAndEmptyUpdates) {
    Framebuffer fb = new_framebuffer(4, 4);
    EXPECT_TRUE(apply(fb, Script().update(0)));
    EXPECT_EQ(fb.generation(), 1u);

    Script many;
    many.update(4096);
    for (int i = 0; i < 4096; ++i) many.rect(0, 0, 0, 0, kEncodingRaw);
    EXPECT_TRUE(apply(fb, many));
    EXPECT_EQ(fb.generation(), 2u);

    // Refused before any rectangle is read: the rectangles are not even there.
    EXPECT_EQ(error_of(apply(fb, Script().update(4097))), "RFB update has too many rectangles");
    EXPECT_EQ(fb.generation(), 2u);
}

TEST(RfbUpdate, RawPixelsAreDecodedAndClipped) {
    Framebuffer fb = new_framebuffer(4, 3);
    Script s;
    s.update(2).rect(2, 1, 3, 2, kEncodingRaw);  // one column hangs over the right edge
    for (int i = 0; i < 6; ++i) s.client_pixel(static_cast<std::uint8_t>(10 * i), 1, 2);
    s.rect(65535, 0, 2, 1, kEncodingRaw).client_pixel(9, 9, 9).client_pixel(9, 9, 9);  // entirely outside
    ASSERT_TRUE(apply(fb, s));
    EXPECT_EQ(fb.get_pixel(2, 1), (Rgba{0, 1, 2, 255}));
    EXPECT_EQ(fb.get_pixel(3, 1), (Rgba{10, 1, 2, 255}));
    EXPECT_EQ(fb.get_pixel(2, 2), (Rgba{30, 1, 2, 255}));
    EXPECT_EQ(fb.get_pixel(3, 2), (Rgba{40, 1, 2, 255}));
    EXPECT_EQ(fb.get_pixel(1, 1), kClear);
    EXPECT_EQ(fb.get_pixel(2, 0), kClear);
    EXPECT_EQ(fb.get_pixel(4, 1), kClear);  // outside reads as transparent black
}

TEST(RfbUpdate, RawSizeLimit) {
    Framebuffer fb = new_framebuffer(2, 2);
    Script at_limit;
    at_limit.update(1).rect(1, 1, 4096, 4096, kEncodingRaw).fill(kMaxRawRectangleBytes, 0xEE);
    ASSERT_TRUE(apply(fb, at_limit));
    EXPECT_EQ(fb.get_pixel(1, 1), (Rgba{0xEE, 0xEE, 0xEE, 255}));
    EXPECT_EQ(fb.get_pixel(0, 0), kClear);

    EXPECT_EQ(error_of(apply(fb, Script().update(1).rect(0, 0, 4097, 4096, kEncodingRaw))),
              "RFB raw rectangle is too large");
    // 16-bit pixels: the byte count, not the pixel count, is what is limited.
    PixelFormat sixteen{16, 16, false, true, 31, 63, 31, 11, 5, 0};
    Script half;
    half.update(1).rect(0, 0, 8192, 4096, kEncodingRaw).fill(kMaxRawRectangleBytes, 0);
    EXPECT_TRUE(apply(fb, half, sixteen));
}

TEST(RfbUpdate, FastPathForTheClientFormatMatchesDecodePixel) {
    std::mt19937 rng(12345);
    std::uniform_int_distribution<int> byte(0, 255);
    Framebuffer fb = new_framebuffer(61, 37);
    const std::uint16_t rx = 7, ry = 3, rw = 59, rh = 40;  // clipped on the right and bottom
    Script s;
    s.update(1).rect(rx, ry, rw, rh, kEncodingRaw);
    const std::size_t start = s.bytes.size();
    for (std::size_t i = 0; i < std::size_t{rw} * rh * 4; ++i) s.u8(static_cast<std::uint8_t>(byte(rng)));
    ASSERT_TRUE(apply(fb, s));
    for (std::uint32_t y = 0; y < fb.height(); ++y) {
        for (std::uint32_t x = 0; x < fb.width(); ++x) {
            Rgba expected = kClear;
            if (x >= rx && y >= ry) {
                const std::uint8_t* p = s.bytes.data() + start + ((y - ry) * rw + (x - rx)) * 4;
                expected = decode_pixel(kClientPixelFormat, {p, 4});
            }
            ASSERT_EQ(fb.get_pixel(x, y), expected) << x << "," << y;
        }
    }
    // And directly, on a long random run.
    std::vector<std::uint8_t> wire(4 * 4099);
    for (auto& b : wire) b = static_cast<std::uint8_t>(byte(rng));
    std::vector<std::uint8_t> out(wire.size());
    decode_pixels(kClientPixelFormat, wire.data(), out.data(), 4099);
    for (std::size_t i = 0; i < 4099; ++i) {
        Rgba px = decode_pixel(kClientPixelFormat, {wire.data() + 4 * i, 4});
        ASSERT_EQ(Rgba({out[4 * i], out[4 * i + 1], out[4 * i + 2], out[4 * i + 3]}), px) << i;
    }
}

TEST(RfbUpdate, DecodePixel) {
    struct Case {
        PixelFormat format;
        std::vector<std::uint8_t> bytes;
        Rgba expected;
    };
    const PixelFormat rgb565_be{16, 16, true, true, 31, 63, 31, 11, 5, 0};
    const PixelFormat rgb565_le{16, 16, false, true, 31, 63, 31, 11, 5, 0};
    const Case cases[] = {
        {kClientPixelFormat, {0x30, 0x20, 0x10, 0x99}, {0x10, 0x20, 0x30, 255}},
        {rgb565_be, {0xF8, 0x00}, {255, 0, 0, 255}},
        {rgb565_le, {0x00, 0xF8}, {255, 0, 0, 255}},
        {rgb565_be, {0x84, 0x10}, {132, 130, 132, 255}},                     // 16 of 31 is 132; 32 of 63 is 130
        {{8, 8, false, true, 0, 7, 3, 0, 0, 3}, {0x0F}, {0, 255, 85, 255}},  // maximum 0 gives 0
        {{32, 24, false, true, 255, 255, 255, 48, 40, 32}, {1, 2, 3, 4}, {3, 2, 1, 255}},  // shifts taken mod 32
        {{24, 24, true, true, 255, 255, 255, 0, 8, 16}, {1, 2, 3}, {3, 2, 1, 255}},
        {{16, 16, false, false, 31, 31, 31, 0, 5, 10}, {0x1F, 0x00}, {255, 0, 0, 255}},  // colour-map flag ignored
    };
    for (const auto& c : cases) EXPECT_EQ(decode_pixel(c.format, c.bytes), c.expected);
}

TEST(RfbUpdate, InvalidPixelFormatAndUnsupportedEncodings) {
    Framebuffer fb = new_framebuffer(4, 4);
    EXPECT_EQ(error_of(apply(fb, Script().update(0), PixelFormat{0, 0, false, true, 1, 1, 1, 0, 0, 0})),
              "invalid RFB pixel format");
    EXPECT_EQ(error_of(apply(fb, Script().update(0), PixelFormat{33, 24, false, true, 1, 1, 1, 0, 0, 0})),
              "invalid RFB pixel format");
    // CoRRE is never announced; the fence pseudo-encoding never comes as a rectangle.
    EXPECT_EQ(error_of(apply(fb, Script().update(1).rect(0, 0, 1, 1, 4))), "unsupported RFB encoding 4");
    EXPECT_EQ(error_of(apply(fb, Script().update(1).rect(0, 0, 1, 1, -312))), "unsupported RFB encoding -312");
    EXPECT_EQ(fb.generation(), 0u);

    // A failing rectangle keeps what earlier ones painted.
    Script s;
    s.update(2).rect(0, 0, 1, 1, kEncodingRaw).client_pixel(1, 2, 3).rect(0, 0, 1, 1, 4);
    EXPECT_FALSE(apply(fb, s));
    EXPECT_EQ(fb.get_pixel(0, 0), (Rgba{1, 2, 3, 255}));
}

// Copying through a separate list of the source pixels, the plain reading of CopyRect.
void reference_copy(Framebuffer& fb, std::uint32_t sx, std::uint32_t sy, std::uint32_t x, std::uint32_t y,
                    std::uint32_t w, std::uint32_t h) {
    auto sat = [](std::uint32_t v) { return std::min<std::uint32_t>(v, 65535); };
    std::vector<Rgba> list;
    for (std::uint32_t r = 0; r < h; ++r)
        for (std::uint32_t c = 0; c < w; ++c) list.push_back(fb.get_pixel(sat(sx + c), sat(sy + r)));
    std::size_t i = 0;
    for (std::uint32_t r = 0; r < h; ++r)
        for (std::uint32_t c = 0; c < w; ++c) fb.put_pixel(sat(x + c), sat(y + r), list[i++]);
}

TEST(RfbUpdate, CopyRectBehavesAsIfCopiedFromTheUnchangedPicture) {
    struct Case {
        std::uint16_t sx, sy, x, y, w, h;
    };
    const Case cases[] = {
        {0, 0, 1, 0, 10, 6},         // one pixel right, overlapping
        {1, 0, 0, 0, 10, 6},         // one pixel left
        {2, 0, 2, 1, 5, 7},          // one row down
        {2, 3, 2, 1, 5, 5},          // two rows up
        {3, 2, 1, 4, 8, 4},          // diagonal
        {8, 5, 0, 0, 6, 4},          // source partly outside: transparent black
        {20, 20, 1, 1, 3, 3},        // source wholly outside
        {0, 0, 9, 6, 8, 8},          // destination hangs over the edges
        {65535, 65535, 0, 0, 2, 2},  // source at the saturating corner
        {0, 0, 65535, 0, 3, 3},      // destination outside
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.sx << "," << c.sy << " -> " << c.x << "," << c.y << " " << c.w << "x"
                                        << c.h);
        Framebuffer expected = patterned(12, 9);
        reference_copy(expected, c.sx, c.sy, c.x, c.y, c.w, c.h);
        Framebuffer fb = patterned(12, 9);
        ASSERT_TRUE(apply(fb, Script().update(1).rect(c.x, c.y, c.w, c.h, kEncodingCopyRect).u16(c.sx).u16(c.sy)));
        ASSERT_TRUE(std::ranges::equal(fb.pixels(), expected.pixels()));
    }
    Framebuffer fb = patterned(4, 4);
    EXPECT_EQ(error_of(apply(fb, Script().update(1).rect(0, 0, 4097, 4096, kEncodingCopyRect).u16(0).u16(0))),
              "RFB copy rectangle is too large");
    EXPECT_TRUE(apply(fb, Script().update(1).rect(0, 0, 4096, 4096, kEncodingCopyRect).u16(0).u16(0)));
}

Script rre(std::uint16_t x, std::uint16_t y, std::uint16_t w, std::uint16_t h, std::uint32_t count, Rgba background) {
    Script s;
    s.update(1).rect(x, y, w, h, kEncodingRre).u32(count).client_pixel(background[0], background[1], background[2]);
    return s;
}

TEST(RfbUpdate, RrePaintsBackgroundThenSubrectanglesInOrder) {
    Framebuffer fb = new_framebuffer(6, 5);
    Script s = rre(1, 1, 4, 3, 3, {9, 9, 9, 0});
    s.client_pixel(1, 0, 0).u16(0).u16(0).u16(2).u16(2);
    s.client_pixel(2, 0, 0).u16(1).u16(1).u16(1).u16(1);    // over the first
    s.client_pixel(3, 0, 0).u16(3).u16(2).u16(10).u16(10);  // clipped at the framebuffer's edge
    ASSERT_TRUE(apply(fb, s));
    const Rgba bg{9, 9, 9, 255}, a{1, 0, 0, 255}, b{2, 0, 0, 255}, c{3, 0, 0, 255};
    const Rgba rows[5][6] = {
        {kClear, kClear, kClear, kClear, kClear, kClear},
        {kClear, a, a, bg, bg, kClear},
        {kClear, a, b, bg, bg, kClear},
        {kClear, bg, bg, bg, c, c},
        {kClear, kClear, kClear, kClear, c, c},
    };
    for (std::uint32_t y = 0; y < 5; ++y)
        for (std::uint32_t x = 0; x < 6; ++x) EXPECT_EQ(fb.get_pixel(x, y), rows[y][x]) << x << "," << y;
}

TEST(RfbUpdate, RreLimits) {
    const Rgba red{255, 0, 0, 255};
    {
        // A million subrectangles of 16 pixels each: exactly the pixel work limit.
        Framebuffer fb = new_framebuffer(8, 8);
        Script s = rre(0, 0, 8, 8, kMaxRreSubrectangles, red);
        s.bytes.reserve(s.bytes.size() + 12 * kMaxRreSubrectangles);
        for (std::uint32_t i = 0; i < kMaxRreSubrectangles; ++i)
            s.client_pixel(0, 0, 255).u16(65000).u16(0).u16(4).u16(4);
        // The last one lands inside.
        s.bytes[s.bytes.size() - 8 + 0] = 0;
        s.bytes[s.bytes.size() - 8 + 1] = 0;
        EXPECT_TRUE(apply(fb, s)) << error_of(apply(fb, s));
        EXPECT_EQ(fb.get_pixel(0, 0), (Rgba{0, 0, 255, 255}));
        EXPECT_EQ(fb.get_pixel(7, 7), red);
    }
    Framebuffer fb = patterned(8, 8);
    const Framebuffer before = patterned(8, 8);
    EXPECT_EQ(error_of(apply(fb, rre(0, 0, 8, 8, kMaxRreSubrectangles + 1, red))),
              "RFB RRE update has too many subrectangles");
    EXPECT_EQ(error_of(apply(fb, rre(0, 0, 4097, 4096, 0, red))),
              "RRE background rectangle exceeds the pixel work limit");
    EXPECT_TRUE(apply(fb, rre(2, 2, 4096, 4096, 0, red)));
    EXPECT_EQ(fb.get_pixel(7, 7), red);
    EXPECT_EQ(fb.get_pixel(1, 1), before.get_pixel(1, 1));

    fb = patterned(8, 8);
    Script big_sub = rre(0, 0, 8, 8, 1, red);
    big_sub.client_pixel(0, 0, 1).u16(0).u16(0).u16(4097).u16(4096);
    EXPECT_EQ(error_of(apply(fb, big_sub)), "RRE subrectangle exceeds the pixel work limit");

    Script at = rre(0, 0, 8, 8, 1, red);
    at.client_pixel(0, 0, 1).u16(0).u16(0).u16(4096).u16(4096);
    EXPECT_TRUE(apply(fb, at));
    EXPECT_EQ(fb.get_pixel(3, 3), (Rgba{0, 0, 1, 255}));
    fb = patterned(8, 8);

    // 16,777,217 pixels in total: refused, and nothing of the rectangle is painted.
    Script over = rre(0, 0, 8, 8, 2, red);
    over.client_pixel(0, 0, 1).u16(0).u16(0).u16(4096).u16(4096);
    over.client_pixel(0, 0, 1).u16(0).u16(0).u16(1).u16(1);
    EXPECT_EQ(error_of(apply(fb, over)), "RRE subrectangles exceed the pixel work limit");
    EXPECT_TRUE(std::ranges::equal(fb.pixels(), before.pixels()));

    // One oversized record and then nothing: the limit error, not a wait for the rest.
    Script stalls = rre(0, 0, 8, 8, 1000, red);
    stalls.client_pixel(0, 0, 1).u16(0).u16(0).u16(4097).u16(4096);
    EXPECT_EQ(error_of(apply(fb, stalls)), "RRE subrectangle exceeds the pixel work limit");
    Script stalls_in_total = rre(0, 0, 8, 8, 1000, red);
    stalls_in_total.client_pixel(0, 0, 1).u16(0).u16(0).u16(4096).u16(4096);
    stalls_in_total.client_pixel(0, 0, 1).u16(0).u16(0).u16(1).u16(1);
    EXPECT_EQ(error_of(apply(fb, stalls_in_total)), "RRE subrectangles exceed the pixel work limit");

    Script cut = rre(0, 0, 8, 8, 2, red);
    cut.client_pixel(0, 0, 1).u16(0).u16(0).u16(1).u16(1).raw({1, 2});
    auto short_stream = apply(fb, cut);
    ASSERT_FALSE(short_stream);
    EXPECT_EQ(short_stream.error().kind, IoErrorKind::UnexpectedEof);
    EXPECT_TRUE(std::ranges::equal(fb.pixels(), before.pixels()));
}

TEST(RfbUpdate, PixelWorkIsBudgetedAcrossTheWholeUpdate) {
    // 64 x 64: a budget of 4 x 4096 + 1,048,576 = 1,064,960 pixels, exactly 260 full copies.
    ASSERT_EQ(update_work_budget(64, 64), 260u * 64 * 64);
    const Rgba red{255, 0, 0, 255};
    struct Case {
        const char* name;
        std::uint16_t rectangles;
        std::int32_t encoding;
        std::uint16_t x;  // 65535: every rectangle lies outside and costs nothing
        bool accepted;
    };
    const Case cases[] = {
        {"copies up to the budget", 260, kEncodingCopyRect, 0, true},
        {"one copy past it", 261, kEncodingCopyRect, 0, false},
        {"4096 full-screen copies", 4096, kEncodingCopyRect, 0, false},
        {"4096 full-screen RRE backgrounds", 4096, kEncodingRre, 0, false},
        {"4096 copies outside the framebuffer", 4096, kEncodingCopyRect, 65535, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Framebuffer fb = patterned(64, 64);
        Script s;
        s.update(c.rectangles);
        for (std::uint16_t i = 0; i < c.rectangles; ++i) {
            s.rect(c.x, 0, 64, 64, c.encoding);
            if (c.encoding == kEncodingCopyRect) s.u16(0).u16(0);
            if (c.encoding == kEncodingRre) s.u32(0).client_pixel(red[0], red[1], red[2]);
        }
        auto applied = apply(fb, s);
        if (c.accepted) {
            EXPECT_TRUE(applied) << error_of(applied);
            EXPECT_EQ(fb.generation(), 1u);
        } else {
            EXPECT_EQ(error_of(applied), "RFB update exceeds the pixel work budget");
            EXPECT_EQ(fb.generation(), 0u);
        }
    }

    // Subrectangles count as they are decoded, from the update's reserve first: a first
    // rectangle that paints the whole reserve passes, and a second one that would then pass
    // the budget paints nothing.
    Framebuffer fb = patterned(64, 64);
    Script over;
    over.update(2).rect(0, 0, 64, 64, kEncodingRre).u32(4096).client_pixel(0, 0, 0);
    for (int i = 0; i < 4096; ++i) over.client_pixel(8, 8, 8).u16(0).u16(0).u16(64).u16(64);
    over.rect(0, 0, 64, 64, kEncodingRre).u32(300).client_pixel(1, 2, 3);
    for (int i = 0; i < 300; ++i) over.client_pixel(9, 9, 9).u16(0).u16(0).u16(64).u16(64);
    EXPECT_EQ(error_of(apply(fb, over)), "RRE subrectangles exceed the pixel work limit");
    EXPECT_EQ(fb.get_pixel(5, 5), (Rgba{8, 8, 8, 255}));  // the first rectangle stays applied

    Script typical;
    typical.update(2).rect(0, 0, 64, 64, kEncodingRaw);
    for (int i = 0; i < 64 * 64; ++i) typical.client_pixel(7, 7, 7);
    typical.rect(0, 0, 64, 64, kEncodingRre).u32(64).client_pixel(1, 2, 3);
    for (std::uint16_t row = 0; row < 64; ++row) typical.client_pixel(4, 5, 6).u16(0).u16(row).u16(64).u16(1);
    ASSERT_TRUE(apply(fb, typical));
    EXPECT_EQ(fb.get_pixel(63, 63), (Rgba{4, 5, 6, 255}));
}

TEST(RfbUpdate, LargestHonestRreUpdateFitsTheBudget) {
    // 10,000 squares of 32 to 48 pixels over a 1920 x 1080 background: about 18 M pixels of
    // work, more than four times the desktop's area, which servers send and viewers show.
    Framebuffer fb = new_framebuffer(1920, 1080);
    std::mt19937 random(7);
    std::uniform_int_distribution<int> side(32, 48), x(0, 1920 - 48), y(0, 1080 - 48);
    Script s;
    s.update(1).rect(0, 0, 1920, 1080, kEncodingRre).u32(10000).client_pixel(1, 1, 1);
    std::uint64_t work = 1920 * 1080;
    for (int i = 0; i < 10000; ++i) {
        const int w = side(random), h = side(random);
        work += std::uint64_t(w) * h;
        s.client_pixel(static_cast<std::uint8_t>(i), 2, 3).u16(x(random)).u16(y(random)).u16(w).u16(h);
    }
    ASSERT_GT(work, update_work_budget(1920, 1080));
    ASSERT_TRUE(apply(fb, s));
    EXPECT_EQ(fb.generation(), 1u);
}

TEST(RfbUpdate, SnapshotsNeverChange) {
    Framebuffer fb = new_framebuffer(3, 3);
    Framebuffer first = snapshot(fb);
    EXPECT_EQ(first.pixels().data(), fb.pixels().data());  // shared until written
    // Updates that paint nothing leave the bytes shared.
    ASSERT_TRUE(apply(fb, Script().update(0)));
    ASSERT_TRUE(apply(fb, Script().update(1).rect(3, 0, 1, 1, kEncodingRaw).client_pixel(1, 1, 1)));
    EXPECT_EQ(first.pixels().data(), fb.pixels().data());
    EXPECT_EQ(fb.generation(), 2u);
    first = snapshot(fb);
    ASSERT_TRUE(apply(fb, Script().update(1).rect(0, 0, 1, 1, kEncodingRaw).client_pixel(7, 8, 9)));
    EXPECT_NE(first.pixels().data(), fb.pixels().data());
    EXPECT_EQ(first.generation(), 2u);
    EXPECT_EQ(first.get_pixel(0, 0), kClear);
    EXPECT_EQ(fb.generation(), 3u);
    EXPECT_EQ(fb.get_pixel(0, 0), (Rgba{7, 8, 9, 255}));

    Framebuffer second = snapshot(fb);
    fb.put_pixel(1, 1, {1, 1, 1, 1});
    EXPECT_EQ(second.get_pixel(1, 1), kClear);
    EXPECT_EQ(second.get_pixel(0, 0), (Rgba{7, 8, 9, 255}));

    // With no snapshot left, writes go to the same bytes.
    first = Framebuffer();
    second = Framebuffer();
    const std::uint8_t* before = fb.pixels().data();
    fb.put_pixel(2, 2, {2, 2, 2, 2});
    EXPECT_EQ(fb.pixels().data(), before);
    fb.put_pixel(3, 0, {5, 5, 5, 5});  // outside: ignored
    EXPECT_EQ(fb.get_pixel(3, 0), kClear);
}

// A buffer a snapshot let go of is written again, brought up to date first with only what
// changed since it was current: random updates of every kind that writes into the buffer
// it is given (Raw over parts, CopyRect from anywhere, RRE), with snapshots held and dropped
// in a random order, must leave exactly what a framebuffer never shared shows, and every
// snapshot exactly what it showed when taken.
TEST(RfbUpdate, ReusedBuffersMatchAFramebufferNeverShared) {
    constexpr std::uint16_t kW = 23, kH = 17;
    Framebuffer fb = new_framebuffer(kW, kH), reference = new_framebuffer(kW, kH);
    std::mt19937 random(11);
    auto pick = [&](int below) {
        return static_cast<std::uint16_t>(std::uniform_int_distribution<int>(0, below - 1)(random));
    };
    struct Held {
        Framebuffer snapshot;
        std::vector<std::uint8_t> bytes;
    };
    std::vector<Held> held;
    for (int step = 0; step < 400; ++step) {
        // Rectangles may reach past the right and bottom edges.
        const std::uint16_t x = pick(kW), y = pick(kH), w = static_cast<std::uint16_t>(1 + pick(kW)),
                            h = static_cast<std::uint16_t>(1 + pick(kH));
        Script s;
        s.update(1);
        switch (pick(3)) {
        case 0:
            s.rect(x, y, w, h, kEncodingRaw);
            for (int i = 0; i < w * h; ++i)
                s.client_pixel(static_cast<std::uint8_t>(step), static_cast<std::uint8_t>(i), 9);
            break;
        case 1: s.rect(x, y, w, h, kEncodingCopyRect).u16(pick(kW)).u16(pick(kH)); break;
        default:
            s.rect(x, y, w, h, kEncodingRre).u32(1).client_pixel(static_cast<std::uint8_t>(step), 1, 2);
            s.client_pixel(3, static_cast<std::uint8_t>(step), 4).u16(pick(w)).u16(pick(h)).u16(1).u16(1);
            break;
        }
        ASSERT_TRUE(apply(fb, s));
        ASSERT_TRUE(apply(reference, s));
        ASSERT_TRUE(std::ranges::equal(fb.pixels(), reference.pixels())) << "step " << step;
        if (pick(3) != 0) {
            held.push_back({snapshot(fb), {fb.pixels().begin(), fb.pixels().end()}});
        }
        while (held.size() > 3 || (!held.empty() && pick(2) == 0))
            held.erase(held.begin() + pick(static_cast<int>(held.size())));
        for (const Held& h : held) ASSERT_TRUE(std::ranges::equal(h.snapshot.pixels(), h.bytes)) << "step " << step;
    }

    // Two snapshots in a row, the first dropped: the next write goes into the first's bytes.
    Framebuffer fresh = new_framebuffer(4, 4);
    Framebuffer first = snapshot(fresh);
    const std::uint8_t* first_bytes = first.pixels().data();
    fresh.put_pixel(0, 0, {1, 2, 3, 255});
    Framebuffer second = snapshot(fresh);
    first = Framebuffer();
    fresh.put_pixel(1, 0, {4, 5, 6, 255});
    EXPECT_EQ(fresh.pixels().data(), first_bytes);
    EXPECT_EQ(fresh.get_pixel(0, 0), (Rgba{1, 2, 3, 255}));
    EXPECT_EQ(second.get_pixel(1, 0), kClear);
}

TEST(RfbServerMessages, OtherMessagesAreReadPast) {
    Framebuffer fb = new_framebuffer(2, 2);
    DecoderState decoders;
    struct Case {
        std::uint8_t type;
        Script body;
        ServerMessage expected;
    };
    Script cmap;
    cmap.u8(0).u16(0).u16(3).fill(18, 0xAB);
    const Case cases[] = {
        {2, Script(), ServerMessage::Bell},
        {3, Script().fill(3, 0).u32(0), ServerMessage::ServerCutText},
        {3, Script().fill(3, 0).u32(5).text("hello"), ServerMessage::ServerCutText},
        {1, cmap, ServerMessage::SetColourMapEntries},
        {0, Script().update(0), ServerMessage::FramebufferUpdate},
        {150, Script(), ServerMessage::EndOfContinuousUpdates},
        {248, Script().fill(3, 0).u32(kFenceBlockBefore).u8(0), ServerMessage::Fence},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(int{c.type});
        Script s;
        s.u8(c.type).bytes.insert(s.bytes.end(), c.body.bytes.begin(), c.body.bytes.end());
        s.u8(0x42);  // the next message's first byte stays unread
        MemoryStream stream(s.bytes);
        auto handled = read_server_message(stream, fb, kClientPixelFormat, decoders);
        ASSERT_TRUE(handled) << handled.error().message;
        EXPECT_EQ(*handled, c.expected);
        EXPECT_EQ(stream.remaining(), 1u);
    }
    EXPECT_EQ(fb.generation(), 1u);  // only the FramebufferUpdate counted

    EXPECT_FALSE(decoders.fence_request) << "an answer to a fence of the client's asks for nothing";

    // A fence request is kept until the caller answers it with the same payload.
    Script fence;
    fence.u8(248).fill(3, 0).u32(kFenceRequest | kFenceBlockBefore | kFenceSyncNext | 0x100).u8(3).raw({7, 8, 9});
    MemoryStream fence_stream(fence.bytes);
    ASSERT_TRUE(read_server_message(fence_stream, fb, kClientPixelFormat, decoders));
    ASSERT_TRUE(decoders.fence_request);
    EXPECT_EQ(fence_answer_message(*decoders.fence_request),
              (std::vector<std::uint8_t>{248, 0, 0, 0, 0, 0, 0, 5, 3, 7, 8, 9}));
    Script long_fence;
    long_fence.u8(248).fill(3, 0).u32(kFenceRequest).u8(65).fill(65, 0);
    MemoryStream long_stream(long_fence.bytes);
    auto too_long = read_server_message(long_stream, fb, kClientPixelFormat, decoders);
    ASSERT_FALSE(too_long);
    EXPECT_EQ(too_long.error().message, "RFB fence payload is too long");

    MemoryStream unknown(std::vector<std::uint8_t>{7});
    auto bad = read_server_message(unknown, fb, kClientPixelFormat, decoders);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message, "unknown server message 7");

    // A huge clipboard length with nothing behind it ends the stream; nothing is allocated for it.
    Script huge;
    huge.u8(3).fill(3, 0).u32(0x7FFFFFFF).text("abc");
    MemoryStream cut(huge.bytes);
    auto ended = read_server_message(cut, fb, kClientPixelFormat, decoders);
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error().kind, IoErrorKind::UnexpectedEof);
}

TEST(RfbServerMessages, WaitingForAMessageIsNotAStallButStoppingInsideOneIs) {
    using namespace std::chrono_literals;
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    platform::UniqueFd server(fds[1]);
    TcpStream stream{platform::UniqueFd(fds[0])};
    Framebuffer fb = new_framebuffer(4, 4);
    const MessageTimeouts timeouts{20ms, 60ms};
    DecoderState decoders;

    auto idle = read_server_message(stream, fb, kClientPixelFormat, decoders, timeouts);
    ASSERT_FALSE(idle);
    EXPECT_EQ(idle.error().kind, IoErrorKind::WouldBlock);

    // A Bell after the idle wait is read as usual: nothing was lost.
    ASSERT_EQ(::send(server.get(), "\x02", 1, MSG_NOSIGNAL), 1);
    auto bell = read_server_message(stream, fb, kClientPixelFormat, decoders, timeouts);
    ASSERT_TRUE(bell) << bell.error().message;
    EXPECT_EQ(*bell, ServerMessage::Bell);

    // A FramebufferUpdate that stops after its rectangle header.
    Script cut;
    cut.u8(0).update(1).rect(0, 0, 4, 4, kEncodingRaw).fill(5, 1);
    ASSERT_EQ(::send(server.get(), cut.bytes.data(), cut.bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(cut.bytes.size()));
    auto stalled = read_server_message(stream, fb, kClientPixelFormat, decoders, timeouts);
    ASSERT_FALSE(stalled);
    EXPECT_EQ(stalled.error().kind, IoErrorKind::TimedOut);
    EXPECT_EQ(stalled.error().message, "Connection timed out");
}

}  // namespace
}  // namespace remote::rfb
