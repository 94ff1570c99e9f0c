#include "rfb/update.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "platform/result.h"

namespace remote::rfb {

using platform::invalid_data;
using platform::IoError;
using platform::IoErrorKind;
using platform::IoResult;
using platform::kTimedOutText;
using platform::load_be;
using platform::read_u8;
using platform::skip_bytes;
using platform::Stream;

namespace {

// Raw pixel data taken from the stream per view: small enough that the stream's buffer
// rarely has to move leftover bytes, large enough to hold a whole 64 × 64 tile.
constexpr std::size_t kRawViewBytes = 32 * 1024;

struct Rectangle {
    std::uint16_t x, y, width, height;
};

// What is left of the update's pixel work budget and of its subrectangle reserve.
class WorkBudget {
public:
    explicit WorkBudget(std::uint64_t pixels) : left_(pixels) {}
    // Takes `pixels` from the budget, or fails when they are not there.
    [[nodiscard]] IoResult<void> spend(std::uint64_t pixels) {
        if (pixels > left_) return invalid_data(kUpdateOverBudgetText);
        left_ -= pixels;
        return {};
    }
    // Takes subrectangle pixels from the reserve, and what it lacks from the budget.
    [[nodiscard]] IoResult<void> spend_subrectangle(std::uint64_t pixels) {
        const std::uint64_t reserved = std::min(pixels, reserve_left_);
        REMOTE_TRY(spend(pixels - reserved));
        reserve_left_ -= reserved;
        return {};
    }

private:
    std::uint64_t left_;
    std::uint64_t reserve_left_ = kUpdateSubrectangleReserve;
};

// Where the rectangle meets the framebuffer. Positions are origin plus offset; a sum past
// 65535 would saturate there, which lies outside every framebuffer, so plain clipping
// against the framebuffer's size gives the same pixels.
struct Visible {
    std::uint32_t columns = 0;  // visible columns from the rectangle's left edge
    std::uint32_t rows = 0;     // visible rows from its top edge
};

Visible visible_part(const Framebuffer& fb, std::uint32_t x, std::uint32_t y, std::uint32_t width,
                     std::uint32_t height) {
    Visible v;
    if (x < fb.width()) v.columns = std::min<std::uint32_t>(width, fb.width() - x);
    if (y < fb.height()) v.rows = std::min<std::uint32_t>(height, fb.height() - y);
    if (v.columns == 0 || v.rows == 0) return {};
    return v;
}

void fill(Framebuffer& fb, std::uint8_t* pixels, std::uint32_t x, std::uint32_t y, std::uint32_t width,
          std::uint32_t height, Rgba value) {
    Visible v = visible_part(fb, x, y, width, height);
    if (v.columns == 0) return;
    std::uint32_t word;
    std::memcpy(&word, value.data(), 4);
    for (std::uint32_t r = 0; r < v.rows; ++r) {
        std::uint8_t* row = pixels + ((std::size_t{y} + r) * fb.width() + x) * 4;
        for (std::uint32_t c = 0; c < v.columns; ++c) std::memcpy(row + 4 * c, &word, 4);
    }
}

std::uint64_t area(const Visible& v) {
    return std::uint64_t{v.columns} * v.rows;
}

[[nodiscard]] IoResult<void> apply_raw(Stream& stream, Framebuffer& fb, const PixelFormat& format,
                                       const Rectangle& rect, WorkBudget& budget) {
    const unsigned bpp = bytes_per_pixel(format);
    const std::uint64_t total = std::uint64_t{rect.width} * rect.height * bpp;
    if (total > kMaxRawRectangleBytes) return invalid_data("RFB raw rectangle is too large");
    if (total == 0) return {};
    const std::size_t row_bytes = std::size_t{rect.width} * bpp;
    Visible v = visible_part(fb, rect.x, rect.y, rect.width, rect.height);
    if (auto spent = budget.spend(area(v)); !spent) return spent;
    std::uint8_t* pixels = v.columns > 0 ? fb.writable_pixels() : nullptr;
    // Rows are decoded straight from the stream's own buffer, several rows per view so that
    // an update of many small tiles costs one view per tile.
    const PixelRowDecoder decode = row_decoder_for(format);
    const std::uint32_t rows_per_view = static_cast<std::uint32_t>(std::max<std::size_t>(1, kRawViewBytes / row_bytes));
    for (std::uint32_t r = 0; r < rect.height;) {
        const std::uint32_t rows = std::min<std::uint32_t>(rows_per_view, rect.height - r);
        REMOTE_TRY_ASSIGN(auto view, stream.read_view(rows * row_bytes));
        for (std::uint32_t i = 0; i < rows; ++i, ++r) {
            if (r >= v.rows || v.columns == 0) continue;
            std::uint8_t* out = pixels + ((std::size_t{rect.y} + r) * fb.width() + rect.x) * 4;
            decode(format, view.data() + i * row_bytes, out, v.columns);
        }
    }
    return {};
}

[[nodiscard]] IoResult<void> apply_copy_rect(Stream& stream, Framebuffer& fb, const Rectangle& rect,
                                             WorkBudget& budget) {
    REMOTE_TRY_ASSIGN(auto source, stream.read_view(4));
    const std::uint32_t sx = load_be<std::uint16_t>(source.data());
    const std::uint32_t sy = load_be<std::uint16_t>(source.data() + 2);
    if (std::uint64_t{rect.width} * rect.height > kMaxRectanglePixels) {
        return invalid_data("RFB copy rectangle is too large");
    }
    Visible v = visible_part(fb, rect.x, rect.y, rect.width, rect.height);
    if (v.columns == 0) return {};
    if (auto spent = budget.spend(area(v)); !spent) return spent;
    std::uint8_t* pixels = fb.writable_pixels();
    // Source columns that lie inside; the rest of each row reads as transparent black.
    const std::uint32_t inside = sx < fb.width() ? std::min<std::uint32_t>(v.columns, fb.width() - sx) : 0;
    const std::size_t stride = std::size_t{fb.width()} * 4;
    // Rows go in the order that reads every source row before it is overwritten, so the
    // result is that of copying from the unchanged picture; memmove handles one row.
    const bool bottom_up = rect.y > sy;
    for (std::uint32_t i = 0; i < v.rows; ++i) {
        const std::uint32_t r = bottom_up ? v.rows - 1 - i : i;
        std::uint8_t* dst = pixels + (rect.y + r) * stride + std::size_t{rect.x} * 4;
        std::uint32_t copied = 0;
        if (sy + r < fb.height() && inside > 0) {
            std::memmove(dst, pixels + (sy + r) * stride + sx * 4, std::size_t{inside} * 4);
            copied = inside;
        }
        std::memset(dst + std::size_t{copied} * 4, 0, std::size_t{v.columns - copied} * 4);
    }
    return {};
}

struct Subrectangle {
    Rgba value;
    std::uint16_t x, y, width, height;
};

// Where a subrectangle lands: its offset added to the rectangle's origin, saturating at
// 65535, which lies outside every framebuffer.
std::uint32_t subrectangle_origin(std::uint16_t origin, std::uint16_t offset) {
    return std::min<std::uint32_t>(std::uint32_t{origin} + offset, 65535);
}

[[nodiscard]] IoResult<void> apply_rre(Stream& stream, Framebuffer& fb, const PixelFormat& format,
                                       const Rectangle& rect, WorkBudget& budget) {
    REMOTE_TRY_ASSIGN(auto count, read_u32(stream));
    if (count > kMaxRreSubrectangles) return invalid_data("RFB RRE update has too many subrectangles");
    if (std::uint64_t{rect.width} * rect.height > kMaxRectanglePixels) {
        return invalid_data("RRE background rectangle exceeds the pixel work limit");
    }
    const unsigned bpp = bytes_per_pixel(format);
    REMOTE_TRY_ASSIGN(auto background, stream.read_view(bpp));
    const Rgba background_value = decode_pixel(format, background);
    if (auto spent = budget.spend(area(visible_part(fb, rect.x, rect.y, rect.width, rect.height))); !spent) {
        return spent;
    }

    // Everything is read and checked before anything is painted. Each record is checked as
    // soon as it arrives, so a server that sends one record past a limit and then stalls
    // gets the limit error instead of a client waiting for the rest of a batch.
    const std::size_t record = bpp + 8;
    std::vector<Subrectangle> subrectangles;
    subrectangles.reserve(std::min<std::uint32_t>(count, 65536));
    std::uint64_t work = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        REMOTE_TRY_ASSIGN(auto bytes, stream.read_view(record));
        const std::uint8_t* p = bytes.data();
        const Subrectangle s{decode_pixel(format, {p, bpp}), load_be<std::uint16_t>(p + bpp),
                             load_be<std::uint16_t>(p + bpp + 2), load_be<std::uint16_t>(p + bpp + 4),
                             load_be<std::uint16_t>(p + bpp + 6)};
        const std::uint64_t size = std::uint64_t{s.width} * s.height;
        if (size > kMaxRectanglePixels) return invalid_data("RRE subrectangle exceeds the pixel work limit");
        work += size;
        if (work > kMaxRectanglePixels) return invalid_data(kRreSubrectanglesOverLimitText);
        const Visible painted =
            visible_part(fb, subrectangle_origin(rect.x, s.x), subrectangle_origin(rect.y, s.y), s.width, s.height);
        // Past the update's budget the subrectangles are what the server overdid.
        if (!budget.spend_subrectangle(area(painted))) return invalid_data(kRreSubrectanglesOverLimitText);
        subrectangles.push_back(s);
    }

