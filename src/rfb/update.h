#pragma once
// Server-to-client messages: FramebufferUpdate with its encodings and pseudo-encodings, and
// the messages the client reads past. Every length the server controls is checked against
// its limit before the allocation or read it guards.
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/stream.h"
#include "rfb/clipboard.h"
#include "rfb/framebuffer.h"
#include "rfb/inflate.h"
#include "rfb/pixel_format.h"

namespace remote::rfb {

// Rectangles in one FramebufferUpdate: bounds the work a single message can ask for.
inline constexpr std::uint32_t kMaxRectangles = 4096;
// Pixel data of one Raw rectangle: a full 16-megapixel screen at 4 bytes per pixel.
inline constexpr std::uint64_t kMaxRawRectangleBytes = 64ull * 1024 * 1024;
// Pixels of one CopyRect rectangle, of the RRE background, of one RRE subrectangle, and of
// all subrectangles of one RRE rectangle together: the largest framebuffer's area.
inline constexpr std::uint64_t kMaxRectanglePixels = 16ull * 1024 * 1024;
// Subrectangles of one RRE rectangle: each is held until the rectangle is painted.
inline constexpr std::uint32_t kMaxRreSubrectangles = 1'000'000;

// Pixels one FramebufferUpdate may write across all its rectangles: this many times the
// framebuffer's area, plus a fixed allowance so that small desktops are not held to a few
// thousand pixels. A server repaints each pixel at most about twice in one update (an RRE
// background under its subrectangles); without a budget, 4096 rectangles that each cover a
// 16-megapixel desktop would cost many seconds of work for one message, during which the
// session sends no input and cannot notice its own end. Only the pixels a rectangle writes
// count: what falls outside the framebuffer costs nothing to drop.
inline constexpr std::uint64_t kUpdateWorkPerPixel = 4;
inline constexpr std::uint64_t kUpdateWorkAllowance = 1024 * 1024;
[[nodiscard]] std::uint64_t update_work_budget(std::uint16_t width, std::uint16_t height);
// RRE subrectangles draw on their own reserve first, and on the budget above once it is
// spent. An RRE rectangle may paint kMaxRectanglePixels of subrectangles whatever the
// desktop's size (10,000 overlapping 40 × 40 squares on 1920 × 1080, say); without the
// reserve an honest update like that would fail on a small desktop. Filling is the cheapest
// work there is, so the reserve adds a few milliseconds at most to a hostile update.
inline constexpr std::uint64_t kUpdateSubrectangleReserve = kMaxRectanglePixels;

// An update past the budget fails with this text, unless its RRE subrectangles took it past:
// those fail as subrectangles over their limit.
inline constexpr const char* kUpdateOverBudgetText = "RFB update exceeds the pixel work budget";
inline constexpr const char* kRreSubrectanglesOverLimitText = "RRE subrectangles exceed the pixel work limit";

inline constexpr std::int32_t kEncodingRaw = 0;
inline constexpr std::int32_t kEncodingCopyRect = 1;
inline constexpr std::int32_t kEncodingRre = 2;
inline constexpr std::int32_t kEncodingHextile = 5;
inline constexpr std::int32_t kEncodingZlib = 6;
inline constexpr std::int32_t kEncodingTight = 7;
inline constexpr std::int32_t kEncodingZrle = 16;
// Pseudo-encodings: rectangles that carry something other than pixels.
inline constexpr std::int32_t kEncodingDesktopSize = -223;
inline constexpr std::int32_t kEncodingLastRect = -224;
inline constexpr std::int32_t kEncodingCursor = -239;
inline constexpr std::int32_t kEncodingXCursor = -240;
inline constexpr std::int32_t kEncodingExtendedDesktopSize = -308;
// Announced by the client only: it understands Fence and continuous updates.
inline constexpr std::int32_t kEncodingFence = -312;
inline constexpr std::int32_t kEncodingContinuousUpdates = -313;
// Announced by the client only: the Tight JPEG quality (level 0 to 9) it asks for.
inline constexpr std::int32_t kEncodingJpegQualityLevel0 = -32;

// Compressed bytes of one zlib or ZRLE rectangle: more than the largest Raw rectangle with
// the compressor's own overhead would never be sent by a server that compresses.
inline constexpr std::uint64_t kMaxCompressedRectangleBytes = kMaxRawRectangleBytes + kMaxRawRectangleBytes / 64;
// Pixels of a pointer shape: a large pointer on a high-density screen is 128 × 128.
inline constexpr std::uint32_t kMaxCursorPixels = 256 * 256;
// A rectangle count that means "until a LastRect rectangle", from servers that do not know
// the count when they start an update. The rectangles are still held to kMaxRectangles.
inline constexpr std::uint16_t kRectanglesUntilLastRect = 0xFFFF;

// The exact texts of the compressed encodings' failures.
inline constexpr const char* kZlibPastText = "zlib data inflates past the rectangle";
inline constexpr const char* kZlibShortText = "zlib data ends inside the rectangle";
inline constexpr const char* kZrlePastText = "ZRLE data inflates past the rectangle";
inline constexpr const char* kZrleShortText = "ZRLE data ends inside the rectangle";
inline constexpr const char* kTightPastText = "Tight data inflates past the rectangle";
inline constexpr const char* kTightShortText = "Tight data ends inside the rectangle";
inline constexpr const char* kCompressedTooLongText = "RFB compressed rectangle data is too long";

// Rectangles applied, by how the server sent them.
struct RectangleCounts {
    std::uint64_t raw = 0, copy_rect = 0, rre = 0, hextile = 0, zlib = 0, zrle = 0, tight = 0, tight_jpeg = 0;
};

// A Fence message: flags and up to 64 bytes the other side hands back unchanged.
struct Fence {
    std::uint32_t flags = 0;
    std::vector<std::uint8_t> payload;
};
inline constexpr std::uint32_t kFenceBlockBefore = 1;
inline constexpr std::uint32_t kFenceBlockAfter = 2;
inline constexpr std::uint32_t kFenceSyncNext = 4;
inline constexpr std::uint32_t kFenceRequest = 1u << 31;
inline constexpr std::size_t kMaxFencePayloadBytes = 64;

// What a session's decoders keep from one update to the next: the zlib streams of the
// zlib, ZRLE and Tight encodings, whose dictionaries run on across rectangles, and counts.
struct DecoderState {
    ZlibStream zlib;
    ZlibStream zrle;
    std::array<ZlibStream, 4> tight;
    RectangleCounts counts;
    // The last fence the server asked the client to answer, until the caller answers it.
    std::optional<Fence> fence_request;
    // Answers the server gave to fences of the client's.
    std::uint64_t fence_answers = 0;
    // The id of the first screen in the server's last ExtendedDesktopSize rectangle: once it
    // has sent one, the server takes SetDesktopSize.
    std::optional<std::uint32_t> screen_id;
    // What the server's clipboard messages left for the session.
    ClipboardState clipboard;
};

// Reads the rest of one FramebufferUpdate (its type byte 0 already read) and applies it.
// On success the generation has grown by one. An update whose rectangles would write more
// pixels than `update_work_budget` allows fails with "RFB update exceeds the pixel work
// budget" at the first rectangle past it. Rectangles applied before a failing one stay
// applied; a failing RRE rectangle paints nothing; a Raw rectangle whose data the stream
// cuts short keeps the rows decoded before the cut. A failed update is never published,
// and the session ends with it: `decoders` may then be out of step with the server.
[[nodiscard]] platform::IoResult<void> apply_framebuffer_update(platform::Stream& stream, Framebuffer& framebuffer,
                                                                const PixelFormat& format, DecoderState& decoders);

// Server-to-client message types, by their type byte.
enum class ServerMessage : std::uint8_t {
    FramebufferUpdate = 0,
    SetColourMapEntries = 1,
    Bell = 2,
    ServerCutText = 3,
    // The server supports continuous updates, or has stopped sending them.
    EndOfContinuousUpdates = 150,
    Fence = 248,
};

// How long the server may keep the client waiting while `read_server_message` reads.
struct MessageTimeouts {
    // For the type byte. Running out fails with WouldBlock and consumes nothing: no message
    // has begun, and the caller may do other work and try again. None waits without limit.
    std::optional<std::chrono::milliseconds> first_byte;
    // For each further byte once a message has begun. Running out fails with TimedOut: a
    // server that stops in the middle of a message has broken the session.
    std::optional<std::chrono::milliseconds> stall;
};

// Reads one server message, its type byte first, and handles it: applies a
// FramebufferUpdate, reads past the others. Unknown types fail with
// "unknown server message <type>". Leaves the stream's read timeout at `stall`.
[[nodiscard]] platform::IoResult<ServerMessage> read_server_message(platform::Stream& stream, Framebuffer& framebuffer,
                                                                    const PixelFormat& format, DecoderState& decoders,
                                                                    const MessageTimeouts& timeouts = {});

}  // namespace remote::rfb
