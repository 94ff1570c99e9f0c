#pragma once
// Opening an RFB session: protocol version, security (None or VNC Authentication),
// initialisation, and the client's pixel format, encodings and first update request.
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/secret.h"
#include "platform/stream.h"
#include "platform/tcp_stream.h"
#include "rfb/framebuffer.h"
#include "rfb/pixel_format.h"
#include "rfb/update.h"

namespace remote::rfb {

// Desktop name: longer names are refused rather than allocated.
inline constexpr std::uint32_t kMaxDesktopNameBytes = 16 * 1024;
// Framebuffer area in pixels (4096 × 4096): bounds the framebuffer and its copies.
inline constexpr std::uint64_t kMaxFramebufferPixels = 16ull * 1024 * 1024;
// Reason texts the server sends with a refusal; nobody writes a longer explanation, and a
// hostile length must not make the client allocate gigabytes.
inline constexpr std::uint32_t kMaxReasonBytes = 64 * 1024;

struct ServerInit {
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    PixelFormat pixel_format;
    std::string name;
};

struct ProtocolVersion {
    std::uint8_t major = 0;
    std::uint8_t minor = 0;
    friend bool operator==(const ProtocolVersion&, const ProtocolVersion&) = default;
};

// Parses the 12-byte greeting ("RFB 003.008\n"); none when it is not one.
[[nodiscard]] std::optional<ProtocolVersion> parse_protocol_version(std::span<const std::uint8_t> greeting);

// The minor version of 3.x the client answers with: 3, 7 or 8.
std::uint8_t choose_minor_version(ProtocolVersion server);

// The VNC Authentication response to a 16-byte challenge: DES with the first 8 password
// bytes, each bit-reversed, as the key (all zero without a password).
std::array<std::uint8_t, 16> vnc_auth_response(std::span<const std::uint8_t, 16> challenge,
                                               std::optional<std::string_view> password);

// The encodings the client announces when it starts, most wanted first: Raw, CopyRect and
// RRE alone, as they cost the least work on a fast link (a server offered compressed
// encodings uses them even on loopback); then the pseudo-encodings, the pointer shape among
// them, as the session view draws the pointer itself. A session that finds its link slow
// announces the compressed encodings later.
inline constexpr std::int32_t kClientEncodings[] = {
    kEncodingRaw,
    kEncodingCopyRect,
    kEncodingRre,
    kEncodingExtendedDesktopSize,
    kEncodingDesktopSize,
    kEncodingLastRect,
    kEncodingContinuousUpdates,
    kEncodingFence,
    kEncodingCursor,
    kEncodingXCursor,
    kEncodingExtendedClipboard,
};
// Encodings one SetEncodings message may list.
inline constexpr std::size_t kMaxAnnouncedEncodings = 64;

// Client messages.
std::array<std::uint8_t, 20> set_pixel_format_message(const PixelFormat& format);
// At most kMaxAnnouncedEncodings of `encodings` are listed.
std::vector<std::uint8_t> set_encodings_message(std::span<const std::int32_t> encodings = kClientEncodings);
std::array<std::uint8_t, 10> framebuffer_update_request(bool incremental, std::uint16_t width, std::uint16_t height);
// KeyEvent: type 4, down flag, two bytes of padding, keysym.
std::array<std::uint8_t, 8> key_event_message(bool down, std::uint32_t keysym);
// PointerEvent: type 5, button mask (bit 0 left, 1 middle, 2 right), x, y.
std::array<std::uint8_t, 6> pointer_event_message(std::uint8_t buttons, std::uint16_t x, std::uint16_t y);
// EnableContinuousUpdates: type 150, on or off, and the area (from (0, 0)) the server keeps
// sending without being asked.
std::array<std::uint8_t, 10> enable_continuous_updates_message(bool enable, std::uint16_t width, std::uint16_t height);
// The answer to a fence the server asked for: the flags this client honours (it handles
// messages in order, so every one of them holds), no request bit, the same payload.
std::vector<std::uint8_t> fence_answer_message(const Fence& request);
// A fence of the client's own with no payload, for timing the round trip: the server answers
// it once it has handled every message before it.
std::array<std::uint8_t, 9> round_trip_fence_message();
// SetDesktopSize: type 251, the size asked for, and one screen (`screen_id`) covering it.
std::array<std::uint8_t, 24> set_desktop_size_message(std::uint32_t screen_id, std::uint16_t width,
                                                      std::uint16_t height);

struct Session {
    // The server's announcement, with the client's pixel format in place of the server's.
    ServerInit server_init;
    // All transparent black, generation 0; the first full update has been requested.
    Framebuffer framebuffer;
    // What the decoders carry from one update to the next.
    DecoderState decoders;
};

// Where the password comes from when none was given and the server asks for one: the person
// at the window, typically. Called at most once per handshake, after the server has chosen
// VNC Authentication; an error ends the handshake with it.
using PasswordSource = std::function<platform::IoResult<platform::Secret>()>;

// Runs the handshake over an open stream, from reading the server's version to sending
// the first update request. `encodings` is what the client announces; tests narrow it to
// make a server use one encoding.
[[nodiscard]] platform::IoResult<Session> handshake_over(platform::Stream& stream,
                                                         std::optional<std::string_view> password,
                                                         const PasswordSource& ask = {},
                                                         std::span<const std::int32_t> encodings = kClientEncodings);

struct Connection {
    std::unique_ptr<platform::TcpStream> stream;
    Session session;
};

// Connects to (host, port) over TCP and runs the handshake. Blocks. With a time limit, the
// connection and the whole handshake must be done within it, or the attempt fails with
// "Connection timed out": a server that accepts and then says nothing, or trickles its
// bytes, cannot hold the caller. Without one, only the operating system's connect timeout
// applies.
//
// Time spent in `ask` does not count against the time limit.
[[nodiscard]] platform::IoResult<Connection> handshake(
    std::string_view host, std::uint16_t port, std::optional<std::string_view> password,
    std::optional<std::chrono::milliseconds> time_limit = std::nullopt, const PasswordSource& ask = {},
    std::span<const std::int32_t> encodings = kClientEncodings);

}  // namespace remote::rfb
