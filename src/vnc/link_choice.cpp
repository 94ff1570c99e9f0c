/*
 * Measures received updates in LinkMeter and turns its verdict into the SetEncodings list.
 * add_update pools large updates until one measurement's worth of bytes, computes a rate and hands
 * it to judge. judge changes the order or the JPEG quality only after kMeasurementsToSwitch
 * agreeing measurements in a row.
 */
#include "vnc/link_choice.h"

#include <iterator>

#include "rfb/handshake.h"
#include "rfb/update.h"

namespace remote::vnc {

std::uint8_t jpeg_quality_for(double bits_per_second) {
    struct Step {
        double bits_per_second;
        std::uint8_t quality;
    };
    static constexpr Step kSteps[] = {{30e6, 8}, {15e6, 7}, {8e6, 6}, {4e6, 5}, {2e6, 4}, {1e6, 3}};
    for (const auto& step : kSteps) {
        // The first step whose threshold the rate reaches wins: 10e6 passes 30e6 and 15e6 and gets
        // 6; anything below 1e6 falls to 2.
        if (bits_per_second >= step.bits_per_second) return step.quality;
    }
    return 2;
}

bool LinkMeter::add_update(std::uint64_t bytes, std::chrono::nanoseconds transfer) {
    if (bytes < kMeasuredUpdateBytes) return false;
    bytes_ += bytes;
    time_ += transfer;
    if (bytes_ < kMeasurementBytes) return false;
    // An update read faster than the clock can tell counts as a microsecond.
    const double seconds = std::max(std::chrono::duration<double>(time_).count(), 1e-6);
    // For example, 262144 bytes over 0.05 s gives about 41.9e6 bits per second, just above the
    // slow threshold.
    const double rate = static_cast<double>(bytes_) * 8.0 / seconds;
    bytes_ = 0;
    time_ = {};
    rate_ = rate;
    return judge(rate);
}

bool LinkMeter::judge(double bits_per_second) {
    const bool near = round_trip_ && *round_trip_ <= kFastRoundTrip;
    // In raw order a rate between 40e6 and 200e6 wants nothing; in compressed order a near link
    // counts as fast from 40e6 up.
    const bool fast = bits_per_second >= kFastLinkBitsPerSecond || (near && bits_per_second >= kSlowLinkBitsPerSecond);
    const bool slow = bits_per_second < kSlowLinkBitsPerSecond;
    const bool wants_switch = choice_.compressed ? fast : slow;
    // Any measurement that does not want the switch restarts the count.
    votes_to_switch_ = wants_switch ? votes_to_switch_ + 1 : 0;
    const std::uint8_t quality = jpeg_quality_for(bits_per_second);
    if (votes_to_switch_ >= kMeasurementsToSwitch) {
        // Leaving compressed drops the quality to 0; entering it takes this measurement's quality.
        choice_ = choice_.compressed ? EncodingChoice{} : EncodingChoice{true, quality};
        votes_to_switch_ = 0;
        votes_for_quality_ = 0;
        return true;
    }
    if (!choice_.compressed || quality == choice_.jpeg_quality) {
        votes_for_quality_ = 0;
        return false;
    }
    // A different proposal restarts the count at 1.
    votes_for_quality_ = quality == quality_wanted_ ? votes_for_quality_ + 1 : 1;
    quality_wanted_ = quality;
    if (votes_for_quality_ < kMeasurementsToSwitch) return false;
    choice_.jpeg_quality = quality;
    votes_for_quality_ = 0;
    return true;
}

std::vector<std::int32_t> encodings_for(const EncodingChoice& choice) {
    std::vector<std::int32_t> list;
    if (choice.compressed) {
        list = {rfb::kEncodingTight,    rfb::kEncodingZrle, rfb::kEncodingHextile, rfb::kEncodingZlib,
                rfb::kEncodingCopyRect, rfb::kEncodingRre,  rfb::kEncodingRaw};
    } else {
        list = {rfb::kEncodingRaw, rfb::kEncodingCopyRect, rfb::kEncodingRre};
    }
    list.insert(list.end(), {rfb::kEncodingExtendedDesktopSize, rfb::kEncodingDesktopSize, rfb::kEncodingLastRect,
                             rfb::kEncodingContinuousUpdates, rfb::kEncodingFence, rfb::kEncodingCursor,
                             rfb::kEncodingXCursor, rfb::kEncodingExtendedClipboard});
    // The quality levels are consecutive pseudo-encodings, so the level is an offset from level 0.
    if (choice.compressed) list.push_back(rfb::kEncodingJpegQualityLevel0 + choice.jpeg_quality);
    return list;
}

std::string encoding_text(const EncodingChoice& choice) {
    if (!choice.compressed) return "Raw";
    return "Tight JPEG q" + std::to_string(choice.jpeg_quality);
}

}  // namespace remote::vnc
