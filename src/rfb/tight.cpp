// Tight: one rectangle as a fill colour, a JPEG image, or pixels (copied, through a palette,
// or through the gradient filter) compressed on one of four zlib streams. Its colours are
// "TPIXEL"s: red, green, blue bytes when the pixel format is 24-bit colour in 32 bits, the
// pixel's own bytes otherwise.
#include <array>
#include <bit>
#include <cstring>
#include <memory>
#include <vector>

#include <fmt/format.h>
#include <turbojpeg.h>

#include "rfb/decoding.h"

namespace remote::rfb::decoding {

using platform::invalid_data;
using platform::IoResult;
using platform::Stream;

namespace {

// The compression methods in the control byte's high four bits; 0 to 7 are basic compression.
constexpr std::uint8_t kFill = 8;
// The largest method accepted; control bytes with 10 to 15 in their high four bits are rejected.
constexpr std::uint8_t kJpeg = 9;
// Filters of basic compression.
constexpr std::uint8_t kFilterCopy = 0;
constexpr std::uint8_t kFilterPalette = 1;
constexpr std::uint8_t kFilterGradient = 2;
// Data shorter than this is sent as it is, without zlib.
constexpr std::size_t kMinToCompress = 12;
// The largest JPEG the three-byte compact length can announce.
constexpr std::uint32_t kMaxCompactLength = (1u << 22) - 1;

// When this holds, each colour on the wire is three bytes instead of four.
bool is_tpixel_format(const PixelFormat& f) {
    return f.true_colour && f.bits_per_pixel == 32 && f.depth == 24 && f.red_max == 255 && f.green_max == 255 &&
           f.blue_max == 255;
}

// Converts TPIXELs to framebuffer words.
struct TightPixels {
    const PixelFormat& format;
    // Both defaults read format, so it must stay declared before them.
    bool three = is_tpixel_format(format);
    PixelRowDecoder row = framebuffer_row_decoder_for(format);

