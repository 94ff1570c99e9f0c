#pragma once
// A device-control session as the UI thread holds it. The connection's reader thread hands
// every encoded frame straight to the decoder thread ("remote-velto-decode") and publishes
// where the target stands in a phase slot; the UI side reads that slot and takes the newest
// decoded picture. Nothing on the handle blocks on those threads or touches the network.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "device/channel.h"
#include "device/connection.h"
#include "device/decoder_thread.h"
#include "platform/canvas.h"
#include "platform/queue.h"
#include "session/status.h"

namespace remote::device {

using SurfaceSize = std::pair<std::uint32_t, std::uint32_t>;

// What a session holds of its frames at most, however fast the target or the relay sends.
// Encoded: the reader thread holds two messages at once (the ciphertext and its plain text,
// then the plain text and the frame taken out of it), the decoder's slot one frame (a newer
// one replaces it) and the decoder thread the one it decodes.
inline constexpr std::size_t max_encoded_frames_held = 4;
inline constexpr std::size_t max_encoded_bytes_held = max_encoded_frames_held * max_channel_message;
// Decoded: the picture waiting in the slot, the one the decoder is making and the one the
// view draws, each at most a surface of the largest side; the decoder's own reference
// pictures come on top, bounded by the same size.
inline constexpr std::size_t max_picture_bytes = std::size_t{max_surface_side} * max_surface_side * 4;
inline constexpr std::size_t max_pictures_held = 3;

// What the reader thread publishes: Connecting while waiting for the target, Connected once
// it shares its surface (of that size; the message tells the path, direct or relayed),
// Failed with the end reason once it ended.
struct DevicePhase {
    session::Status status = session::Status::connecting();
    std::optional<SurfaceSize> surface;
    std::optional<RoutePath> route;
    friend bool operator==(const DevicePhase&, const DevicePhase&) = default;
};
using PhaseSlot = platform::Slot<DevicePhase>;

// Where the reader thread sends frames: the decoder's shared state and its wake-up. Dropping
// it (when the reader ends) lets the decoder thread end by itself.
struct FrameFeed {
    std::shared_ptr<DecoderShared> decoder;
    platform::QueueSender<WakeUp> wake;
};

// What one connection event does, on the reader thread: phases into the slot, frames to the
// decoder (a decoder that is gone fails the session with its fixed text).
void apply_event(PhaseSlot& phase, FrameFeed& feed, ConnectionEvent event);

class DeviceHandle {
public:
    // Starts the decoder thread and the connection to `target` through `relay`. Fails only
    // when a thread cannot be started; every later failure is a Failed phase. `notifier`
    // (when given) is rung on each new phase and each decoded picture.
    [[nodiscard]] static std::expected<DeviceHandle, std::string> start(
        HostPort relay, DeviceIdentity self, doc::EndpointId target,
        std::shared_ptr<platform::Notifier> notifier = nullptr);
    // A session that reached `phase` with nothing behind it (no relay, no decoder): what a
    // preview shows, and what tests drive.
    explicit DeviceHandle(DevicePhase phase);

    DeviceHandle(DeviceHandle&&) noexcept = default;
    DeviceHandle& operator=(DeviceHandle&&) noexcept = default;
    DeviceHandle(const DeviceHandle&) = delete;
    DeviceHandle& operator=(const DeviceHandle&) = delete;

    session::Status status() const { return phase_->get().status; }
    bool is_shared() const { return status().state == session::Status::State::Connected; }
    // The target's surface: as it announced it, or the size of the newest picture.
    const std::optional<SurfaceSize>& surface() const { return surface_; }

    // Takes a new phase and the newest decoded picture; true when either changed.
    bool poll();
    // The picture the last poll took; none before the first.
    const std::optional<platform::ImageRgba>& picture() const { return picture_; }

    // Sends one input record while the surface is shared; dropped otherwise, or when the
    // connection's queue is full.
    void send_input(const DeviceInput& input);

private:
    DeviceHandle(std::shared_ptr<PhaseSlot> phase, std::shared_ptr<DecoderShared> decoder,
                 std::unique_ptr<DeviceConnection> connection);

    std::shared_ptr<PhaseSlot> phase_;
    std::shared_ptr<DecoderShared> decoder_;
    std::uint64_t phase_seen_ = 1;  // the initial Connecting needs no repaint of its own
    std::optional<SurfaceSize> surface_;
    std::optional<platform::ImageRgba> picture_;
    // Declared last so it goes first: its reader stops feeding the slots.
    std::unique_ptr<DeviceConnection> connection_;
};

}  // namespace remote::device