    std::uint8_t* pixels = fb.writable_pixels();
    fill(fb, pixels, rect.x, rect.y, rect.width, rect.height, background_value);
    for (const Subrectangle& s : subrectangles) {
        fill(fb, pixels, subrectangle_origin(rect.x, s.x), subrectangle_origin(rect.y, s.y), s.width, s.height,
             s.value);
    }
    return {};
}

}  // namespace

std::uint64_t update_work_budget(std::uint16_t width, std::uint16_t height) {
    return kUpdateWorkPerPixel * width * height + kUpdateWorkAllowance;
}

namespace {

[[nodiscard]] IoResult<void> apply_rectangles(Stream& stream, Framebuffer& fb, const PixelFormat& format) {
    if (fb.generation() == std::numeric_limits<std::uint64_t>::max()) {
        return invalid_data("RFB framebuffer generation exhausted");
    }
    REMOTE_TRY_ASSIGN(auto header, stream.read_view(3));
    const std::uint32_t rectangles = load_be<std::uint16_t>(header.data() + 1);
    if (rectangles > kMaxRectangles) return invalid_data("RFB update has too many rectangles");
    const unsigned bpp = bytes_per_pixel(format);
    if (bpp < 1 || bpp > 4) return invalid_data("invalid RFB pixel format");

    WorkBudget budget(update_work_budget(fb.width(), fb.height()));
    // The buffer becomes this framebuffer's own (copied if a snapshot shares it) only when a
    // rectangle paints something, so updates that change nothing cost no copy.
    for (std::uint32_t i = 0; i < rectangles; ++i) {
        REMOTE_TRY_ASSIGN(auto h, stream.read_view(12));
        const std::uint8_t* p = h.data();
        const Rectangle rect{load_be<std::uint16_t>(p), load_be<std::uint16_t>(p + 2), load_be<std::uint16_t>(p + 4),
                             load_be<std::uint16_t>(p + 6)};
        const auto encoding = static_cast<std::int32_t>(load_be<std::uint32_t>(p + 8));
        IoResult<void> applied;
        switch (encoding) {
        case kEncodingRaw: applied = apply_raw(stream, fb, format, rect, budget); break;
        case kEncodingCopyRect: applied = apply_copy_rect(stream, fb, rect, budget); break;
        case kEncodingRre: applied = apply_rre(stream, fb, format, rect, budget); break;
        default: return invalid_data(fmt::format("unsupported RFB encoding {}", encoding));
        }
        if (!applied) return applied;
    }
    fb.advance_generation();
    return {};
}

}  // namespace

