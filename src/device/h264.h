#pragma once
// H.264 through libavcodec: the target's low-latency encoder (libx264, no B-frames, every
// frame leaves at once) and the client's decoder (one encoded frame in, at most one RGBA
// picture out).
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "device/stream.h"

namespace remote::device {

struct Picture {
    Bytes rgba;  // 8 bits per channel, rows of width * 4 bytes
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

class H264Encoder {
public:
    // Width and height must be even and at most max_surface_side.
    [[nodiscard]] static std::expected<std::unique_ptr<H264Encoder>, std::string> create(std::uint32_t width,
                                                                                         std::uint32_t height,
                                                                                         int frames_per_second);
    ~H264Encoder();
    // The encoded bytes of one RGBA picture of the encoder's size (Annex B, parameter sets
    // in every key frame).
    [[nodiscard]] std::expected<Bytes, std::string> encode(std::span<const std::uint8_t> rgba);

private:
    struct State;
    explicit H264Encoder(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

class H264Decoder {
public:
    [[nodiscard]] static std::expected<std::unique_ptr<H264Decoder>, std::string> create();
    ~H264Decoder();
    // The picture these bytes complete, or nothing (damaged, incomplete or too large: the
    // frame is skipped and the next one tried).
    [[nodiscard]] std::optional<Picture> decode(std::span<const std::uint8_t> frame);

private:
    struct State;
    explicit H264Decoder(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace remote::device
