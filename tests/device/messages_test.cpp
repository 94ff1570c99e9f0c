/*
 * Checks the device message codecs and the relay protocol helpers against themselves. Every target
 * and client message must decode back to itself after encoding, and every client message and every
 * batch must have one fixed size. Malformed bytes must decode to nothing, relay link failures must
 * map to end texts by their kind, and relay headers must be checked per type. Signed register,
 * connect and attach payloads must verify only for the challenge and content they were made with.
 */
#include <gtest/gtest.h>

#include <limits>

#include "device/connection.h"
#include "device/messages.h"
#include "device/relay_protocol.h"

namespace remote::device {
namespace {

TEST(DeviceMessages, EveryMessageSurvivesItsEncoding) {
    const TargetMessage from_target[] = {
        WaitingForConsent{},
        SurfaceShared{1920, 1080},
        EncodedFrame{Bytes{0, 0, 0, 1, 0x65}},
        Ended{EndReason::TargetRevoked},
        Ended{EndReason::Closed},
        Ended{std::string("Target declined workspace control")},
    };
    // Round trip: if the decoder refused bytes that encode itself produced, .value() would throw
    // and fail the test.
    for (const auto& message : from_target) EXPECT_EQ(decode_target_message(encode(message)).value(), message);
    // The pointer move at 10.5 shows that the client encoding keeps fractional coordinates through
    // the round trip.
    const ClientMessage from_client[] = {
        DeviceInput{PointerMove{10.5, 1079}},
        DeviceInput{ButtonInput{button_left, true}},
        DeviceInput{ButtonInput{button_middle, false}},
        DeviceInput{KeyInput{16, true}},
        DeviceInput{PressMarker{1}},
        CloseControl{},
    };
    for (const auto& message : from_client) {
        const Bytes bytes = encode(message);
        // One size for all: the relay cannot tell them apart by length.
        EXPECT_EQ(bytes.size(), client_message_size);
        // Size is checked before content, so a wrong length shows up as its own failure even when
        // decoding also fails.
        EXPECT_EQ(decode_client_message(bytes).value(), message);
    }
}

TEST(DeviceMessages, FixedEndReasonsHaveTheirTexts) {
    // Each fixed reason has one text. The Ended built from a string instead carries that string as
    // its text.
    EXPECT_EQ(Ended{EndReason::TargetRevoked}.text(), "Target revoked workspace control");
    EXPECT_EQ(Ended{EndReason::TargetDisconnected}.text(), "Target disconnected");
    EXPECT_EQ(Ended{EndReason::RelayDisconnected}.text(), "Encrypted relay disconnected");
    EXPECT_EQ(Ended{EndReason::Closed}.text(), "Workspace control closed");
}

// How a failure of the relay link ends a session is told by its kind alone, never by its text.
TEST(DeviceMessages, RelayLinkFailuresEndTheSessionByKind) {
    // The same text is used with two kinds. Unreachable keeps it as the end text, while Other
    // replaces it with the relay-disconnected text, so the text alone never decides.
    const char* unreachable = "cannot reach the relay at 127.0.0.1:1: Connection refused";
    const struct {
        FailureKind kind;
        const char* message;
        const char* expected;
    } cases[] = {
        {FailureKind::Unreachable, unreachable, unreachable},
        {FailureKind::Other, unreachable, "Encrypted relay disconnected"},
        {FailureKind::Refused, "no such target", "Relay: no such target"},
        {FailureKind::PeerGone, "anything", "Relay: Target disconnected"},
        {FailureKind::InvalidData, "bad frame", "Device channel failed: bad frame"},
        {FailureKind::TimedOut, "Connection timed out", "Encrypted relay disconnected"},
    };
    // The streamed message names the failing case.
    for (const auto& c : cases) EXPECT_EQ(ended_for(Failure{c.kind, c.message}).text(), c.expected) << c.message;
}

TEST(DeviceMessages, MalformedMessagesAreRefused) {
    // A NaN coordinate goes through encode unchanged, so the refused case is built with encode and
    // only decode is expected to reject it.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    auto move = encode(ClientMessage{DeviceInput{PointerMove{nan, 1}}});
    const std::vector<Bytes> from_target = {
        {},
        {1, 0},                          // waiting with a body
        {2, 0, 0, 0, 0, 0, 0, 0, 1},     // zero width
        {2, 0, 0, 0x40, 0, 0, 0, 0, 1},  // wider than any accepted surface
        {3},                             // empty frame
        {4, 5},                          // unknown fixed reason
        {4, 0},                          // empty text reason
        {99},
    };
    // The streamed size tells which malformed case decoded.
    for (const auto& bytes : from_target) EXPECT_FALSE(decode_target_message(bytes)) << bytes.size();
    // Padded to the one size, so each case is refused for its own fault.
    const auto padded = [](Bytes bytes) {
        // resize pads with zeros only, the only padding the decoder is shown to accept, as
        // dirty_padding below shows.
        bytes.resize(client_message_size, 0);
        return bytes;
    };
    Bytes long_close = encode(ClientMessage{CloseControl{}});
    // One byte past the fixed size is refused, even though everything before it is a valid close.
    long_close.push_back(0);
    Bytes dirty_padding = encode(ClientMessage{DeviceInput{KeyInput{16, true}}});
    // Setting the last byte of an otherwise valid key message to 1 must be enough for decode to
    // refuse it.
    dirty_padding.back() = 1;
    const std::vector<Bytes> from_client = {
        {},
        {17},  // a close of the old, unpadded size
        long_close,
        dirty_padding,
        padded({17, 1}),
        padded({16, 1}),  // button code 0
        padded({16, 9}),
        move,
        padded({16, 1, 0, 0, 1, 0x13, 1}),  // not a pointer button
        padded({16, 1, 0, 0, 1, 0x10, 2}),  // pressed flag not 0 or 1
        padded({16, 2, 0, 0, 0, 0, 1}),     // key code 0
        padded({16, 2, 0, 1, 0, 0, 1}),     // key code beyond the input layer's
        padded({16, 3, 0, 0, 1, 0, 1}),     // marker with something after it
    };
    for (const auto& bytes : from_client) EXPECT_FALSE(decode_client_message(bytes)) << bytes.size();
}

TEST(DeviceMessages, BatchesHaveOneSizeAndKeepTheirOrder) {
    const std::vector<ClientMessage> records = {
        DeviceInput{PointerMove{3, 4}},  DeviceInput{PressMarker{}},       DeviceInput{ButtonInput{button_left, true}},
        DeviceInput{KeyInput{16, true}}, DeviceInput{KeyInput{16, false}}, CloseControl{}};
    // n runs from 0 to the full count, so the empty batch and every prefix are tried, each at the
    // same client_batch_size.
    for (std::size_t n = 0; n <= records.size(); ++n) {
        const auto some = std::span(records).first(n);
        const Bytes bytes = encode_batch(some);
        EXPECT_EQ(bytes.size(), client_batch_size) << n;
        EXPECT_EQ(decode_client_batch(bytes).value(), std::vector<ClientMessage>(some.begin(), some.end())) << n;
    }
    // The batch has three records more than input_batch_records, but the round trip yields exactly
    // input_batch_records, so the surplus is dropped.
    const std::vector<ClientMessage> full(input_batch_records + 3, DeviceInput{KeyInput{30, true}});
    EXPECT_EQ(decode_client_batch(encode_batch(full)).value().size(), input_batch_records);

    // A single record followed by filler up to client_batch_size.
    const Bytes one = encode_batch(std::span(records).first(1));
    Bytes gap = one;  // a record after the filler
    // Writes a valid key record into the third slot and leaves the second as filler, so a record
    // after filler must be refused.
    std::copy_n(encode(records[3]).begin(), client_message_size, gap.begin() + 2 * client_message_size);
    Bytes bad_record = one;
    // Puts 99 at the start of the second slot, where filler is expected, so the batch must be
    // refused.
    bad_record[client_message_size] = 99;
    const std::vector<Bytes> malformed = {{},
                                          encode(records[0]),
                                          Bytes(one.begin(), one.end() - 1),
                                          [&] {
                                              Bytes longer = one;
                                              longer.push_back(0);
                                              return longer;
                                          }(),
                                          gap,
                                          bad_record};
    // Each case must be refused: an empty input, a lone message, a batch one byte short, a batch
    // one byte long, a gap, and a bad filler slot.
    for (const auto& bytes : malformed) EXPECT_FALSE(decode_client_batch(bytes)) << bytes.size();
}

TEST(DeviceMessages, ControlBytesInAnEndTextAreBlanked) {
    // The newline and the escape byte each become one space, so the text decodes as "a", two
    // spaces, "b".
    const Bytes bytes{4, 0, 'a', '\n', 0x1b, 'b'};
    EXPECT_EQ(std::get<Ended>(decode_target_message(bytes).value()).text(), "a  b");
}

TEST(RelayProtocol, HeadersAreCheckedAgainstTheirType) {
    struct Case {
        Bytes header;
        bool ok;
    };
    const Case cases[] = {
        {{1, 0, 0, 0, 32}, true},
        {{1, 0, 0, 0, 31}, false},
        {{9, 0, 1, 0, 0}, true},   // 64 KiB of data
        {{9, 0, 1, 0, 1}, false},  // one byte more
        {{9, 0, 0, 0, 0}, false},  // empty data
        {{9, 0xff, 0xff, 0xff, 0xff}, false},
        {{8, 0, 0, 0, 200}, true},
        {{8, 0, 0, 0, 201}, false},
        {{11, 0, 0, 0, 0}, true},
        {{11, 0, 0, 0, 1}, false},
        {{0, 0, 0, 0, 0}, false},
        {{13, 0, 0, 0, 0}, false},
    };
    // Only whether parsing succeeds is compared. The streamed first byte names the failing case.
    for (const auto& c : cases) EXPECT_EQ(parse_relay_header(c.header).has_value(), c.ok) << int(c.header[0]);
}

TEST(RelayProtocol, SignedRequestsHoldOnlyForTheirChallengeAndContent) {
    const auto self = DeviceIdentity::generate();
    const auto target = DeviceIdentity::generate();
    Challenge challenge{};
    // A fixed challenge keeps the test repeatable. other differs from it by one bit, which must be
    // enough to break every signature.
    challenge.fill(3);
    Challenge other = challenge;
    other[0] ^= 1;

    auto reg = register_payload(self, challenge);
    // The parsed id must be the signer's own endpoint id.
    EXPECT_EQ(parse_register(reg, challenge).value().id, self.endpoint_id());
    EXPECT_FALSE(parse_register(reg, other));

    auto connect = connect_payload(self, challenge, target.endpoint_id());
    auto parsed = parse_connect(connect, challenge).value();
    EXPECT_EQ(parsed.target, target.endpoint_id());
    connect[40] ^= 1;  // another target id under the same signature
    EXPECT_FALSE(parse_connect(connect, challenge));

    auto attach = attach_payload(self, challenge, 42);
    // The session number 42 must come back unchanged from the signed attach payload.
    EXPECT_EQ(parse_attach(attach, challenge).value().session, 42u);
    attach[39] ^= 1;  // another session
    EXPECT_FALSE(parse_attach(attach, challenge));
    // A register request is not an attach request even with the right length.
    EXPECT_FALSE(parse_attach(reg, challenge));
}

}  // namespace
}  // namespace remote::device
