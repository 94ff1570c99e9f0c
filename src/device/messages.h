#pragma once
// What client and target say to each other inside the secure channel. The first byte
// names the message; every field has a fixed size except a frame's bytes and an end text.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "device/stream.h"

namespace remote::device {

// The four fixed reasons a session ends for.
enum class EndReason : std::uint8_t { TargetRevoked = 1, TargetDisconnected = 2, RelayDisconnected = 3, Closed = 4 };
std::string_view end_reason_text(EndReason reason);

// Why a session ended: one of the fixed reasons, or a text of its own.
struct Ended {
    std::variant<EndReason, std::string> reason;
    std::string text() const;
    friend bool operator==(const Ended&, const Ended&) = default;
};

// The longest end text a target may send.
inline constexpr std::size_t max_end_text = 512;

// The device-input record.
struct PointerMove {
    double x = 0;
    double y = 0;
    friend bool operator==(const PointerMove&, const PointerMove&) = default;
};
struct ButtonInput {
    std::uint32_t code = 0;  // 0x110 left, 0x111 right, 0x112 middle
    bool pressed = false;
    friend bool operator==(const ButtonInput&, const ButtonInput&) = default;
};
struct KeyInput {
    std::uint32_t code = 0;  // Linux input key code
    bool pressed = false;
    friend bool operator==(const KeyInput&, const KeyInput&) = default;
};
// Sent just before every left-button press.
struct PressMarker {
    std::uint32_t value = 1;
    friend bool operator==(const PressMarker&, const PressMarker&) = default;
};
using DeviceInput = std::variant<PointerMove, ButtonInput, KeyInput, PressMarker>;

inline constexpr std::uint32_t button_left = 0x110;
inline constexpr std::uint32_t button_right = 0x111;
inline constexpr std::uint32_t button_middle = 0x112;
// Key codes above this are refused: the input layer's own codes stop well below.
inline constexpr std::uint32_t max_key_code = 0x2ff;

// Target to client.
struct WaitingForConsent {
    friend bool operator==(const WaitingForConsent&, const WaitingForConsent&) = default;
};
struct SurfaceShared {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    friend bool operator==(const SurfaceShared&, const SurfaceShared&) = default;
};
struct EncodedFrame {
    Bytes bytes;
    friend bool operator==(const EncodedFrame&, const EncodedFrame&) = default;
};
using TargetMessage = std::variant<WaitingForConsent, SurfaceShared, EncodedFrame, Ended>;

// Client to target. Every client message is padded with zeros to this one size, the
// largest input record's, so a relay cannot tell keys from pointer moves or a close.
inline constexpr std::size_t client_message_size = 18;
struct CloseControl {
    friend bool operator==(const CloseControl&, const CloseControl&) = default;
};
using ClientMessage = std::variant<DeviceInput, CloseControl>;

// The largest surface side either side accepts.
inline constexpr std::uint32_t max_surface_side = 8192;

// The client sends its records in batches, one per tick of `input_tick`: every record queued
// within a tick goes in one channel message of `input_batch_records` records, the unused
// ones all zeros. A relay sees one message of one size per tick with input, whatever the
// number and kind of records in it; a tick with more records sends several full batches.
inline constexpr std::size_t input_batch_records = 32;
inline constexpr std::size_t client_batch_size = input_batch_records * client_message_size;
inline constexpr std::chrono::milliseconds input_tick{16};

Bytes encode(const TargetMessage& message);
Bytes encode(const ClientMessage& message);
// At most `input_batch_records` messages, in order.
Bytes encode_batch(std::span<const ClientMessage> messages);
// The records of one batch in order; the zero records after them are filler. Any record that
// is not a client message, or a record after the filler has begun, fails the whole batch.
[[nodiscard]] std::expected<std::vector<ClientMessage>, std::string> decode_client_batch(
    std::span<const std::uint8_t> bytes);
[[nodiscard]] std::expected<TargetMessage, std::string> decode_target_message(std::span<const std::uint8_t> bytes);
[[nodiscard]] std::expected<ClientMessage, std::string> decode_client_message(std::span<const std::uint8_t> bytes);

// One line for logs: "pointer move 10.5 20", "button 0x110 pressed", "key 16 released", ...
std::string describe(const DeviceInput& input);

}  // namespace remote::device
