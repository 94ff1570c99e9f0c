#pragma once
// The X display as the shared surface: its root window read through shared memory each
// frame, and device input applied with the XTest extension. Each session opens its own
// connection; one object is used by the frame loop and the input reader, so every call
// takes its lock.
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>

#include "device/messages.h"
#include "device/stream.h"

namespace remote::device {

class XDisplaySource {
public:
    // Connects to the display named by DISPLAY; needs 32-bit true colour and XTest.
    [[nodiscard]] static std::expected<std::unique_ptr<XDisplaySource>, std::string> open();
    ~XDisplaySource();

    // The surface size: the root window, rounded down to even sides for the encoder.
    std::uint32_t width() const { return width_; }
    std::uint32_t height() const { return height_; }

    // Reads the root window into `rgba` (width * height * 4 bytes).
    [[nodiscard]] std::expected<void, std::string> capture(Bytes& rgba);
    // Injects the input; false when the display cannot take it (an unknown key code).
    bool apply(const DeviceInput& input);

    struct State;

private:
    explicit XDisplaySource(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
    std::uint32_t width_ = 0;
    std::uint32_t height_ = 0;
};

}  // namespace remote::device
