#include "rfb/update.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "platform/result.h"
#include "rfb/decoding.h"
#include "rfb/handshake.h"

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

namespace decoding {

void fill(Framebuffer& fb, std::uint8_t* pixels, std::uint32_t x, std::uint32_t y, std::uint32_t width,
          std::uint32_t height, Rgba value) {
    Visible v = visible_part(fb, x, y, width, height);
    if (v.columns == 0) return;
    const std::uint32_t word = framebuffer_word(value);
    for (std::uint32_t r = 0; r < v.rows; ++r) {
        std::uint8_t* row = pixels + ((std::size_t{y} + r) * fb.width() + x) * 4;
        for (std::uint32_t c = 0; c < v.columns; ++c) std::memcpy(row + 4 * c, &word, 4);
    }
}

void put_block(Framebuffer& fb, std::uint8_t* pixels, std::uint32_t x, std::uint32_t y, std::uint32_t width,
               std::uint32_t height, const std::uint8_t* block, std::uint32_t stride) {
    Visible v = visible_part(fb, x, y, width, height);
    for (std::uint32_t r = 0; r < v.rows; ++r) {
        std::memcpy(pixels + ((std::size_t{y} + r) * fb.width() + x) * 4, block + std::size_t{r} * stride * 4,
                    std::size_t{v.columns} * 4);
    }
}

IoResult<void> check_rectangle_size(const Rectangle& rect, const char* too_large_text) {
    if (std::uint64_t{rect.width} * rect.height > kMaxRectanglePixels) return invalid_data(too_large_text);
    return {};
}

}  // namespace decoding

namespace {

using decoding::area;
using decoding::fill;
using decoding::offset_origin;
using decoding::Rectangle;
using decoding::Visible;
using decoding::visible_part;
using decoding::WorkBudget;

// Raw pixel data taken from the stream per view: small enough that the stream's buffer
// rarely has to move leftover bytes, large enough to hold a whole 64 × 64 tile.
constexpr std::size_t kRawViewBytes = 32 * 1024;

[[nodiscard]] IoResult<void> apply_raw(Stream& stream, Framebuffer& fb, const PixelFormat& format,
                                       const Rectangle& rect, WorkBudget& budget) {
    const unsigned bpp = bytes_per_pixel(format);
    const std::uint64_t total = std::uint64_t{rect.width} * rect.height * bpp;
    if (total > kMaxRawRectangleBytes) return invalid_data("RFB raw rectangle is too large");
    if (total == 0) return {};
    const std::size_t row_bytes = std::size_t{rect.width} * bpp;
    Visible v = visible_part(fb, rect.x, rect.y, rect.width, rect.height);
    if (auto spent = budget.spend(area(v)); !spent) return spent;
    std::uint8_t* pixels = v.columns > 0 ? fb.writable_pixels({rect.x, rect.y, v.columns, v.rows}, true) : nullptr;
    // Rows are decoded straight from the stream's own buffer, several rows per view so that
    // an update of many small tiles costs one view per tile.
    const PixelRowDecoder decode = framebuffer_row_decoder_for(format);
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
    std::uint8_t* pixels = fb.writable_pixels({rect.x, rect.y, v.columns, v.rows});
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
            visible_part(fb, offset_origin(rect.x, s.x), offset_origin(rect.y, s.y), s.width, s.height);
        // Past the update's budget the subrectangles are what the server overdid.
        if (!budget.spend_subrectangle(area(painted))) return invalid_data(kRreSubrectanglesOverLimitText);
        subrectangles.push_back(s);
    }

    // The background covers the rectangle before anything else is drawn.
    std::uint8_t* pixels = fb.writable_pixels({rect.x, rect.y, rect.width, rect.height}, true);
    fill(fb, pixels, rect.x, rect.y, rect.width, rect.height, background_value);
    for (const Subrectangle& s : subrectangles) {
        fill(fb, pixels, offset_origin(rect.x, s.x), offset_origin(rect.y, s.y), s.width, s.height, s.value);
    }
    return {};
}

