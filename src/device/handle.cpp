/*
 * Links a connection to what the UI sees. apply_event runs on the reader thread and turns each
 * event into a phase update or a frame given to the decoder. start creates the phase slot, the
 * decoder thread and the connection, and gives the reader the only wake sender. poll, on the UI
 * thread, takes the changed phase and the newest picture from the slots.
 */
#include "device/handle.h"

#include "platform/result.h"

namespace remote::device {

namespace {

constexpr const char* kDecoderUnavailable = "Velto frame decoder is unavailable";
constexpr const char* kDecoderStopped = "Velto frame decoder stopped";

// Replaces only the status, so the surface and route already published stay.
void set_status(PhaseSlot& phase, session::Status status) {
    phase.update([&](DevicePhase& p) { p.status = std::move(status); });
}

}  // namespace

void apply_event(PhaseSlot& phase, FrameFeed& feed, ConnectionEvent event) {
    struct Visitor {
        PhaseSlot& phase;
        FrameFeed& feed;
        // Leaves the phase as it was, still Connecting.
        void operator()(const RouteOpened&) const {}
        void operator()(const RouteChosen& chosen) const {
            phase.update([&](DevicePhase& p) { p.route = chosen.path; });
        }
        void operator()(const WaitingForConsent&) const { set_status(phase, session::Status::connecting()); }
        void operator()(const SurfaceShared& shared) const {
            phase.update([&](DevicePhase& p) {
                p.surface = SurfaceSize{shared.width, shared.height};
                // The status detail tells which path the session runs on.
                p.status = session::Status::connected();
                // The route text is only added when a RouteChosen came before. Otherwise the
                // message stays as connected() made it.
                if (p.route) p.status.message = std::string(route_path_text(*p.route));
            });
        }
        void operator()(EncodedFrame&& frame) const {
            // A feed without a decoder, or a decoder thread that has ended, fails the session and
            // the frame is dropped.
            if (!feed.decoder || !feed.decoder->available.load(std::memory_order_acquire)) {
                set_status(phase, session::Status::failed(kDecoderUnavailable));
                return;
            }
            switch (submit_frame(feed.wake, *feed.decoder, std::move(frame.bytes))) {
            case FrameOutcome::Queued: break;
            case FrameOutcome::Unavailable: set_status(phase, session::Status::failed(kDecoderUnavailable)); break;
            case FrameOutcome::Stopped: set_status(phase, session::Status::failed(kDecoderStopped)); break;
            }
        }
        void operator()(const Ended& ended) const { set_status(phase, session::Status::failed(ended.text())); }
    };
    std::visit(Visitor{phase, feed}, std::move(event));
}

std::expected<DeviceHandle, std::string> DeviceHandle::start(HostPort relay, DeviceIdentity self,
                                                             doc::EndpointId target,
                                                             std::shared_ptr<platform::Notifier> notifier) {
    auto phase = std::make_shared<PhaseSlot>(DevicePhase{}, notifier);
    auto decoder = std::make_shared<DecoderShared>(std::move(notifier));
    // With capacity 1 at most one wake-up waits. A second one finds the queue full, which
    // submit_frame counts as Queued.
    auto [wake, wake_rx] = platform::bounded_queue<WakeUp>(1);
    // The decoder thread starts before the connection, so the first frame finds it running; if it
    // cannot start, no connection is made.
    REMOTE_TRY(start_decoder_thread(std::move(wake_rx), decoder));
    // The reader thread owns the feed: frames go from it to the decoder without a stop on
    // the UI thread, and the decoder ends once the reader has.
    auto sink = [phase, feed = std::make_shared<FrameFeed>(FrameFeed{decoder, std::move(wake)})](
                    ConnectionEvent event) { apply_event(*phase, *feed, std::move(event)); };
    // The sink holds the only wake sender, so once the sink is gone the decoder thread sees the
    // queue close and ends.
    REMOTE_TRY_ASSIGN(auto connection,
                      DeviceConnection::start(std::move(relay), std::move(self), target, std::move(sink)));
    return DeviceHandle(std::move(phase), std::move(decoder), std::move(connection));
}

DeviceHandle::DeviceHandle(DevicePhase phase)
    : DeviceHandle(std::make_shared<PhaseSlot>(std::move(phase)), nullptr, nullptr) {}

DeviceHandle::DeviceHandle(std::shared_ptr<PhaseSlot> phase, std::shared_ptr<DecoderShared> decoder,
                           std::unique_ptr<DeviceConnection> connection)
    : phase_(std::move(phase)), decoder_(std::move(decoder)), connection_(std::move(connection)) {
    // Seeded from the slot's phase, so a preview handle shows the surface it was given.
    surface_ = phase_->get().surface;
}

bool DeviceHandle::poll() {
    bool changed = false;
    if (auto phase = phase_->get_if_changed(phase_seen_)) {
        // A phase without a surface keeps the size known so far.
        if (phase->surface) surface_ = phase->surface;
        changed = true;
    }
    // A preview handle has no decoder and only reports phase changes.
    if (!decoder_) return changed;
    auto picture = take_decoded_frame(*decoder_);
    if (!picture) return changed;
    // The size of the newest picture replaces the size the target announced.
    surface_ = SurfaceSize{picture->width, picture->height};
    // The decoded bytes become the drawn image as they are.
    picture_ = platform::ImageRgba{static_cast<int>(picture->width), static_cast<int>(picture->height),
                                   std::make_shared<const std::vector<std::uint8_t>>(std::move(picture->rgba))};
    return true;
}

void DeviceHandle::send_input(const DeviceInput& input) {
    // Preview handles have no connection, and input is only sent while the phase is Connected.
    if (!is_shared() || !connection_) return;
    // A full queue drops the record rather than stall the UI thread.
    (void)connection_->send_input(input);
}

}  // namespace remote::device
