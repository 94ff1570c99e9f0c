/*
 * Checks LinkMeter, which turns measured update transfer rates and an optional round-trip time
 * into an EncodingChoice, and encodings_for, which turns that choice into the encoding list
 * announced to the server. The meter counts only updates large enough to measure and sums them
 * until one measurement's worth of bytes arrives. It changes order only after a rate has held, so
 * brief swings leave the choice alone. A choice is either raw-first or compressed at a JPEG
 * quality.
 */
#include "vnc/link_choice.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>

#include "rfb/handshake.h"

namespace remote::vnc {
namespace {

using namespace std::chrono_literals;

// One measurement's worth of update bytes, received at `bits_per_second`.
bool measure(LinkMeter& meter, double bits_per_second) {
    // The transfer time is bits over rate. At 20e6 bit/s, for example, kMeasurementBytes*8/20e6
    // seconds, converted to nanoseconds for add_update.
    const auto transfer = std::chrono::duration<double>(static_cast<double>(kMeasurementBytes) * 8.0 / bits_per_second);
    return meter.add_update(kMeasurementBytes, std::chrono::duration_cast<std::chrono::nanoseconds>(transfer));
}

// round_trip is fed to the meter before any rate when present; each entry in rates is one complete
// measurement.
struct Case {
    const char* name;
    std::optional<std::chrono::microseconds> round_trip;
    std::vector<double> rates;  // bits per second, one measurement each
    EncodingChoice expected;
};

// A default choice is the raw-first order a new meter starts with.
constexpr EncodingChoice kRaw{};
// The first field marks the choice as compressed and the second carries the JPEG quality.
constexpr EncodingChoice compressed(std::uint8_t quality) {
    return {true, quality};
}

// Measured rates, in order, and where they leave the session.
TEST(LinkMeter, MovesBetweenOrdersWithHysteresis) {
    // One fast reading among slow ones resets the run ("briefly does not"). A link leaves
    // compression only above a higher fast mark: 100 to 190 Mbit/s keep it, while sustained 300
    // Mbit/s returns to raw. A short round trip makes 60 Mbit/s count as fast.
    const std::vector<Case> cases = {
        {"loopback stays raw", 50us, {5e9, 3e9, 8e9, 4e9}, kRaw},
        {"a fast LAN stays raw", std::nullopt, {900e6, 600e6, 900e6}, kRaw},
        {"a middling link stays raw", std::nullopt, {100e6, 60e6, 150e6, 45e6}, kRaw},
        {"a slow link, sustained, compresses", 60ms, {20e6, 20e6, 20e6}, compressed(7)},
        {"a slow link briefly does not", 60ms, {20e6, 20e6, 5e9, 20e6, 20e6}, kRaw},
        {"five megabits: lower quality", 120ms, {5e6, 5e6, 5e6}, compressed(5)},
        {"back to raw only above the fast mark", 60ms, {20e6, 20e6, 20e6, 100e6, 150e6, 190e6, 100e6}, compressed(8)},
        {"back to raw when fast, sustained", 60ms, {20e6, 20e6, 20e6, 300e6, 300e6, 300e6}, kRaw},
        {"a near link that is not slow is fast", 300us, {20e6, 20e6, 20e6, 60e6, 60e6, 60e6}, kRaw},
        {"quality follows the rate once it holds", 120ms, {20e6, 20e6, 20e6, 1.5e6, 1.5e6, 1.5e6}, compressed(3)},
        {"quality holds through a dip", 120ms, {20e6, 20e6, 20e6, 1.5e6, 20e6, 1.5e6, 20e6}, compressed(7)},
        {"very slow: lowest quality", 200ms, {0.5e6, 0.5e6, 0.5e6}, compressed(2)},
    };
    // Each case starts from a fresh meter, so no state carries over between cases.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LinkMeter meter;
        // The round trip is added first, so it already counts when the rates are judged.
        if (c.round_trip) meter.add_round_trip(*c.round_trip);
        int changes = 0;
        EncodingChoice before = meter.choice();
        for (double rate : c.rates) {
            const bool changed = measure(meter, rate);
            // add_update returns true exactly when the choice differs from the one before the
            // call.
            EXPECT_EQ(changed, meter.choice() != before) << rate;
            changes += changed;
            before = meter.choice();
        }
        EXPECT_EQ(meter.choice(), c.expected);
        // Hysteresis bounds the flapping: no case switches more than three times.
        EXPECT_LE(changes, 3);
    }
}

// Updates below kMeasuredUpdateBytes are ignored however slow they are, because their time is
// mostly latency.
TEST(LinkMeter, SmallUpdatesSayNothingAndLargeOnesAddUp) {
    LinkMeter meter;
    // Thousands of tiny updates at a crawl: each came in a packet or two.
    for (int i = 0; i < 5000; ++i) EXPECT_FALSE(meter.add_update(kMeasuredUpdateBytes - 1, 1s));
    // Five thousand ignored updates still leave no rate at all.
    EXPECT_EQ(meter.rate(), std::nullopt);
    EXPECT_EQ(meter.choice(), kRaw);
    // Updates of 64 KiB add up to one measurement: 256 KiB in 0.2 s is about 10.5 Mbit/s.
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(meter.add_update(64 * 1024, 50ms));
    EXPECT_EQ(meter.rate(), std::nullopt);
    // The fourth 64 KiB update completes one measurement: 4 x 65536 = 262144 bytes in 4 x 50 ms =
    // 0.2 s, or 262144*8/0.2 = 10485760 bit/s.
    EXPECT_FALSE(meter.add_update(64 * 1024, 50ms));
    ASSERT_TRUE(meter.rate());
    // The tolerance of one bit per second shows the rate is the summed bytes over the summed
    // times.
    EXPECT_NEAR(*meter.rate(), 256.0 * 1024 * 8 / 0.2, 1.0);
    // An update read faster than the clock measures is fast, not a division by zero.
    EXPECT_FALSE(meter.add_update(8 * 1024 * 1024, 0ns));
    // A zero duration counts as faster than the fast mark instead of dividing by zero.
    EXPECT_GT(*meter.rate(), kFastLinkBitsPerSecond);
}

// The raw choice must equal what the handshake announces, so switching back to it restores the
// initial order.
TEST(EncodingsFor, RawFirstIsWhatTheHandshakeAnnouncesAndCompressedLeadsWithTight) {
    const auto raw = encodings_for(kRaw);
    // kClientEncodings is what set_encodings_message sends during the handshake.
    EXPECT_TRUE(std::ranges::equal(raw, rfb::kClientEncodings));
    EXPECT_EQ(std::vector<std::int32_t>(raw.begin(), raw.begin() + 3),
              (std::vector<std::int32_t>{rfb::kEncodingRaw, rfb::kEncodingCopyRect, rfb::kEncodingRre}));
    // None of the compressing encodings appear in the raw list, so the server cannot pick one of
    // them.
    for (std::int32_t e : {rfb::kEncodingTight, rfb::kEncodingZrle, rfb::kEncodingHextile, rfb::kEncodingZlib}) {
        EXPECT_EQ(std::ranges::find(raw, e), raw.end()) << e;
    }

    // Compressed lists lead with the four compressing encodings in this order of preference.
    const auto slow = encodings_for(compressed(6));
    EXPECT_EQ(std::vector<std::int32_t>(slow.begin(), slow.begin() + 4),
              (std::vector<std::int32_t>{rfb::kEncodingTight, rfb::kEncodingZrle, rfb::kEncodingHextile,
                                         rfb::kEncodingZlib}));
    // The raw encodings, the pseudo-encodings and a JPEG level of kEncodingJpegQualityLevel0 +
    // quality stay in the list, so cursor, fence and clipboard support survive the switch.
    for (std::int32_t e : {rfb::kEncodingRaw, rfb::kEncodingCopyRect, rfb::kEncodingRre, rfb::kEncodingCursor,
                           rfb::kEncodingFence, rfb::kEncodingExtendedClipboard, rfb::kEncodingJpegQualityLevel0 + 6}) {
        EXPECT_NE(std::ranges::find(slow, e), slow.end()) << e;
    }
    // The longer compressed list still fits the announced-encodings cap.
    EXPECT_LE(slow.size(), rfb::kMaxAnnouncedEncodings);

    EXPECT_EQ(encoding_text(kRaw), "Raw");
    // The status text names the quality, for example q6 for compressed(6).
    EXPECT_EQ(encoding_text(compressed(6)), "Tight JPEG q6");
}

}  // namespace
}  // namespace remote::vnc