// A new desktop size. The server sends a complete picture of the new size after it.
[[nodiscard]] IoResult<void> apply_desktop_size(Framebuffer& fb, const Rectangle& rect) {
    const std::uint64_t pixels = std::uint64_t{rect.width} * rect.height;
    if (pixels == 0 || pixels > kMaxFramebufferPixels) {
        return invalid_data("RFB framebuffer dimensions exceed the 16 megapixel limit");
    }
    if (rect.width != fb.width() || rect.height != fb.height()) fb.resize(rect.width, rect.height);
    return {};
}

// The extended form: x is why the size changed, y whether a change the client asked for
// failed (then nothing changed), and a list of screens follows: the client keeps the first
// one's id, for asking the server to resize it, and reads past the rest.
[[nodiscard]] IoResult<void> apply_extended_desktop_size(Stream& stream, Framebuffer& fb, const Rectangle& rect,
                                                         DecoderState& decoders) {
    REMOTE_TRY_ASSIGN(auto header, stream.read_view(4));
    const std::uint8_t screens = header[0];
    if (screens > 0) {
        REMOTE_TRY_ASSIGN(auto first, stream.read_view(16));
        decoders.screen_id = load_be<std::uint32_t>(first.data());
        REMOTE_TRY(skip_bytes(stream, std::uint64_t{screens - 1u} * 16));
    }
    if (rect.y != 0) return {};
    return apply_desktop_size(fb, rect);
}

// Cursor: the image in the pixel format, then a bit mask of its shape, rows padded to bytes.
// XCursor: two colours as red, green, blue, then a bit map choosing between them and the mask.
[[nodiscard]] IoResult<void> apply_cursor(Stream& stream, Framebuffer& fb, const PixelFormat& format,
                                          const Rectangle& rect, std::int32_t encoding, WorkBudget& budget) {
    const std::uint32_t pixels = std::uint32_t{rect.width} * rect.height;
    if (pixels > kMaxCursorPixels) return invalid_data("RFB cursor is too large");
    REMOTE_TRY(budget.spend(pixels));
    Cursor cursor{rect.width, rect.height, rect.x, rect.y, std::vector<std::uint8_t>(std::size_t{pixels} * 4)};
    if (pixels == 0) {
        fb.set_cursor(std::move(cursor));
        return {};
    }
    const std::size_t mask_row = (std::size_t{rect.width} + 7) / 8;
    const std::size_t mask_bytes = mask_row * rect.height;
    std::vector<Rgba> colours;
    std::vector<std::uint8_t> image;
    if (encoding == kEncodingCursor) {
        const unsigned bpp = bytes_per_pixel(format);
        REMOTE_TRY_ASSIGN(auto data, stream.read_view(std::size_t{pixels} * bpp));
        decode_pixels(format, data.data(), cursor.pixels.data(), pixels);
    } else {
        REMOTE_TRY_ASSIGN(auto rgb, stream.read_view(6));
        colours = {Rgba{rgb[0], rgb[1], rgb[2], 255}, Rgba{rgb[3], rgb[4], rgb[5], 255}};
        REMOTE_TRY_ASSIGN(auto bitmap, stream.read_view(mask_bytes));
        image.assign(bitmap.begin(), bitmap.end());
    }
    REMOTE_TRY_ASSIGN(auto mask, stream.read_view(mask_bytes));
    for (std::uint32_t y = 0; y < rect.height; ++y) {
        for (std::uint32_t x = 0; x < rect.width; ++x) {
            const std::size_t bit = y * mask_row + x / 8;
            const std::uint8_t select = 0x80 >> (x % 8);
            std::uint8_t* out = cursor.pixels.data() + (std::size_t{y} * rect.width + x) * 4;
            if (!(mask[bit] & select)) {
                std::memset(out, 0, 4);
            } else if (!image.empty()) {
                std::memcpy(out, colours[(image[bit] & select) ? 0 : 1].data(), 4);
            }
        }
    }
    fb.set_cursor(std::move(cursor));
    return {};
}

}  // namespace

