/*
 * Carries one peer's side of the relay protocol over a blocking stream. `open` and `over` read the
 * relay's challenge before returning, and each later request (register, attach, connect) signs
 * that stored challenge and then waits for one specific reply frame. `read_frame` is the only
 * reader: it answers pings itself, skips pongs, and turns refusals and a departed partner into
 * failures, so callers see only the frames they wait for. Once paired, `read_exact` rebuilds the
 * byte stream from Data payloads held in `pending_`, and `write_all` cuts outgoing bytes into Data
 * frames. Every write takes `write_mutex_`, so a Pong sent by the reading thread never lands
 * inside another frame.
 */
#include "device/relay_link.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "platform/result.h"

namespace remote::device {
namespace {

// A relay that stays silent past the idle limit is as gone as one that hung up.
Failure idle_is_gone(Failure failure) {
    // Only WouldBlock is remapped, to TimedOut, so a read that ran past its timeout reports a
    // silent relay as gone. Every other failure passes through unchanged.
    if (failure.kind == FailureKind::WouldBlock) return Failure{FailureKind::TimedOut, platform::kTimedOutText};
    return failure;
}

}  // namespace

Result<std::unique_ptr<RelayLink>> RelayLink::open(const HostPort& relay, std::chrono::milliseconds read_timeout) {
    REMOTE_TRY_ASSIGN(auto stream, connect_relay(relay, std::chrono::seconds(10), read_timeout));
    // The raw pointer is taken before `stream` moves into the link, and the link owns the socket
    // from then on. `shutdown` uses it to wake a blocked reader.
    TcpStream* socket = stream.get();
    std::unique_ptr<RelayLink> link(new RelayLink(std::move(stream)));
    link->socket_ = socket;
    REMOTE_TRY(link->read_challenge());
    return link;
}

Result<std::unique_ptr<RelayLink>> RelayLink::over(std::unique_ptr<Stream> stream) {
    std::unique_ptr<RelayLink> link(new RelayLink(std::move(stream)));
    REMOTE_TRY(link->read_challenge());
    return link;
}

Result<void> RelayLink::read_challenge() {
    REMOTE_TRY_ASSIGN(auto frame, read_frame());
    if (frame.type != RelayFrame::Challenge) return invalid("the relay did not send a challenge");
    std::memcpy(challenge_.data(), frame.payload.data(), challenge_size);
    return {};
}

Result<void> RelayLink::register_target(const DeviceIdentity& self) {
    // Every request on this link signs the same challenge read in `open` or `over`.
    if (auto sent = write_frame(RelayFrame::Register, register_payload(self, challenge_)); !sent) return sent;
    return expect(RelayFrame::Registered);
}

Result<IncomingSession> RelayLink::next_incoming() {
    REMOTE_TRY_ASSIGN(auto frame, read_frame());
    if (frame.type != RelayFrame::Incoming) return invalid("unexpected relay frame on a registration");
    auto incoming = parse_incoming(frame.payload);
    if (!incoming) return invalid(incoming.error());
    return *incoming;
}

Result<void> RelayLink::attach(const DeviceIdentity& self, std::uint64_t session) {
    if (auto sent = write_frame(RelayFrame::Attach, attach_payload(self, challenge_, session)); !sent) return sent;
    return expect(RelayFrame::Paired);
}

Result<void> RelayLink::connect_to(const DeviceIdentity& self, const doc::EndpointId& target) {
    if (auto sent = write_frame(RelayFrame::Connect, connect_payload(self, challenge_, target)); !sent) return sent;
    return expect(RelayFrame::Paired);
}

// Any other frame type, Data included, fails here. Pings and pongs never arrive here because
// `read_frame` has already consumed them.
Result<void> RelayLink::expect(RelayFrame type) {
    REMOTE_TRY_ASSIGN(auto frame, read_frame());
    if (frame.type != type) return invalid("unexpected relay frame");
    return {};
}

Result<RelayLink::Frame> RelayLink::read_frame() {
    for (;;) {
        std::array<std::uint8_t, relay_header_size> header{};
        REMOTE_TRY_MAP(idle_is_gone, stream_->read_exact(header));
        auto parsed = parse_relay_header(header);
        if (!parsed) return invalid(parsed.error());
        Frame frame{parsed->type, Bytes(parsed->length)};
        // The header has already been taken, so a failure while reading the payload is marked as
        // coming from inside a message.
        REMOTE_TRY_MAP([](Failure failure) { return idle_is_gone(platform::inside_message(std::move(failure))); },
                       stream_->read_exact(frame.payload));
        switch (frame.type) {
        // A ping is answered on the reading thread and the loop reads on. A failed Pong write ends
        // the read with that failure.
        case RelayFrame::Ping: REMOTE_TRY(write_frame(RelayFrame::Pong, {})); continue;
        case RelayFrame::Pong: continue;
        case RelayFrame::Refused: return fail(FailureKind::Refused, parse_refusal(frame.payload));
        case RelayFrame::PeerGone: return fail(FailureKind::PeerGone, "the other side left the relay");
        case RelayFrame::Register:
        case RelayFrame::Connect:
        case RelayFrame::Attach: return invalid("the relay sent a peer's request");
        // Challenge, Registered, Incoming, Paired and Data frames reach the caller, who checks the
        // type.
        default: return frame;
        }
    }
}

Result<void> RelayLink::write_frame(RelayFrame type, std::span<const std::uint8_t> payload) {
    const Bytes frame = relay_frame(type, payload);
    std::lock_guard lock(write_mutex_);
    return stream_->write_all(frame);
}

Result<void> RelayLink::read_exact(std::span<std::uint8_t> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        if (pending_position_ == pending_.size()) {
            auto frame = read_frame();
            if (!frame) {
                // Part of `out` is already filled and cannot be given back, so the failure is
                // marked as coming from inside a message.
                if (done > 0) return std::unexpected(platform::inside_message(frame.error()));
                return std::unexpected(frame.error());
            }
            if (frame->type != RelayFrame::Data) return invalid("unexpected relay frame in a session");
            pending_ = std::move(frame->payload);
            pending_position_ = 0;
        }
        // For example, if `out` needs 10 more bytes and 6 remain pending, 6 are taken here. The
        // next pass reads a new Data frame for the other 4.
        const std::size_t take = std::min(out.size() - done, pending_.size() - pending_position_);
        std::memcpy(out.data() + done, pending_.data() + pending_position_, take);
        done += take;
        pending_position_ += take;
    }
    return {};
}

Result<void> RelayLink::write_all(std::span<const std::uint8_t> bytes) {
    // One lock for the whole message keeps a Pong from landing between its pieces; that
    // would be harmless, but the message then leaves in one burst.
    std::lock_guard lock(write_mutex_);
    while (!bytes.empty()) {
        // A message of 2.5 × `max_relay_payload` bytes leaves as three Data frames, and the last
        // carries the remaining half.
        const auto piece = bytes.first(std::min(bytes.size(), max_relay_payload));
        const Bytes frame = relay_frame(RelayFrame::Data, piece);
        if (auto sent = stream_->write_all(frame); !sent) return sent;
        bytes = bytes.subspan(piece.size());
    }
    return {};
}

void RelayLink::shutdown() {
    // A link made with `over` has no socket, so its `shutdown` does nothing.
    if (socket_ != nullptr) socket_->shutdown();
}

}  // namespace remote::device