    // For example 3 for the 32-bit, depth-24 format and 2 for a 16-bit one.
    unsigned bytes() const { return three ? 3 : bytes_per_pixel(format); }
    void decode(const std::uint8_t* in, std::uint8_t* out, std::size_t count) const {
        if (!three) return row(format, in, out, count);
        for (std::size_t i = 0; i < count; ++i) {
            // TPIXEL bytes are red, green, blue in that order; alpha is set to 255.
            const std::uint32_t word = framebuffer_word({in[3 * i], in[3 * i + 1], in[3 * i + 2], 255});
            std::memcpy(out + 4 * i, &word, 4);
        }
    }
};

// 7 bits in each of the first two bytes, with the high bit saying another byte follows, and
// 8 in the third.
IoResult<std::uint32_t> read_compact_length(Stream& stream) {
    // For example 0x90 then 0x4E gives 0x10 plus 78 shifted left by 7, which is 10000, and stops
    // there since 0x4E has no high bit.
    std::uint32_t length = 0;
    for (unsigned i = 0; i < 3; ++i) {
        REMOTE_TRY_ASSIGN(const std::uint8_t b, platform::read_u8(stream));
        // All eight bits of the third byte are length, so the largest value is 2^22 − 1.
        if (i == 2) return length | std::uint32_t{b} << 14;
        length |= std::uint32_t{b & 0x7fu} << (7 * i);
        if (!(b & 0x80)) break;
    }
    return length;
}

// Where basic compression's data comes from: as it is when short, else through zlib.
class TightData {
public:
    // Short data carries no length prefix; the caller's size, the decoded byte count, decides
    // which form follows.
    [[nodiscard]] IoResult<void> start(Stream& stream, ZlibStream& zlib, std::uint64_t size) {
        if (size < kMinToCompress) {
            REMOTE_TRY_ASSIGN(auto bytes, stream.read_view(size));
            small_.assign(bytes.begin(), bytes.end());
            return {};
        }
        REMOTE_TRY_ASSIGN(const std::uint32_t compressed, read_compact_length(stream));
        reader_.emplace(zlib, stream, compressed, kTightShortText, kTightPastText);
        return {};
    }
    [[nodiscard]] IoResult<void> read(std::span<std::uint8_t> out) {
        if (reader_) return reader_->read(out);
        // apply_tight reads exactly the size given to start, so taken_ stays within small_.
        std::memcpy(out.data(), small_.data() + taken_, out.size());
        taken_ += out.size();
        return {};
    }
    // Only the zlib path has anything left to check at the end.
    [[nodiscard]] IoResult<void> finish() { return reader_ ? reader_->finish() : IoResult<void>{}; }

private:
    std::optional<InflateReader> reader_;
    std::vector<std::uint8_t> small_;
    std::size_t taken_ = 0;
};

// Red, green, blue each predicted from the pixels left, above and above-left.
void undo_gradient(const std::uint8_t* above, std::uint8_t* row, std::uint32_t width) {
    // The row holds differences and is rebuilt in place from left to right, so left reads bytes
    // already restored; missing neighbours count as 0. With left 100, up 120 and up-left 90 the
    // prediction is 130, and a stored 250 becomes (250 + 130) mod 256 = 124.
    for (std::uint32_t x = 0; x < width; ++x) {
        for (unsigned c = 0; c < 3; ++c) {
            const int left = x > 0 ? row[3 * (x - 1) + c] : 0;
            const int up = above[3 * x + c];
            const int up_left = x > 0 ? above[3 * (x - 1) + c] : 0;
            const int predicted = std::clamp(left + up - up_left, 0, 255);
            row[3 * x + c] = static_cast<std::uint8_t>(row[3 * x + c] + predicted);
        }
    }
}

IoResult<void> apply_jpeg(Stream& stream, Framebuffer& fb, const Rectangle& rect, std::uint8_t* pixels) {
    // The whole JPEG is read before decoding, even when nothing of it is visible, so the stream
    // stays in step.
    REMOTE_TRY_ASSIGN(const std::uint32_t length, read_compact_length(stream));
    std::vector<std::uint8_t> jpeg(length);
    REMOTE_TRY(stream.read_exact(jpeg));
    std::unique_ptr<void, int (*)(tjhandle)> decoder(tjInitDecompress(), tjDestroy);
    if (!decoder) return invalid_data("the JPEG decoder could not start");
    int width = 0, height = 0, subsampling = 0, colourspace = 0;
    if (tjDecompressHeader3(decoder.get(), jpeg.data(), jpeg.size(), &width, &height, &subsampling, &colourspace) !=
        0) {
        return invalid_data("invalid Tight JPEG data");
    }
    // Only the header is decoded at first; its size must equal the rectangle's.
    if (width != rect.width || height != rect.height) {
        return invalid_data("Tight JPEG image does not match the rectangle");
    }
    if (!pixels) return {};
    const Visible v = visible_part(fb, rect);
    // BGRA on a little-endian machine and ARGB on a big-endian one both lay the bytes out as a
    // framebuffer word.
    auto decode = [&](std::uint8_t* out, int pitch) {
        return tjDecompress2(decoder.get(), jpeg.data(), jpeg.size(), out, width, pitch, height,
                             std::endian::native == std::endian::little ? TJPF_BGRA : TJPF_ARGB,
                             TJFLAG_ACCURATEDCT) == 0;
    };
    // Straight into the framebuffer where it fits, as servers send it; an image that the
    // framebuffer's edge cuts goes through a copy first.
    if (v.columns == rect.width && v.rows == rect.height) {
        // A pitch of one framebuffer row puts each image row below the last; a rectangle at (10,
        // 5) in an 800-pixel-wide framebuffer starts at byte (5 × 800 + 10) × 4 = 16040.
        const int pitch = fb.width() * 4;
        if (!decode(pixels + (std::size_t{rect.y} * fb.width() + rect.x) * 4, pitch)) {
            return invalid_data("invalid Tight JPEG data");
        }
        return {};
    }
    std::vector<std::uint8_t> image(std::size_t{rect.width} * rect.height * 4);
    // Pitch 0 means rows of exactly width × 4 bytes; put_block then copies only the visible part.
    if (!decode(image.data(), 0)) return invalid_data("invalid Tight JPEG data");
    put_block(fb, pixels, rect.x, rect.y, rect.width, rect.height, image.data(), rect.width);
    return {};
}

}  // namespace

IoResult<void> apply_tight(Stream& stream, Framebuffer& fb, const PixelFormat& format, const Rectangle& rect,
                           WorkBudget& budget, DecoderState& state) {
    REMOTE_TRY_ASSIGN(const std::uint8_t control, platform::read_u8(stream));
    // Bits 0 to 3 of the control reset the matching zlib streams before this rectangle uses any of
    // them.
    for (unsigned i = 0; i < 4; ++i) {
        if (control & (1u << i)) state.tight[i].reset();
    }
    const std::uint8_t method = control >> 4;
    if (method > kJpeg) return invalid_data(fmt::format("invalid Tight compression control {}", control));
    ++(method == kJpeg ? state.counts.tight_jpeg : state.counts.tight);
    REMOTE_TRY(check_rectangle_size(rect, "RFB Tight rectangle is too large"));
    const Visible v = visible_part(fb, rect);
    REMOTE_TRY(budget.spend(area(v)));
    // With nothing visible, pixels stays null and the data is still read, just not painted.
    std::uint8_t* pixels = v.columns > 0 ? fb.writable_pixels({rect.x, rect.y, v.columns, v.rows}) : nullptr;
    const TightPixels tpixels{format};
    const unsigned tp = tpixels.bytes();

    if (method == kFill) {
        // A fill is one colour for the whole rectangle; fill clips it to the framebuffer.
        REMOTE_TRY_ASSIGN(auto wire, stream.read_view(tp));
        std::uint32_t word;
        tpixels.decode(wire.data(), reinterpret_cast<std::uint8_t*>(&word), 1);
        if (pixels) fill(fb, pixels, rect.x, rect.y, rect.width, rect.height, rgba_of_framebuffer_word(word));
        return {};
    }
    if (method == kJpeg) return apply_jpeg(stream, fb, rect, pixels);

    std::uint8_t filter = kFilterCopy;
    // Bit 2 of the method says a filter byte follows, and its low two bits pick the zlib stream:
    // control 0x61 resets stream 0, reads a filter and inflates on stream 2.
    if (method & 4) {
        REMOTE_TRY_ASSIGN(filter, platform::read_u8(stream));
    }
    if (filter > kFilterGradient) return invalid_data(fmt::format("invalid Tight filter {}", filter));
    // The gradient works on three bytes per pixel, so other formats cannot use it.
    if (filter == kFilterGradient && !tpixels.three) {
        return invalid_data("Tight gradient filter needs 24-bit colour");
    }
    std::array<std::uint8_t, 256 * 4> palette{};
    std::uint32_t palette_size = 0;
    if (filter == kFilterPalette) {
        REMOTE_TRY_ASSIGN(const std::uint8_t last, platform::read_u8(stream));
        // The byte is the last index, so 0 to 255 gives 1 to 256 colours, stored as framebuffer
        // words.
        palette_size = last + 1u;
        REMOTE_TRY_ASSIGN(auto wire, stream.read_view(std::size_t{palette_size} * tp));
        tpixels.decode(wire.data(), palette.data(), palette_size);
    }
    // Two colours or fewer take one bit per pixel, most significant first, with rows padded to
    // whole bytes: a width of 10 needs 2 bytes a row.
    const bool one_bit = filter == kFilterPalette && palette_size <= 2;
    const std::size_t row_bytes =
        filter == kFilterPalette ? (one_bit ? (rect.width + 7u) / 8u : rect.width) : std::size_t{rect.width} * tp;
    TightData data;
    REMOTE_TRY(data.start(stream, state.tight[method & 3], row_bytes * rect.height));
    // above starts as zeros, standing for the row over the rectangle's first.
    std::vector<std::uint8_t> row(row_bytes), above(filter == kFilterGradient ? row_bytes : 0);
    std::vector<std::uint8_t> rgba(std::size_t{rect.width} * 4);
    for (std::uint32_t r = 0; r < rect.height; ++r) {
        REMOTE_TRY(data.read(row));
        if (filter == kFilterGradient) {
            undo_gradient(above.data(), row.data(), rect.width);
            above = row;
        }
        if (filter == kFilterPalette) {
            for (std::uint32_t x = 0; x < rect.width; ++x) {
                const std::uint32_t index = one_bit ? (row[x / 8] >> (7 - x % 8)) & 1u : row[x];
                // An index at or past the palette's size is refused, such as a set bit with a
                // one-colour palette.
                if (index >= palette_size) return invalid_data("Tight palette index outside the palette");
                std::memcpy(rgba.data() + 4 * x, palette.data() + 4 * index, 4);
            }
        } else {
            tpixels.decode(row.data(), rgba.data(), rect.width);
        }
        // Rows past the visible part are still read to keep the stream in step, but are not
        // painted.
        if (r < v.rows) put_block(fb, pixels, rect.x, rect.y + r, v.columns, 1, rgba.data(), rect.width);
    }
    return data.finish();
}

}  // namespace remote::rfb::decoding