std::uint64_t update_work_budget(std::uint16_t width, std::uint16_t height) {
    return kUpdateWorkPerPixel * width * height + kUpdateWorkAllowance;
}

namespace {

// One rectangle after its header; `last` is set by a LastRect rectangle.
[[nodiscard]] IoResult<void> apply_rectangle(Stream& stream, Framebuffer& fb, const PixelFormat& format,
                                             DecoderState& decoders, const Rectangle& rect, std::int32_t encoding,
                                             WorkBudget& budget, bool& last) {
    // Tight counts its own rectangles: JPEG apart from the others.
    RectangleCounts& n = decoders.counts;
    switch (encoding) {
    case kEncodingRaw: ++n.raw; return apply_raw(stream, fb, format, rect, budget);
    case kEncodingCopyRect: ++n.copy_rect; return apply_copy_rect(stream, fb, rect, budget);
    case kEncodingRre: ++n.rre; return apply_rre(stream, fb, format, rect, budget);
    case kEncodingHextile: ++n.hextile; return decoding::apply_hextile(stream, fb, format, rect, budget);
    case kEncodingZlib: ++n.zlib; return decoding::apply_zlib(stream, fb, format, rect, budget, decoders.zlib);
    case kEncodingTight: return decoding::apply_tight(stream, fb, format, rect, budget, decoders);
    case kEncodingZrle: ++n.zrle; return decoding::apply_zrle(stream, fb, format, rect, budget, decoders.zrle);
    case kEncodingDesktopSize: REMOTE_TRY(apply_desktop_size(fb, rect)); break;
    case kEncodingExtendedDesktopSize: REMOTE_TRY(apply_extended_desktop_size(stream, fb, rect, decoders)); break;
    case kEncodingCursor:
    case kEncodingXCursor: return apply_cursor(stream, fb, format, rect, encoding, budget);
    case kEncodingLastRect: last = true; return {};
    default: return invalid_data(fmt::format("unsupported RFB encoding {}", encoding));
    }
    budget.raise_to(update_work_budget(fb.width(), fb.height()));
    return {};
}

[[nodiscard]] IoResult<void> apply_rectangles(Stream& stream, Framebuffer& fb, const PixelFormat& format,
                                              DecoderState& decoders) {
    if (fb.generation() == std::numeric_limits<std::uint64_t>::max()) {
        return invalid_data("RFB framebuffer generation exhausted");
    }
    REMOTE_TRY_ASSIGN(auto header, stream.read_view(3));
    const std::uint32_t count = load_be<std::uint16_t>(header.data() + 1);
    const bool until_last_rect = count == kRectanglesUntilLastRect;
    if (count > kMaxRectangles && !until_last_rect) return invalid_data("RFB update has too many rectangles");
    const unsigned bpp = bytes_per_pixel(format);
    if (bpp < 1 || bpp > 4) return invalid_data("invalid RFB pixel format");

    WorkBudget budget(update_work_budget(fb.width(), fb.height()));
    // The buffer becomes this framebuffer's own (copied if a snapshot shares it) only when a
    // rectangle paints something, so updates that change nothing cost no copy.
    bool last = false;
    for (std::uint32_t i = 0; !last && (until_last_rect || i < count); ++i) {
        if (i == kMaxRectangles) return invalid_data("RFB update has too many rectangles");
        REMOTE_TRY_ASSIGN(auto h, stream.read_view(12));
        const std::uint8_t* p = h.data();
        const Rectangle rect{load_be<std::uint16_t>(p), load_be<std::uint16_t>(p + 2), load_be<std::uint16_t>(p + 4),
                             load_be<std::uint16_t>(p + 6)};
        const auto encoding = static_cast<std::int32_t>(load_be<std::uint32_t>(p + 8));
        REMOTE_TRY(apply_rectangle(stream, fb, format, decoders, rect, encoding, budget, last));
    }
    fb.advance_generation();
    return {};
}

}  // namespace

