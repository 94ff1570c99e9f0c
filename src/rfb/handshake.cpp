/*
 * Runs the client side of the RFB opening exchange and builds the fixed-layout client messages
 * used afterwards. `handshake` opens a TCP connection under an optional deadline and hands the
 * stream to `handshake_over`, which runs version agreement, security, ClientInit and ServerInit in
 * that order. It then sends the client's pixel format, its encodings and a first full update
 * request. Security goes through `security_3_3` or `security_3_7` by the agreed minor version, and
 * both reach `vnc_authenticate` and `read_security_result` when a password exchange is needed.
 */
#include "rfb/handshake.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include <fmt/format.h>
#include <nettle/des.h>

#include "platform/result.h"
#include "platform/secret.h"
#include "platform/tcp_stream.h"
#include "platform/utf8.h"
#include "rfb/update.h"

namespace remote::rfb {

using platform::invalid_data;
using platform::IoError;
using platform::IoErrorKind;
using platform::IoResult;
using platform::load_be;
using platform::read_u16;
using platform::read_u32;
using platform::read_u8;
using platform::store_be;
using platform::Stream;
using platform::TcpStream;

namespace {

constexpr std::uint8_t kSecurityNone = 1;
constexpr std::uint8_t kSecurityVncAuth = 2;

// What a refusal says when the server gives no reason of its own.
constexpr const char* kAuthenticationFailedText = "authentication failed";
constexpr const char* kConnectionRefusedByServerText = "server refused the connection";

[[nodiscard]] IoResult<void> write(Stream& stream, std::span<const std::uint8_t> bytes) {
    return stream.write_all(bytes);
}

// Views the bytes as chars without copying; the result lives only as long as `bytes`.
std::string_view as_text(std::span<const std::uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// A refusal with the server's reason, or `fallback` when the server sent an empty one:
// the user must never see a failure without an explanation.
[[nodiscard]] std::unexpected<IoError> refused(std::string reason, const char* fallback) {
    // Builds the error from the server's text when there is one, so a non-empty reason always
    // reaches the user unchanged.
    return invalid_data(reason.empty() ? std::string(fallback) : std::move(reason));
}

// Digits only, one optional leading '+', at most 255.
[[nodiscard]] std::optional<std::uint8_t> parse_u8(std::u32string_view text) {
    if (!text.empty() && text.front() == U'+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    // The check runs after each digit, so `value` never grows past 2559 before it is rejected;
    // "+008" gives 8, while "256" fails at its third digit (25 * 10 + 6).
    unsigned value = 0;
    for (char32_t c : text) {
        if (c < U'0' || c > U'9') return std::nullopt;
        value = value * 10 + (c - U'0');
        if (value > 255) return std::nullopt;
    }
    return static_cast<std::uint8_t>(value);
}

// A 32-bit length and that many bytes of (lossy) UTF-8.
[[nodiscard]] IoResult<std::string> read_reason(Stream& stream) {
    REMOTE_TRY_ASSIGN(auto length, read_u32(stream));
    // The length is checked before anything is read, so an oversized length field never makes the
    // stream buffer that many bytes.
    if (length > kMaxReasonBytes) return invalid_data("RFB server reason text exceeds the 64 KiB limit");
    REMOTE_TRY_ASSIGN(auto bytes, stream.read_view(length));
    return platform::utf8::lossy(as_text(bytes));
}

[[nodiscard]] IoResult<void> read_security_result(Stream& stream) {
    REMOTE_TRY_ASSIGN(auto result, read_u32(stream));
    if (result == 0) return {};
    // Any failure to read the reason, including the stream ending, is kept apart from a
    // successfully read reason.
    auto reason = read_reason(stream);
    if (reason) return refused(std::move(*reason), kAuthenticationFailedText);
    // Servers before 3.8 close the connection without a reason.
    if (reason.error().kind == IoErrorKind::InvalidData) return std::unexpected(std::move(reason.error()));
    return invalid_data(kAuthenticationFailedText);
}

[[nodiscard]] IoResult<void> vnc_authenticate(Stream& stream, std::optional<std::string_view> password,
                                              const PasswordSource& ask) {
    std::array<std::uint8_t, 16> challenge;
    // The 16 challenge bytes must be read before the password is asked for, because the server
    // sends them unprompted.
    if (auto read = stream.read_exact(challenge); !read) return read;
    std::optional<platform::Secret> asked;
    if (!password && ask) {
        REMOTE_TRY_ASSIGN(asked, ask());
        // `asked` stays in scope until the function returns, so the view in `password` remains
        // valid while the response is computed.
        password = asked->reveal();
    }
    // With no password and no `ask`, the challenge is still answered, using a key built from no
    // password bytes.
    auto response = vnc_auth_response(challenge, password);
    auto written = write(stream, response);
    // The response is wiped whether or not the write succeeded, before any error is returned.
    platform::wipe(response.data(), response.size());
    if (!written) return written;
    return read_security_result(stream);
}

[[nodiscard]] IoResult<void> security_3_3(Stream& stream, std::optional<std::string_view> password,
                                          const PasswordSource& ask) {
    REMOTE_TRY_ASSIGN(auto type, read_u32(stream));
    // Only the low byte of the 32-bit type is compared with the one-byte security constants.
    const std::uint8_t chosen = static_cast<std::uint8_t>(type);
    switch (chosen) {
    case kSecurityNone: return {};
    case kSecurityVncAuth: return vnc_authenticate(stream, password, ask);
    default: return invalid_data(fmt::format("unhandled security type {}", chosen));
    }
}

[[nodiscard]] IoResult<void> security_3_7(Stream& stream, std::uint8_t minor, std::optional<std::string_view> password,
                                          const PasswordSource& ask) {
    REMOTE_TRY_ASSIGN(auto count, read_u8(stream));
    // A count of zero means the server lists no types and sends a reason instead.
    if (count == 0) {
        REMOTE_TRY_ASSIGN(auto reason, read_reason(stream));
        return refused(std::move(reason), kConnectionRefusedByServerText);
    }
    REMOTE_TRY_ASSIGN(auto types, stream.read_view(count));
    const auto offered = [&](std::uint8_t t) { return std::ranges::find(types, t) != types.end(); };
    // None wins whenever the server offers it.
    std::uint8_t chosen;
    if (offered(kSecurityNone)) {
        chosen = kSecurityNone;
    } else if (offered(kSecurityVncAuth)) {
        chosen = kSecurityVncAuth;
    } else {
        return invalid_data("no supported VNC security type");
    }
    if (auto sent = write(stream, std::span(&chosen, 1)); !sent) return sent;
    if (chosen == kSecurityVncAuth) return vnc_authenticate(stream, password, ask);
    // After None, only 3.8 and later send a SecurityResult; 3.7 goes straight on to ClientInit.
    // VNC authentication always reads one, inside `vnc_authenticate`.
    if (minor >= 8) return read_security_result(stream);
    return {};
}

[[nodiscard]] IoResult<ServerInit> read_server_init(Stream& stream) {
    // The fixed part is 24 bytes: width and height (2 bytes each), the 16-byte pixel format, then
    // the 4-byte name length.
    REMOTE_TRY_ASSIGN(auto bytes, stream.read_view(24));
    const std::uint8_t* p = bytes.data();
    ServerInit init;
    init.width = load_be<std::uint16_t>(p);
    init.height = load_be<std::uint16_t>(p + 2);
    init.pixel_format = decode_pixel_format(std::span<const std::uint8_t, 16>(p + 4, 16));
    const auto name_length = load_be<std::uint32_t>(p + 20);
    // Both limits are checked before the name is read and before any framebuffer is allocated, so
    // an absurd size fails without allocating; a zero width or height is refused as well.
    if (name_length > kMaxDesktopNameBytes) return invalid_data("RFB server name exceeds the 16 KiB limit");
    const std::uint64_t area = std::uint64_t{init.width} * init.height;
    if (area == 0 || area > kMaxFramebufferPixels) {
        return invalid_data("RFB framebuffer dimensions exceed the 16 megapixel limit");
    }
    REMOTE_TRY_ASSIGN(auto name, stream.read_view(name_length));
    init.name = platform::utf8::lossy(as_text(name));
    return init;
}

}  // namespace

std::optional<ProtocolVersion> parse_protocol_version(std::span<const std::uint8_t> greeting) {
    // A greeting that is not valid UTF-8 is refused. "RFB 003.008\n" loses its trailing newline,
    // splits at the dot into "003" and "008", and gives version 3.8.
    auto text = platform::utf8::decode(as_text(greeting));
    if (!text || !text->starts_with(U"RFB ")) return std::nullopt;
    std::u32string_view rest(*text);
    rest.remove_prefix(4);
    while (!rest.empty() && platform::utf8::is_white_space(rest.back())) rest.remove_suffix(1);
    const auto dot = rest.find(U'.');
    if (dot == std::u32string_view::npos) return std::nullopt;
    auto major = parse_u8(rest.substr(0, dot));
    auto minor = parse_u8(rest.substr(dot + 1));
    if (!major || !minor) return std::nullopt;
    return ProtocolVersion{*major, *minor};
}

// Picks the highest version the client speaks that does not exceed the server's: 3.8 for 3.8 and
// above or any major above 3, 3.7 for exactly 3.7, and 3.3 otherwise (3.5 and 2.x included).
std::uint8_t choose_minor_version(ProtocolVersion server) {
    if (server.major < 3) return 3;
    if (server.major > 3) return 8;
    if (server.minor > 7) return 8;
    if (server.minor == 7) return 7;
    return 3;
}

std::array<std::uint8_t, 16> vnc_auth_response(std::span<const std::uint8_t, 16> challenge,
                                               std::optional<std::string_view> password) {
    std::array<std::uint8_t, 8> key{};
    if (password) {
        // Only the first 8 password bytes are used; a shorter password leaves the remaining key
        // bytes at zero.
        const std::size_t used = std::min<std::size_t>(password->size(), key.size());
        for (std::size_t i = 0; i < used; ++i) {
            // The scheme puts each key byte's bits in reverse order.
            auto b = static_cast<std::uint8_t>((*password)[i]);
            std::uint8_t reversed = 0;
            // For example, 0x61 (binary 01100001) becomes 0x86 (binary 10000110).
            for (int bit = 0; bit < 8; ++bit) reversed |= ((b >> bit) & 1u) << (7 - bit);
            key[i] = reversed;
        }
    }
    des_ctx ctx;
    // A weak key (the all-zero key of an empty password among them) still encrypts; the
    // return value only reports the weakness.
    (void)nettle_des_set_key(&ctx, key.data());
    std::array<std::uint8_t, 16> response;
    // Sixteen bytes are two DES blocks, each encrypted on its own with the same key.
    nettle_des_encrypt(&ctx, response.size(), response.data(), challenge.data());
    // The key and the cipher context are wiped so that no password-derived bytes outlive the call.
    platform::wipe(key.data(), key.size());
    platform::wipe(&ctx, sizeof ctx);
    return response;
}

std::array<std::uint8_t, 20> set_pixel_format_message(const PixelFormat& format) {
    // The 16-byte wire pixel format follows at offset 4.
    std::array<std::uint8_t, 20> message{};  // type 0 and three bytes of padding
    auto wire = encode_pixel_format(format);
    std::ranges::copy(wire, message.begin() + 4);
    return message;
}

std::vector<std::uint8_t> set_encodings_message(std::span<const std::int32_t> encodings) {
    // Encodings past the announced maximum are silently left off, and the count field matches what
    // is actually written. Three encodings give a 16-byte message.
    encodings = encodings.first(std::min(encodings.size(), kMaxAnnouncedEncodings));
    std::vector<std::uint8_t> message(4 + 4 * encodings.size());
    message[0] = 2;  // then one byte of padding
    store_be(message.data() + 2, static_cast<std::uint16_t>(encodings.size()));
    for (std::size_t i = 0; i < encodings.size(); ++i) {
        // Negative pseudo-encodings keep their two's-complement bit pattern when stored as
        // unsigned big-endian values.
        store_be(message.data() + 4 + 4 * i, static_cast<std::uint32_t>(encodings[i]));
    }
    return message;
}

std::array<std::uint8_t, 10> framebuffer_update_request(bool incremental, std::uint16_t width, std::uint16_t height) {
    // The elements not listed are value-initialized to zero, which sets x and y to 0 and leaves
    // width and height to be stored.
    std::array<std::uint8_t, 10> message{3, static_cast<std::uint8_t>(incremental ? 1 : 0)};  // from (0, 0)
    store_be(message.data() + 6, width);
    store_be(message.data() + 8, height);
    return message;
}

std::array<std::uint8_t, 8> key_event_message(bool down, std::uint32_t keysym) {
    // Bytes 2 and 3 stay zero as padding; the keysym fills bytes 4 to 7.
    std::array<std::uint8_t, 8> message{4, static_cast<std::uint8_t>(down ? 1 : 0)};
    store_be(message.data() + 4, keysym);
    return message;
}

std::array<std::uint8_t, 6> pointer_event_message(std::uint8_t buttons, std::uint16_t x, std::uint16_t y) {
    std::array<std::uint8_t, 6> message{5, buttons};
    store_be(message.data() + 2, x);
    store_be(message.data() + 4, y);
    return message;
}

std::array<std::uint8_t, 10> enable_continuous_updates_message(bool enable, std::uint16_t width, std::uint16_t height) {
    std::array<std::uint8_t, 10> message{150, static_cast<std::uint8_t>(enable ? 1 : 0)};  // from (0, 0)
    store_be(message.data() + 6, width);
    store_be(message.data() + 8, height);
    return message;
}

std::vector<std::uint8_t> fence_answer_message(const Fence& request) {
    // A payload longer than the cap is truncated, and the length byte states the truncated size.
    const std::size_t length = std::min(request.payload.size(), kMaxFencePayloadBytes);
    std::vector<std::uint8_t> message(9 + length);  // type, three bytes of padding, flags, length
    message[0] = 248;
    // Only the three listed flags are echoed back, so the answer never carries `kFenceRequest`.
    store_be(message.data() + 4, request.flags & (kFenceBlockBefore | kFenceBlockAfter | kFenceSyncNext));
    message[8] = static_cast<std::uint8_t>(length);
    std::copy_n(request.payload.begin(), length, message.begin() + 9);
    return message;
}

std::array<std::uint8_t, 9> round_trip_fence_message() {
    // Eight zero bytes after the type leave the payload length at 0.
    std::array<std::uint8_t, 9> message{};
    message[0] = 248;
    store_be(message.data() + 4, kFenceRequest | kFenceBlockBefore);
    return message;
}

std::array<std::uint8_t, 24> set_desktop_size_message(std::uint32_t screen_id, std::uint16_t width,
                                                      std::uint16_t height) {
    std::array<std::uint8_t, 24> message{};
    message[0] = 251;
    store_be(message.data() + 2, width);
    store_be(message.data() + 4, height);
    // Byte 6 says one screen follows. Bytes 12 to 15 and 20 to 23 stay zero, and the screen
    // repeats the requested width and height.
    message[6] = 1;
    store_be(message.data() + 8, screen_id);
    store_be(message.data() + 16, width);
    store_be(message.data() + 18, height);
    return message;
}

namespace {

[[nodiscard]] IoResult<Session> run_handshake(Stream& stream, std::optional<std::string_view> password,
                                              const PasswordSource& ask, std::span<const std::int32_t> encodings) {
    std::array<std::uint8_t, 12> greeting;
    REMOTE_TRY(stream.read_exact(greeting));
    auto version = parse_protocol_version(greeting);
    if (!version) return invalid_data("bad ProtocolVersion");
    const std::uint8_t minor = choose_minor_version(*version);
    // For example, a chosen minor of 8 gives "RFB 003.008\n", the same 12-byte form the greeting
    // was read in.
    const std::string reply = fmt::format("RFB 003.{:03}\n", minor);
    REMOTE_TRY(write(stream, std::span(reinterpret_cast<const std::uint8_t*>(reply.data()), reply.size())));

    REMOTE_TRY(minor == 3 ? security_3_3(stream, password, ask) : security_3_7(stream, minor, password, ask));

    // Sent after security succeeds, as the ClientInit.
    const std::uint8_t shared = 1;  // other clients stay connected
    REMOTE_TRY(write(stream, std::span(&shared, 1)));

    REMOTE_TRY_ASSIGN(auto init, read_server_init(stream));
    // The server's native format is replaced because the client announces its own format just
    // below, and later updates arrive in that format.
    init.pixel_format = kClientPixelFormat;

    REMOTE_TRY(write(stream, set_pixel_format_message(kClientPixelFormat)));
    REMOTE_TRY(write(stream, set_encodings_message(encodings)));
    Framebuffer framebuffer = new_framebuffer(init.width, init.height);
    // A non-incremental request for the whole framebuffer asks the server for the full picture
    // first.
    REMOTE_TRY(write(stream, framebuffer_update_request(false, init.width, init.height)));
    return Session{std::move(init), std::move(framebuffer), {}};
}

}  // namespace

IoResult<Session> handshake_over(Stream& stream, std::optional<std::string_view> password, const PasswordSource& ask,
                                 std::span<const std::int32_t> encodings) {
    // A server may close the connection at any point of the handshake; that is never expected.
    REMOTE_TRY_ASSIGN_MAP(auto session, platform::inside_message, run_handshake(stream, password, ask, encodings));
    return session;
}

IoResult<Connection> handshake(std::string_view host, std::uint16_t port, std::optional<std::string_view> password,
                               std::optional<std::chrono::milliseconds> time_limit, const PasswordSource& ask,
                               std::span<const std::int32_t> encodings) {
    std::optional<TcpStream::Clock::time_point> deadline;
    // A single deadline covers the connect and the whole handshake; without a time limit neither
    // is bounded.
    if (time_limit) deadline = TcpStream::Clock::now() + *time_limit;
    REMOTE_TRY_ASSIGN(auto socket, platform::connect_tcp(host, port, deadline));
    auto stream = std::make_unique<TcpStream>(std::move(socket));
    stream->set_deadline(deadline);
    // The person's time to answer moves the deadline on.
    PasswordSource paused;
    if (ask) {
        // Captures `deadline` and `stream` by reference; both outlive `handshake_over`, the only
        // place the wrapper is called.
        paused = [&]() -> IoResult<platform::Secret> {
            const auto started = TcpStream::Clock::now();
            auto answer = ask();
            if (deadline) {
                *deadline += TcpStream::Clock::now() - started;
                stream->set_deadline(deadline);
            }
            return answer;
        };
    }
    REMOTE_TRY_ASSIGN(auto session, handshake_over(*stream, password, paused, encodings));
    // The deadline is cleared once the handshake succeeds, so the session's later reads are not
    // cut off by it.
    stream->set_deadline(std::nullopt);
    return Connection{std::move(stream), std::move(session)};
}

}  // namespace remote::rfb