IoResult<void> apply_framebuffer_update(Stream& stream, Framebuffer& fb, const PixelFormat& format) {
    REMOTE_TRY_MAP(platform::inside_message, apply_rectangles(stream, fb, format));
    return {};
}

namespace {

[[nodiscard]] IoResult<void> skip_colour_map_entries(Stream& stream) {
    // Colour maps are not supported; the entries are read and dropped.
    REMOTE_TRY_ASSIGN(auto header, stream.read_view(5));
    return skip_bytes(stream, std::uint64_t{load_be<std::uint16_t>(header.data() + 3)} * 6);
}

[[nodiscard]] IoResult<void> skip_server_cut_text(Stream& stream) {
    // The clipboard text is not used; it is dropped as it arrives, never held.
    REMOTE_TRY_ASSIGN(auto header, stream.read_view(7));
    return skip_bytes(stream, load_be<std::uint32_t>(header.data() + 3));
}

[[nodiscard]] IoResult<void> read_message_body(Stream& stream, Framebuffer& fb, const PixelFormat& format,
                                               ServerMessage type) {
    switch (type) {
    case ServerMessage::FramebufferUpdate: return apply_framebuffer_update(stream, fb, format);
    case ServerMessage::SetColourMapEntries: return skip_colour_map_entries(stream);
    case ServerMessage::Bell: return {};
    case ServerMessage::ServerCutText: return skip_server_cut_text(stream);
    }
    return {};
}

bool is_server_message(std::uint8_t type) {
    return type <= static_cast<std::uint8_t>(ServerMessage::ServerCutText);
}

}  // namespace

IoResult<ServerMessage> read_server_message(Stream& stream, Framebuffer& fb, const PixelFormat& format,
                                            const MessageTimeouts& timeouts) {
    REMOTE_TRY(stream.set_read_timeout(timeouts.first_byte));
    // A server ends a session by closing it; to this client that is never expected.
    REMOTE_TRY_ASSIGN_MAP(const std::uint8_t type, platform::inside_message, read_u8(stream));
    if (!is_server_message(type)) return invalid_data(fmt::format("unknown server message {}", type));
    REMOTE_TRY(stream.set_read_timeout(timeouts.stall));
    const auto message = static_cast<ServerMessage>(type);
    auto body = read_message_body(stream, fb, format, message);
    if (!body) {
        IoError error = platform::inside_message(std::move(body.error()));
        // Past the type byte, running out of time means the server stalled mid-message.
        if (error.kind == IoErrorKind::WouldBlock) error = IoError{IoErrorKind::TimedOut, kTimedOutText};
        return std::unexpected(std::move(error));
    }
    return message;
}

}  // namespace remote::rfb
