/*
 * Runs the decode loop on its own detached thread and gives the other threads two entry points
 * around the shared slots. submit_frame leaves the newest encoded frame in the `encoded` slot and
 * sends a wake-up. The loop takes that frame out, decodes it and leaves the picture in `decoded`,
 * and take_decoded_frame takes the picture out. The `available` flag is how callers learn the loop
 * is gone, and nothing here sets it back to true.
 */
#include "device/decoder_thread.h"

#include "platform/result.h"
#include "platform/thread.h"

namespace remote::device {
namespace {

void decode_loop(platform::QueueReceiver<WakeUp> wake, std::shared_ptr<DecoderShared> shared) {
    if (auto decoder = H264Decoder::create()) {
        // The loop keeps going while wake-ups come and stops once the queue reports that no sender
        // is left.
        while (wake.receive()) {
            std::optional<Bytes> frame;
            // Emptying the slot while taking the frame means a later wake-up whose frame was
            // already taken finds nothing and just waits again.
            shared->encoded.update(
                [&](std::optional<Bytes>& waiting) { frame = std::exchange(waiting, std::nullopt); });
            if (!frame) continue;
            // Counted only once a frame was really taken, so wake-ups that found an empty slot are
            // not counted.
            shared->decode_calls.fetch_add(1, std::memory_order_relaxed);
            auto picture = (*decoder)->decode(*frame);
            // The encoded bytes are freed before the picture is published, so this thread holds
            // one frame at a time.
            frame.reset();
            // A damaged or incomplete frame gives no picture and leaves the previous picture
            // waiting.
            if (picture) shared->decoded.set(std::move(picture));
        }
    }
    // The wake sender was dropped (or no decoder could be made): nobody will feed us again.
    shared->available.store(false, std::memory_order_release);
}

}  // namespace

std::expected<void, std::string> start_decoder_thread(platform::QueueReceiver<WakeUp> wake,
                                                      std::shared_ptr<DecoderShared> shared) {
    // The receiver and the shared state move into the thread, so the thread owns them. A thread
    // that cannot be started gives an error that begins with the prefix.
    REMOTE_TRY_MAP(platform::error_context(kDecoderStartFailedPrefix),
                   platform::start_detached_thread("remote-velto-decode",
                                                   [wake = std::move(wake), shared = std::move(shared)]() mutable {
                                                       decode_loop(std::move(wake), std::move(shared));
                                                   }));
    return {};
}

FrameOutcome submit_frame(platform::QueueSender<WakeUp>& wake, DecoderShared& shared, Bytes frame) {
    if (!shared.available.load(std::memory_order_acquire)) return FrameOutcome::Unavailable;
    shared.encoded.set(std::move(frame));
    // A full queue means a wake-up is already pending, and it will pick up the frame just stored.
    // So only Closed counts as the thread being gone.
    auto sent = wake.try_send(WakeUp{});
    if (!sent && sent.error() == platform::TrySendError::Closed) {
        shared.available.store(false, std::memory_order_release);
        return FrameOutcome::Stopped;
    }
    return FrameOutcome::Queued;
}

std::optional<Picture> take_decoded_frame(DecoderShared& shared) {
    std::optional<Picture> picture;
    shared.decoded.update([&](std::optional<Picture>& waiting) { picture = std::exchange(waiting, std::nullopt); });
    return picture;
}

}  // namespace remote::device
