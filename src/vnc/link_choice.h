#pragma once
// The encodings the session asks for, chosen from how the link behaves. On a fast link
// (loopback, a LAN) Raw costs both sides the least work; on a slow one a compressed
// encoding brings more pictures per second. The worker measures the updates it receives and
// the round trip of its fences, and moves between the two orders with hysteresis, so that a
// link near a threshold does not make the session flip back and forth.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace remote::vnc {

struct EncodingChoice {
    bool compressed = false;
    // The Tight JPEG quality level (0 to 9) asked for; only with `compressed`.
    std::uint8_t jpeg_quality = 0;
    friend bool operator==(const EncodingChoice&, const EncodingChoice&) = default;
};

// Below this rate, sustained, the session moves to the compressed order.
inline constexpr double kSlowLinkBitsPerSecond = 40e6;
// Above this rate, sustained, it moves back to the raw-first order.
inline constexpr double kFastLinkBitsPerSecond = 200e6;
// A round trip this short marks a link near enough to be fast once its rate is not slow:
// compressing on the server's side caps the rate measured in the compressed order, so the
// rate alone would keep a loopback session compressed.
inline constexpr std::chrono::microseconds kFastRoundTrip{2000};
// Updates smaller than this arrive in a few packets at once and say nothing about the rate.
inline constexpr std::uint64_t kMeasuredUpdateBytes = 16 * 1024;
// The bytes one measurement covers; one large update may cover it alone.
inline constexpr std::uint64_t kMeasurementBytes = 256 * 1024;
// Measurements in a row that must agree before the order or the JPEG quality changes.
inline constexpr int kMeasurementsToSwitch = 3;

// The JPEG quality for a link of this rate: better pictures where bytes are cheap.
[[nodiscard]] std::uint8_t jpeg_quality_for(double bits_per_second);

class LinkMeter {
public:
    // One FramebufferUpdate: its bytes and the time from its first byte to its end. True
    // when the choice changed.
    bool add_update(std::uint64_t bytes, std::chrono::nanoseconds transfer);
    // One fence's round trip; the newest counts.
    void add_round_trip(std::chrono::nanoseconds round_trip) { round_trip_ = round_trip; }

    [[nodiscard]] const EncodingChoice& choice() const { return choice_; }
    // The rate of the last measurement, in bits per second; none before the first.
    [[nodiscard]] std::optional<double> rate() const { return rate_; }

private:
    bool judge(double bits_per_second);

    EncodingChoice choice_;
    std::optional<double> rate_;
    std::optional<std::chrono::nanoseconds> round_trip_;
    std::uint64_t bytes_ = 0;
    std::chrono::nanoseconds time_{0};
    int votes_to_switch_ = 0;
    std::uint8_t quality_wanted_ = 0;
    int votes_for_quality_ = 0;
};

// What SetEncodings announces for `choice`: Raw, CopyRect and RRE alone before the
// pseudo-encodings; or Tight, ZRLE, Hextile and zlib first, then the others and the JPEG
// quality. Both list Cursor and XCursor: the session view draws the pointer.
[[nodiscard]] std::vector<std::int32_t> encodings_for(const EncodingChoice& choice);

// The choice as the session's toolbar shows it: "Raw" or "Tight JPEG q6".
[[nodiscard]] std::string encoding_text(const EncodingChoice& choice);

}  // namespace remote::vnc