IoResult<void> apply_framebuffer_update(Stream& stream, Framebuffer& fb, const PixelFormat& format,
                                        DecoderState& decoders) {
    REMOTE_TRY_MAP(platform::inside_message, apply_rectangles(stream, fb, format, decoders));
    return {};
}

namespace {

[[nodiscard]] IoResult<void> skip_colour_map_entries(Stream& stream) {
    // Colour maps are not supported; the entries are read and dropped.
    REMOTE_TRY_ASSIGN(auto header, stream.read_view(5));
    return skip_bytes(stream, std::uint64_t{load_be<std::uint16_t>(header.data() + 3)} * 6);
}

// Fence: three bytes of padding, the flags, the payload's length and the payload. A request
// is kept for the caller to answer; an answer to a fence of the client's is counted.
[[nodiscard]] IoResult<void> read_fence(Stream& stream, DecoderState& decoders) {
    REMOTE_TRY_ASSIGN(auto header, stream.read_view(8));
    Fence fence{load_be<std::uint32_t>(header.data() + 3), {}};
    const std::uint8_t length = header[7];
    if (length > kMaxFencePayloadBytes) return invalid_data("RFB fence payload is too long");
    REMOTE_TRY_ASSIGN(auto payload, stream.read_view(length));
    fence.payload.assign(payload.begin(), payload.end());
    if (fence.flags & kFenceRequest) {
        decoders.fence_request = std::move(fence);
    } else {
        ++decoders.fence_answers;
    }
    return {};
}

[[nodiscard]] IoResult<void> read_message_body(Stream& stream, Framebuffer& fb, const PixelFormat& format,
                                               DecoderState& decoders, ServerMessage type) {
    switch (type) {
    case ServerMessage::FramebufferUpdate: return apply_framebuffer_update(stream, fb, format, decoders);
    case ServerMessage::SetColourMapEntries: return skip_colour_map_entries(stream);
    case ServerMessage::Bell: return {};
    case ServerMessage::ServerCutText: return read_server_cut_text(stream, decoders.clipboard);
    case ServerMessage::EndOfContinuousUpdates: return {};
    case ServerMessage::Fence: return read_fence(stream, decoders);
    }
    return {};
}

bool is_server_message(std::uint8_t type) {
    return type <= static_cast<std::uint8_t>(ServerMessage::ServerCutText) ||
           type == static_cast<std::uint8_t>(ServerMessage::EndOfContinuousUpdates) ||
           type == static_cast<std::uint8_t>(ServerMessage::Fence);
}

}  // namespace

IoResult<ServerMessage> read_server_message(Stream& stream, Framebuffer& fb, const PixelFormat& format,
                                            DecoderState& decoders, const MessageTimeouts& timeouts) {
    REMOTE_TRY(stream.set_read_timeout(timeouts.first_byte));
    // A server ends a session by closing it; to this client that is never expected.
    REMOTE_TRY_ASSIGN_MAP(const std::uint8_t type, platform::inside_message, read_u8(stream));
    if (!is_server_message(type)) return invalid_data(fmt::format("unknown server message {}", type));
    REMOTE_TRY(stream.set_read_timeout(timeouts.stall));
    const auto message = static_cast<ServerMessage>(type);
    auto body = read_message_body(stream, fb, format, decoders, message);
    if (!body) {
        IoError error = platform::inside_message(std::move(body.error()));
        // Past the type byte, running out of time means the server stalled mid-message.
        if (error.kind == IoErrorKind::WouldBlock) error = IoError{IoErrorKind::TimedOut, kTimedOutText};
        return std::unexpected(std::move(error));
    }
    return message;
}

}  // namespace remote::rfb
