/*
 * Tests the RFB client handshake by feeding handshake_over a scripted server byte stream held in a
 * MemoryStream, then checking what the client wrote back. Each test builds the server side with
 * Script, runs the handshake, and checks either the returned session (ServerInit fields and
 * framebuffer) or the exact error message, often along with stream.written() and
 * stream.remaining(). The shared constants and helpers describe the fixed client tail: the
 * ClientInit byte, SetPixelFormat, SetEncodings and a full-frame update request. The cases cover
 * version parsing, the choice of security type, failure reasons and their length limits,
 * ServerInit size limits and the VncAuth DES response.
 */
#include "rfb/handshake.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/memory_stream.h"
#include "rfb/script.h"

namespace remote::rfb {
namespace {

using platform::kUnexpectedEofText;
using platform::MemoryStream;
using test::Script;
using Bytes = std::vector<std::uint8_t>;

// The client's SetPixelFormat message, compared byte for byte with what handshake_over writes
// after ClientInit.
const Bytes kSetPixelFormat{0x00, 0x00, 0x00, 0x00, 0x20, 0x18, 0x00, 0x01, 0x00, 0xFF,
                            0x00, 0xFF, 0x00, 0xFF, 0x10, 0x08, 0x00, 0x00, 0x00, 0x00};
// Raw, CopyRect and RRE first; then Tight, ZRLE, Hextile, zlib; then ExtendedDesktopSize,
// DesktopSize, LastRect, continuous updates, Fence, the pointer shapes and the extended clipboard.
const Bytes kSetEncodings = Script()
                                .u8(2)
                                .u8(0)
                                .u16(11)
                                .s32(0)
                                .s32(1)
                                .s32(2)
                                .s32(-308)
                                .s32(-223)
                                .s32(-224)
                                .s32(-313)
                                .s32(-312)
                                .s32(-239)
                                .s32(-240)
                                .s32(static_cast<std::int32_t>(0xC0A1E5CEu))
                                .bytes;

Bytes bytes_of(std::string_view s) {
    return Bytes(s.begin(), s.end());
}

// Joins the parts in order, so an expected client output can be written as its separate messages.
Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// ServerInit of a w × h desktop in the server's own 16-bit format, with the given name.
Script& server_init(Script& s, std::uint16_t w, std::uint16_t h, std::string_view name = "desk") {
    // Width and height go first, then 16 raw pixel format bytes; the session later reports
    // kClientPixelFormat instead of these.
    s.u16(w).u16(h).raw({16, 16, 1, 1, 0, 31, 0, 63, 0, 31, 11, 5, 0, 0, 0, 0});
    // The name is prefixed with its length in bytes rather than characters, so multi-byte text
    // still lines up with the stream.
    return s.u32(static_cast<std::uint32_t>(name.size())).text(name);
}

// What the client sends from ClientInit on for a w × h desktop.
Bytes client_tail(std::uint16_t w, std::uint16_t h) {
    // The leading {1} is the ClientInit byte; the closing 10-byte message starts with 3 and a zero
    // byte, has zero x and y, and gives w and h big-endian, so 1024 × 768 becomes 04 00 03 00.
    return concat({{1},
                   kSetPixelFormat,
                   kSetEncodings,
                   {3, 0, 0, 0, 0, 0, static_cast<std::uint8_t>(w >> 8), static_cast<std::uint8_t>(w),
                    static_cast<std::uint8_t>(h >> 8), static_cast<std::uint8_t>(h)}});
}

// One version case: the 12-byte server greeting and the minor version the client must answer with.
struct VersionCase {
    const char* greeting;  // 12 bytes
    int chosen_minor;      // 0: the greeting is refused
};

// Accepted greetings are followed by server bytes in the layout of the chosen version; refused
// ones must make the client write nothing.
TEST(RfbHandshake, VersionIsParsedChosenAndGovernsTheSecurityHandshake) {
    // Read off the cases: a newer greeting (3.9, 4.0) gets 3.8, an older or in-between one (2.9,
    // 3.5) gets 3.3, and the fields accept a plus sign and trailing white space but not a minus,
    // an inner space, a doubled dot or a major of 256.
    const VersionCase cases[] = {
        {"RFB 003.008\n", 8},    {"RFB 003.007\n", 7},       {"RFB 003.005\n", 3}, {"RFB 003.003\n", 3},
        {"RFB 004.000\n", 8},    {"RFB 002.009\n", 3},       {"RFB 003.009\n", 8}, {"RFB 003.8   ", 8},
        {"RFB +03.008\n", 8},    {"RFB 003.8\xC2\xA0\n", 8},  // trailing no-break space is white space
        {"RFB 003.889\n", 0},    {"RFB -03.008\n", 0},       {"RFB 003 008\n", 0}, {"RFX 003.008\n", 0},
        {"RFB 003.00\xFF\n", 0}, {" RFB 03.008\n", 0},       {"RFB 003.0 8\n", 0}, {"RFB 003..08\n", 0},
        {"RFB 256.008\n", 0},    {"RFB .008    ", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.greeting);
        Script s;
        s.text(std::string_view(c.greeting, 12));
        // Per version: 3.3 sends the security type as a u32, 3.7 sends a one-entry type list, and
        // 3.8 also adds a SecurityResult of 0.
        if (c.chosen_minor == 3) s.u32(1);
        if (c.chosen_minor == 7) s.u8(1).u8(1);
        if (c.chosen_minor == 8) s.u8(1).u8(1).u32(0);
        server_init(s, 320, 200);
        MemoryStream stream(s.bytes);
        auto session = handshake_over(stream, std::nullopt);
        if (c.chosen_minor == 0) {
            ASSERT_FALSE(session);
            EXPECT_EQ(session.error().message, "bad ProtocolVersion");
            // A refused greeting ends the handshake before the client sends its own version.
            EXPECT_TRUE(stream.written().empty());
            continue;
        }
        ASSERT_TRUE(session) << session.error().message;
        const std::string reply = "RFB 003.00" + std::to_string(c.chosen_minor) + "\n";
        // Under 3.3 the server picks the type, so no choice byte is sent; later versions echo type
        // 1.
        const Bytes security = c.chosen_minor == 3 ? Bytes{} : Bytes{1};
        EXPECT_EQ(stream.written(), concat({bytes_of(reply), security, client_tail(320, 200)}));
        // Every scripted byte must be consumed, so the handshake reads exactly as far as the end
        // of ServerInit's name.
        EXPECT_EQ(stream.remaining(), 0u);
    }
}

TEST(RfbHandshake, Version38ChoosesNoneOverVncAuthAndSendsTheExactSetupBytes) {
    Script s;
    // The server offers types 2 and then 1; the {1} expected after the version shows that the
    // client picks 1 even though it has a password.
    s.text("RFB 003.008\n").u8(2).raw({2, 1}).u32(0);
    // The name mixes a valid two-byte character with a lone 0xFF byte, which is not valid UTF-8.
    server_init(s, 1024, 768, "caf\xC3\xA9 \xFF!");
    MemoryStream stream(s.bytes);
    auto session = handshake_over(stream, "ignored");
    ASSERT_TRUE(session) << session.error().message;
    const Bytes expected = concat({{0x52, 0x46, 0x42, 0x20, 0x30, 0x30, 0x33, 0x2E, 0x30, 0x30, 0x38, 0x0A},
                                   {1},
                                   {1},
                                   kSetPixelFormat,
                                   kSetEncodings,
                                   {0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 0x00, 0x03, 0x00}});
    EXPECT_EQ(stream.written(), expected);
    EXPECT_EQ(session->server_init.width, 1024);
    EXPECT_EQ(session->server_init.height, 768);
    // The session carries the client's pixel format, not the 16-bit format the server announced.
    EXPECT_EQ(session->server_init.pixel_format, kClientPixelFormat);
    // The valid two-byte character is kept and the invalid byte becomes one replacement character.
    EXPECT_EQ(session->server_init.name, "caf\xC3\xA9 \xEF\xBF\xBD!");
    EXPECT_EQ(session->framebuffer.width(), 1024);
    EXPECT_EQ(session->framebuffer.height(), 768);
    // A new framebuffer starts at generation 0 with every byte, alpha included, zero.
    EXPECT_EQ(session->framebuffer.generation(), 0u);
    EXPECT_EQ(session->framebuffer.get_pixel(5, 5), (Rgba{0, 0, 0, 0}));
}

// One failing handshake: the server bytes that follow the greeting, the expected message, and the
// client bytes expected after its version reply.
struct FailureCase {
    const char* name;
    Script server;  // everything after the greeting
    const char* greeting;
    std::string error;
    Bytes sent_after_reply;  // what the client wrote after its version reply
};

// Takes the greeting before the server script; sent defaults to empty for failures that come
// before any type is chosen.
FailureCase failure(const char* name, const char* greeting, Script server, std::string error, Bytes sent = {}) {
    return {name, std::move(server), greeting, std::move(error), std::move(sent)};
}

TEST(RfbHandshake, SecurityFailuresCarryTheirExactTexts) {
    Script long_reason;
    // The body really is one byte over kMaxReasonBytes, so the failure must come from the length
    // check and not from end of stream.
    long_reason.u8(0).u32(kMaxReasonBytes + 1).fill(kMaxReasonBytes + 1, 'x');
    // Cases that fail after a choice list the type byte the client sent; the 3.3 cases list
    // nothing because the server chooses; a 3.3 u32 of 0x0105 reports type 5.
    const FailureCase cases[] = {
        failure("3.3 type 0", "RFB 003.003\n", Script().u32(0), "unhandled security type 0"),
        failure("3.3 only the low byte counts", "RFB 003.003\n", Script().u32(0x0105), "unhandled security type 5"),
        failure("no supported type", "RFB 003.008\n", Script().u8(2).raw({16, 18}), "no supported VNC security type"),
        failure("empty list with reason", "RFB 003.008\n", Script().u8(0).u32(20).text("Too many connections"),
                "Too many connections"),
        failure("reason with a truncated character", "RFB 003.008\n", Script().u8(0).u32(4).text("a\xE2\x82z"),
                "a\xEF\xBF\xBDz"),  // one replacement for the whole truncated sequence
        failure("empty list, empty reason", "RFB 003.008\n", Script().u8(0).u32(0), "server refused the connection"),
        failure("empty list, reason cut short", "RFB 003.007\n", Script().u8(0).u32(20).text("Too"),
                kUnexpectedEofText),
        failure("reason past its limit", "RFB 003.008\n", long_reason,
                "RFB server reason text exceeds the 64 KiB limit"),
        failure("3.8 None refused with reason", "RFB 003.008\n",
                Script().u8(1).u8(1).u32(1).u32(11).text("Not allowed"), "Not allowed", {1}),
        failure("3.8 VncAuth refused with an empty reason", "RFB 003.008\n",
                Script().u8(1).u8(2).fill(16, 7).u32(1).u32(0), "authentication failed", {2}),
        failure("3.8 None refused, no reason", "RFB 003.008\n", Script().u8(1).u8(1).u32(1), "authentication failed",
                {1}),
        failure("3.8 VncAuth refused with reason", "RFB 003.008\n",
                Script().u8(1).u8(2).fill(16, 7).u32(1).u32(15).text("Wrong password."), "Wrong password.", {2}),
        failure("3.7 VncAuth refused, connection closed", "RFB 003.007\n", Script().u8(1).u8(2).fill(16, 7).u32(1),
                "authentication failed", {2}),
        failure("3.3 VncAuth refused, connection closed", "RFB 003.003\n", Script().u32(2).fill(16, 7).u32(2),
                "authentication failed"),
        failure("stream ends in the greeting", "RFB 003.00", Script(), kUnexpectedEofText),
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Script s;
        // The greeting and the server script are joined into one input; the last case leaves the
        // greeting unterminated.
        s.text(c.greeting).bytes.insert(s.bytes.end(), c.server.bytes.begin(), c.server.bytes.end());
        MemoryStream stream(s.bytes);
        auto session = handshake_over(stream, "pw");
        ASSERT_FALSE(session);
        EXPECT_EQ(session.error().message, c.error);
        // A greeting shorter than 12 bytes never gets a reply, so there is nothing after it to
        // compare.
        if (std::string_view(c.greeting).size() < 12) continue;
        // The reply, the chosen type, then a challenge response when authenticating.
        Bytes after(stream.written().begin() + 12, stream.written().end());
        // Extra bytes may only be a 16-byte challenge response, trimmed off before the exact
        // compare; with sent {2} after VncAuth, 17 bytes follow the reply.
        if (after.size() > c.sent_after_reply.size()) {
            EXPECT_EQ(after.size(), c.sent_after_reply.size() + 16) << "only a challenge response may follow";
            after.resize(c.sent_after_reply.size());
        }
        EXPECT_EQ(after, c.sent_after_reply);
    }
}

TEST(RfbHandshake, ReasonOfExactlyTheLimitIsReadAndInvalidUtf8Replaced) {
    Script s;
    std::string reason(kMaxReasonBytes - 1, 'a');
    // kMaxReasonBytes - 1 ASCII bytes plus a lone lead byte 0xC3 fill exactly the limit, which is
    // accepted; the dangling lead byte is replaced at the end.
    s.text("RFB 003.008\n").u8(0).u32(kMaxReasonBytes).text(reason).u8(0xC3);
    MemoryStream stream(s.bytes);
    auto session = handshake_over(stream, std::nullopt);
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error().message, reason + "\xEF\xBF\xBD");
}

TEST(RfbHandshake, ServerInitLimits) {
    struct Case {
        std::uint16_t w, h;
        std::uint32_t name_length;
        const char* error;  // nullptr: accepted
    };
    const char* area = "RFB framebuffer dimensions exceed the 16 megapixel limit";
    const char* name = "RFB server name exceeds the 16 KiB limit";
    // 4096 × 4096 (16 megapixels exactly) passes and 4097 × 4096 fails; a zero width or height
    // also fails the area check; a 16384-byte name passes and 16385 fails.
    const Case cases[] = {
        {0, 768, 0, area},     {1024, 0, 0, area},      {4096, 4096, 0, nullptr},
        {4097, 4096, 0, area}, {1, 1, 0, nullptr},      {8, 8, 16384, nullptr},
        {8, 8, 16385, name},   {65535, 65535, 0, area}, {8, 8, 0xFFFFFFFF, name},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " name " << c.name_length);
        Script s;
        // The pixel format is 16 zero bytes here, since these cases only test sizes.
        s.text("RFB 003.003\n").u32(1).u16(c.w).u16(c.h).fill(16, 0).u32(c.name_length);
        // Oversized names get no body, so the length limit must be checked before the name is
        // read.
        if (c.name_length <= 16384) s.fill(c.name_length, 'n');
        MemoryStream stream(s.bytes);
        auto session = handshake_over(stream, std::nullopt);
        if (c.error == nullptr) {
            ASSERT_TRUE(session) << session.error().message;
            EXPECT_EQ(session->server_init.name.size(), c.name_length);
            // Four bytes per pixel, e.g. 4096 × 4096 × 4 bytes.
            EXPECT_EQ(session->framebuffer.pixels().size(), std::size_t{c.w} * c.h * 4);
        } else {
            // The 13 bytes expected below are the 12-byte version reply and the one ClientInit
            // byte; 3.3 sends no security choice.
            ASSERT_FALSE(session);
            EXPECT_EQ(session.error().message, c.error);
            // Nothing after ClientInit goes out.
            EXPECT_EQ(stream.written().size(), 13u);
        }
    }
}

