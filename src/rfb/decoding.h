#pragma once
// What the rectangle decoders share inside rfb: the rectangle, the update's work budget,
// clipping against the framebuffer, and the decoders of the compressed encodings. Not for
// use outside this module.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "platform/result.h"
#include "platform/stream.h"
#include "rfb/framebuffer.h"
#include "rfb/inflate.h"
#include "rfb/pixel_format.h"
#include "rfb/update.h"

namespace remote::rfb::decoding {

struct Rectangle {
    std::uint16_t x, y, width, height;
};

// What is left of the update's pixel work budget and of its subrectangle reserve.
class WorkBudget {
public:
    explicit WorkBudget(std::uint64_t pixels) : total_(pixels) {}
    // Takes `pixels` from the budget, or fails when they are not there.
    [[nodiscard]] platform::IoResult<void> spend(std::uint64_t pixels) {
        if (pixels > total_ - spent_) return platform::invalid_data(kUpdateOverBudgetText);
        spent_ += pixels;
        return {};
    }
    // Takes subrectangle pixels from the reserve, and what it lacks from the budget.
    [[nodiscard]] platform::IoResult<void> spend_subrectangle(std::uint64_t pixels) {
        const std::uint64_t reserved = std::min(pixels, reserve_left_);
        REMOTE_TRY(spend(pixels - reserved));
        reserve_left_ -= reserved;
        return {};
    }
    // Raises the budget to `pixels` in all, for a framebuffer that grew during the update:
    // the new picture follows in the same update. Only ever raised, so resizing back and
    // forth gains nothing.
    void raise_to(std::uint64_t pixels) { total_ = std::max(total_, pixels); }

private:
    std::uint64_t total_;
    std::uint64_t spent_ = 0;
    std::uint64_t reserve_left_ = kUpdateSubrectangleReserve;
};

// Where a rectangle meets the framebuffer. Positions are origin plus offset; a sum past
// 65535 would saturate there, which lies outside every framebuffer, so plain clipping
// against the framebuffer's size gives the same pixels.
struct Visible {
    std::uint32_t columns = 0;  // visible columns from the rectangle's left edge
    std::uint32_t rows = 0;     // visible rows from its top edge
};

inline Visible visible_part(const Framebuffer& fb, std::uint32_t x, std::uint32_t y, std::uint32_t width,
                            std::uint32_t height) {
    Visible v;
    if (x < fb.width()) v.columns = std::min<std::uint32_t>(width, fb.width() - x);
    if (y < fb.height()) v.rows = std::min<std::uint32_t>(height, fb.height() - y);
    if (v.columns == 0 || v.rows == 0) return {};
    return v;
}

inline Visible visible_part(const Framebuffer& fb, const Rectangle& r) {
    return visible_part(fb, r.x, r.y, r.width, r.height);
}

inline std::uint64_t area(const Visible& v) {
    return std::uint64_t{v.columns} * v.rows;
}

// Where a part of a rectangle lands: its offset added to the rectangle's origin, saturating
// at 65535, which lies outside every framebuffer.
inline std::uint32_t offset_origin(std::uint16_t origin, std::uint32_t offset) {
    return std::min<std::uint32_t>(std::uint32_t{origin} + offset, 65535);
}

// Paints `value` over the visible part of (x, y, width, height).
void fill(Framebuffer& fb, std::uint8_t* pixels, std::uint32_t x, std::uint32_t y, std::uint32_t width,
          std::uint32_t height, Rgba value);

// Copies the visible part of a block of RGBA pixels (`width` × `height`, rows `stride`
// pixels apart) to (x, y).
void put_block(Framebuffer& fb, std::uint8_t* pixels, std::uint32_t x, std::uint32_t y, std::uint32_t width,
               std::uint32_t height, const std::uint8_t* block, std::uint32_t stride);

// Pixels one rectangle of a compressed encoding may cover: the largest framebuffer.
[[nodiscard]] platform::IoResult<void> check_rectangle_size(const Rectangle& rect, const char* too_large_text);

// The compressed encodings, each after its rectangle header. Each spends the pixels it
// writes from `budget` before writing them.
[[nodiscard]] platform::IoResult<void> apply_hextile(platform::Stream& stream, Framebuffer& fb,
                                                     const PixelFormat& format, const Rectangle& rect,
                                                     WorkBudget& budget);
[[nodiscard]] platform::IoResult<void> apply_zlib(platform::Stream& stream, Framebuffer& fb, const PixelFormat& format,
                                                  const Rectangle& rect, WorkBudget& budget, ZlibStream& zlib);
[[nodiscard]] platform::IoResult<void> apply_zrle(platform::Stream& stream, Framebuffer& fb, const PixelFormat& format,
                                                  const Rectangle& rect, WorkBudget& budget, ZlibStream& zlib);
[[nodiscard]] platform::IoResult<void> apply_tight(platform::Stream& stream, Framebuffer& fb, const PixelFormat& format,
                                                   const Rectangle& rect, WorkBudget& budget, DecoderState& state);

}  // namespace remote::rfb::decoding
