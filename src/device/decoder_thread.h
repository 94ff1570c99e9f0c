#pragma once
// The frame decoder thread "remote-velto-decode". The connection's reader thread puts the
// newest encoded frame in a slot and sends a wake-up without waiting; the thread takes the frame out,
// decodes it outside every lock and leaves the newest picture in the other slot. Frames
// that arrive while it is busy replace one another: at most one encoded frame and one
// picture wait, however fast frames come.
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "device/h264.h"
#include "platform/queue.h"

namespace remote::device {

struct WakeUp {};

struct DecoderShared {
    DecoderShared() = default;
    // `notifier` is rung whenever a new picture waits.
    explicit DecoderShared(std::shared_ptr<platform::Notifier> notifier) : decoded(std::nullopt, std::move(notifier)) {}

    platform::Slot<std::optional<Bytes>> encoded;
    platform::Slot<std::optional<Picture>> decoded;
    // True until the thread has ended; cleared with release ordering, read with acquire.
    std::atomic<bool> available{true};
    // Frames handed to the decoder so far (skipped frames are not counted).
    std::atomic<std::uint64_t> decode_calls{0};
};

// What a decoder thread that cannot be started reports, before ": " and the system's text.
inline constexpr const char* kDecoderStartFailedPrefix = "could not start Velto frame decoder";

// Starts the detached thread. The wake queue's sending side staying alive is what keeps it
// running: once every sender is dropped the thread clears `available` and ends.
[[nodiscard]] std::expected<void, std::string> start_decoder_thread(platform::QueueReceiver<WakeUp> wake,
                                                                    std::shared_ptr<DecoderShared> shared);

enum class FrameOutcome {
    Queued,       // the decoder has it, or has a wake-up pending already
    Unavailable,  // the thread had ended before: "Velto frame decoder is unavailable"
    Stopped,      // the wake-up found the thread gone: "Velto frame decoder stopped"
};

// Moves the frame into the slot, replacing (and freeing) any frame still waiting, and wakes
// the thread.
FrameOutcome submit_frame(platform::QueueSender<WakeUp>& wake, DecoderShared& shared, Bytes frame);

// Takes the newest picture out, leaving the slot empty.
[[nodiscard]] std::optional<Picture> take_decoded_frame(DecoderShared& shared);

}  // namespace remote::device