// Reads pairs of hex digits; a trailing odd digit is dropped.
Bytes hex(std::string_view h) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < h.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
    return out;
}

TEST(RfbHandshake, VncAuthResponseUsesBitReversedPasswordBytesAsTheDesKey) {
    const std::array<std::uint8_t, 16> zero{};
    // DES of a zero block under the all-zero key, a published known answer.
    const Bytes zero_key = hex("8CA64DE9C1B123A78CA64DE9C1B123A7");
    auto none = vnc_auth_response(zero, std::nullopt);
    EXPECT_EQ(Bytes(none.begin(), none.end()), zero_key);
    auto empty = vnc_auth_response(zero, "");
    EXPECT_EQ(Bytes(empty.begin(), empty.end()), zero_key);
    // Password byte 0x01 reversed is 0x80: the known answer for key 80 01 01 01 01 01 01 01
    // (the low bit of each key byte is parity and does not count).
    auto one = vnc_auth_response(zero, "\x01");
    EXPECT_EQ(Bytes(one.begin(), one.end()), hex("95A8D72813DAA94D95A8D72813DAA94D"));

    // Challenge bytes are i * 37 + 1, i.e. 1, 38, 75 and so on, so no two are alike.
    std::array<std::uint8_t, 16> challenge;
    for (std::size_t i = 0; i < challenge.size(); ++i) challenge[i] = static_cast<std::uint8_t>(i * 37 + 1);
    // Only the first eight password bytes count: bytes after them change nothing, but changing the
    // eighth byte changes the response.
    EXPECT_EQ(vnc_auth_response(challenge, "secretpwXYZW"), vnc_auth_response(challenge, "secretpw"));
    EXPECT_NE(vnc_auth_response(challenge, "secretpw"), vnc_auth_response(challenge, "secretpX"));
}

TEST(RfbHandshake, VncAuthSendsTheResponseAndReadsTheResult) {
    Script s;
    // 3.8 with the single type 2, a 16-byte zero challenge and a SecurityResult of 0.
    s.text("RFB 003.008\n").u8(1).u8(2).fill(16, 0).u32(0);
    server_init(s, 4, 4);
    MemoryStream stream(s.bytes);
    auto session = handshake_over(stream, std::nullopt);
    ASSERT_TRUE(session) << session.error().message;
    const Bytes& w = stream.written();
    // Reply (12), chosen type (1) and response (16) must all be present before slicing.
    ASSERT_GE(w.size(), 12u + 1 + 16);
    EXPECT_EQ(w[12], 2);
    // With no password and a zero challenge, the response matches the known answer from the
    // previous test.
    EXPECT_EQ(Bytes(w.begin() + 13, w.begin() + 29), hex("8CA64DE9C1B123A78CA64DE9C1B123A7"));
    EXPECT_EQ(Bytes(w.begin() + 29, w.end()), client_tail(4, 4));
}

}  // namespace
}  // namespace remote::rfb
