/*
 * Tests the RFB clipboard code: Latin-1 conversion, the plain and extended ServerCutText reader
 * with its size limits, and the client's outgoing messages. Helpers build server bodies with
 * Script and compress provide payloads with zlib. Each body is read through read_server_cut_text
 * with a trailing sentinel byte, so a reader that consumes too much or too little is caught.
 * ClipboardState carries what the reader learned across messages, such as caps, offers and
 * requests, and records either the text or a dropped byte count.
 */
#include "rfb/clipboard.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <zlib.h>

#include "platform/big_endian.h"
#include "platform/memory_stream.h"
#include "rfb/script.h"

namespace remote::rfb {
namespace {

using platform::MemoryStream;
using test::Script;

// The buffer is sized with compressBound so one compress call always fits, then trimmed to the
// length zlib reports.
std::vector<std::uint8_t> zlib(std::span<const std::uint8_t> data) {
    std::vector<std::uint8_t> out(compressBound(static_cast<uLong>(data.size())));
    uLongf length = out.size();
    EXPECT_EQ(compress(out.data(), &length, data.data(), static_cast<uLong>(data.size())), Z_OK);
    out.resize(length);
    return out;
}

// An extended ServerCutText body (after its type byte) with `flags` and `rest`.
Script extended(std::uint32_t flags, std::span<const std::uint8_t> rest = {}) {
    Script s;
    // Three padding bytes come first, then a negative length counting the four flag bytes plus
    // rest. The round-trip test checks that same negative length on our own message.
    s.fill(3, 0).s32(-static_cast<std::int32_t>(4 + rest.size())).u32(flags);
    s.bytes.insert(s.bytes.end(), rest.begin(), rest.end());
    return s;
}

// A provide body whose text section states `stated` bytes and holds `text`.
Script provide(std::uint32_t stated, std::string_view text) {
    Script plain;
    // The whole section is compressed together, stated size included, so tests can make the stated
    // size disagree with the text.
    plain.u32(stated).text(text);
    return extended(kClipboardProvide | kClipboardText, zlib(plain.bytes));
}

// Reads one message; the byte after it must stay unread.
platform::IoResult<void> read(Script s, ClipboardState& state) {
    // 0x42 follows the message, and on success exactly that one byte must be left unread.
    s.u8(0x42);
    MemoryStream stream(s.bytes);
    auto result = read_server_cut_text(stream, state);
    if (result) EXPECT_EQ(stream.remaining(), 1u);
    return result;
}

TEST(RfbClipboard, Latin1ConvertsBothWays) {
    EXPECT_EQ(latin1_to_utf8("caf\xE9 \xFF"), "café ÿ");
    EXPECT_EQ(utf8_to_latin1("café ÿ"), "caf\xE9 \xFF");
    // Outside Latin-1, and bytes that are not UTF-8, become '?'.
    EXPECT_EQ(utf8_to_latin1("a€b😀c\xFF"), "a?b?c?");

    // "né €" is seven UTF-8 bytes but only four Latin-1 ones. The length field counts the four,
    // with € already turned into '?'.
    const auto message = client_cut_text_message("né €");
    const std::vector<std::uint8_t> expected{6, 0, 0, 0, 0, 0, 0, 4, 'n', 0xE9, ' ', '?'};
    EXPECT_EQ(message, expected);
}

TEST(RfbClipboard, PlainServerTextIsDecodedAndBounded) {
    ClipboardState state;
    // Seven bytes are stated: a, CR, LF, b, a space and two Latin-1 letters. CR LF comes out as a
    // single LF.
    ASSERT_TRUE(read(Script().fill(3, 0).u32(7).text("a\r\nb \xE9\xE0"), state));
    EXPECT_EQ(state.text, "a\nb éà");
    EXPECT_FALSE(state.dropped_bytes);

    // Past the limit the text is read past, not held, and said to be dropped.
    ClipboardState small;
    small.limit = 4;
    // Five bytes against a limit of four: the body is skipped so the stream stays in step, and
    // only its size is kept.
    ASSERT_TRUE(read(Script().fill(3, 0).u32(5).text("hello"), small));
    EXPECT_FALSE(small.text);
    EXPECT_EQ(small.dropped_bytes, 5u);

    // A hostile length with nothing behind it ends inside the message.
    ClipboardState hostile;
    Script s = Script().fill(3, 0).u32(0x7FFFFFFF);
    MemoryStream stream(s.bytes);
    // The reader is called directly because the message is truncated. It must fail at the end of
    // the data and store no text.
    EXPECT_FALSE(read_server_cut_text(stream, hostile));
    EXPECT_FALSE(hostile.text);
}

TEST(RfbClipboard, ExtendedCapsNotifyAndRequest) {
    ClipboardState state;
    Script caps_sizes;
    // Caps sizes follow in format-bit order, so the first is for text and the second for the
    // format at bit 1.
    caps_sizes.u32(20 * 1024 * 1024).u32(4096);  // text, then rich text
    ASSERT_TRUE(read(
        extended(kClipboardCaps | kClipboardRequest | kClipboardProvide | kClipboardNotify | kClipboardText | (1u << 1),
                 caps_sizes.bytes),
        state));
    EXPECT_TRUE(state.extended);
    EXPECT_TRUE(state.caps_received);
    EXPECT_EQ(state.server_text_limit, 20u * 1024 * 1024);

    // A notify only records that the server has text; it must not count as a request.
    ASSERT_TRUE(read(extended(kClipboardNotify | kClipboardText), state));
    EXPECT_TRUE(state.text_offered);
    EXPECT_FALSE(state.text_requested);
    ASSERT_TRUE(read(extended(kClipboardRequest | kClipboardText), state));
    EXPECT_TRUE(state.text_requested);

    // Caps that name more formats than they give sizes for.
    ClipboardState short_caps;
    // Two formats are named, but only the first four-byte size is present.
    auto result = read(extended(kClipboardCaps | kClipboardText | (1u << 1), std::span(caps_sizes.bytes).subspan(0, 4)),
                       short_caps);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, kClipboardMessageShortText);
}

TEST(RfbClipboard, ProvideRoundTripsThroughOurOwnMessage) {
    const std::string text = "line one\nzwei – drei €\n";
    const auto message = clipboard_provide_message(text);
    ASSERT_GT(message.size(), 12u);
    EXPECT_EQ(message[0], 6);
    // The length at offset 4 is negative and counts every byte after the eight-byte header.
    EXPECT_EQ(static_cast<std::int32_t>(platform::load_be<std::uint32_t>(message.data() + 4)),
              -static_cast<std::int32_t>(message.size() - 8));
    // The same bytes, read as a server would send them, give the text back.
    Script s;
    // The reader starts after the type byte, so byte 6 is dropped before our own message is read
    // back.
    s.bytes.assign(message.begin() + 1, message.end());
    ClipboardState state;
    ASSERT_TRUE(read(s, state));
    EXPECT_EQ(state.text, text);
}

TEST(RfbClipboard, ExtendedTextBoundsAndBombs) {
    struct Case {
        const char* name;
        Script body;
        std::uint32_t limit;
        const char* error;  // null: no failure
        std::optional<std::uint64_t> dropped;
    };
    Script big;
    big.u32(3 * 1024 * 1024).fill(3 * 1024 * 1024, 'x');  // 3 MiB of one letter: a few KiB compressed
    Script garbage = extended(kClipboardProvide | kClipboardText);
    garbage.bytes[6] = 0xFF;  // length -(4 + 3) once three bytes follow
    // Bytes 3 to 6 hold the signed length, set to -7: four flag bytes plus the three bytes that
    // raw appends.
    garbage.bytes[3] = 0xFF;
    garbage.bytes[4] = 0xFF;
    garbage.bytes[5] = 0xFF;
    garbage.bytes[6] = static_cast<std::uint8_t>(-7);
    garbage.raw({1, 2, 3});
    // Every case must leave no text. A dropped count means the body was skipped whole because its
    // stated size exceeded the limit. An error means inflation stopped as soon as the output went
    // past the stated size or fell short of it. The last case's 5000 bytes are not zlib, yet it
    // passes, because a payload larger than a limit of 100 is skipped without inflating.
    const Case cases[] = {
        {"stated over the limit", provide(2000, std::string(2000, 'y')), 1000, nullptr, 2000},
        {"bomb stating its size", extended(kClipboardProvide | kClipboardText, zlib(big.bytes)), kDefaultClipboardLimit,
         nullptr, 3u * 1024 * 1024},
        {"bomb under a small stated size", provide(10, std::string(3 * 1024 * 1024, 'x')), kDefaultClipboardLimit,
         kClipboardPastText, std::nullopt},
        {"inflates past the stated size", provide(3, "abcdef"), 1000, kClipboardPastText, std::nullopt},
        {"ends inside the stated size", provide(10, "abc"), 1000, kClipboardShortText, std::nullopt},
        {"not zlib", garbage, 1000, kZlibInvalidClipboardText, std::nullopt},
        {"compressed bytes past any text within the limit",
         extended(kClipboardProvide | kClipboardText, std::vector<std::uint8_t>(5000, 0)), 100, nullptr, 5000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ClipboardState state;
        state.limit = c.limit;
        auto result = read(c.body, state);
        if (c.error) {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().message, c.error);
        } else {
            ASSERT_TRUE(result) << result.error().message;
        }
        // Whether the body was skipped or refused, no partial text may be stored.
        EXPECT_FALSE(state.text);
        EXPECT_EQ(state.dropped_bytes, c.dropped);
    }
}

TEST(RfbClipboard, ClientExtendedMessages) {
    const auto caps = clipboard_caps_message(1024);
    // Outgoing messages are compared byte for byte, so any change to header layout or flag values
    // fails here.
    const std::vector<std::uint8_t> expected_caps{6, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xF8, 0x1F, 0, 0, 1, 0, 0, 4, 0};
    EXPECT_EQ(caps, expected_caps);
    const std::vector<std::uint8_t> request{6, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFC, 0x02, 0, 0, 1};
    EXPECT_EQ(clipboard_request_message(), request);
    const std::vector<std::uint8_t> notify{6, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFC, 0x08, 0, 0, 1};
    EXPECT_EQ(clipboard_notify_message(), notify);
}

}  // namespace
}  // namespace remote::rfb
