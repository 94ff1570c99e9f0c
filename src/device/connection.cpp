#include "device/connection.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <mutex>

#include "device/channel.h"
#include "device/relay_link.h"
#include "device/route.h"
#include "platform/result.h"
#include "platform/thread.h"

namespace remote::device {

struct DeviceConnection::State {
    std::mutex mutex;
    RouteStream* link = nullptr;  // while connected; owned by the reader thread
    bool dropped = false;         // the owner let go: report nothing more
    bool channel_up = false;      // from here on the sender thread closes the session
};

namespace {

// What a thread that cannot be started reports, before ": " and the system's text.
constexpr const char* kConnectionStartFailedPrefix = "could not start the device connection";
constexpr const char* kSenderStartFailedPrefix = "could not start the device input sender";

// Sends input until every sender is gone, then says goodbye and hangs up. Records go out in
// batches at the end of each tick of `input_tick` (ticks counted from this thread's start):
// everything queued within a tick leaves together, in batches of one size.
void send_loop(platform::QueueReceiver<DeviceInput> input, std::shared_ptr<SecureChannel> channel,
               std::shared_ptr<RouteStream> link) {
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    std::vector<ClientMessage> tick;
    bool closing = false;
    while (!closing) {
        auto first = input.receive();
        if (!first) break;
        tick.assign(1, ClientMessage{*first});
        const auto ticks_done = (Clock::now() - start) / input_tick + 1;
        const auto tick_end = start + ticks_done * input_tick;
        for (;;) {
            auto more = input.receive_for(std::max(tick_end - Clock::now(), Clock::duration::zero()));
            if (more) {
                tick.emplace_back(*more);
                continue;
            }
            if (more.error() == platform::TryReceiveError::Closed) closing = true;
            if (more.error() == platform::TryReceiveError::Closed || Clock::now() >= tick_end) break;
        }
        if (closing) tick.emplace_back(CloseControl{});
        for (std::size_t at = 0; at < tick.size(); at += input_batch_records) {
            const auto batch = std::span(tick).subspan(at, std::min(input_batch_records, tick.size() - at));
            if (!channel->send(encode_batch(batch))) return;
        }
    }
    if (!closing) (void)channel->send(encode_batch(std::array{ClientMessage{CloseControl{}}}));
    link->shutdown();
}

void read_loop(std::shared_ptr<DeviceConnection::State> state, platform::QueueReceiver<DeviceInput> input,
               HostPort relay, DeviceIdentity self, doc::EndpointId target, DeviceConnection::Sink sink) {
    const auto report = [&](ConnectionEvent event) {
        {
            std::lock_guard lock(state->mutex);
            if (state->dropped) return false;
        }
        sink(std::move(event));
        return true;
    };
    auto ice_settings = ice_settings_from_environment();
    if (!ice_settings) {
        report(Ended{ice_settings.error()});
        return;
    }
    auto opened = RelayLink::open(relay);
    if (!opened) {
        report(ended_for(opened.error()));
        return;
    }
    std::shared_ptr<RelayLink> relay_link = std::move(*opened);
    // Shared with the sender thread, which may outlive this one.
    auto link = std::make_shared<RouteStream>(relay_link);
    {
        std::lock_guard lock(state->mutex);
        if (state->dropped) return;
        state->link = link.get();
    }
    const auto finish = [&](ConnectionEvent event) {
        {
            std::lock_guard lock(state->mutex);
            state->link = nullptr;
        }
        report(std::move(event));
    };
    if (auto paired = relay_link->connect_to(self, target); !paired) return finish(ended_for(paired.error()));
    if (!report(RouteOpened{})) return;
    auto handshake = client_handshake(*link, self, target);
    if (!handshake) return finish(ended_for(handshake.error()));
    std::shared_ptr<SecureChannel> channel = std::move(*handshake);

    // Until the surface is shared: the target's offer of a direct path (after its consent)
    // is answered here, before any input may go out.
    std::optional<Bytes> first_shared;
    bool route_told = false;
    bool direct = false;
    for (;;) {
        auto message = channel->receive();
        if (!message) return finish(ended_for(message.error()));
        if (is_ice_offer(*message)) {
            auto path = choose_route_as_client(*channel, *link, *message, *ice_settings);
            if (!path) return finish(ended_for(path.error()));
            route_told = true;
            direct = *path == RoutePath::Direct || *path == RoutePath::Turn;
            if (!report(RouteChosen{*path})) return;
            continue;
        }
        auto decoded = decode_target_message(*message);
        if (decoded && std::holds_alternative<WaitingForConsent>(*decoded)) {
            if (!report(WaitingForConsent{})) return;
            continue;
        }
        first_shared = std::move(*message);
        break;
    }

    {
        std::lock_guard lock(state->mutex);
        state->channel_up = true;
    }
    auto sender =
        platform::start_detached_thread("remote-velto-send", [input = std::move(input), channel, link]() mutable {
            send_loop(std::move(input), std::move(channel), std::move(link));
        });
    if (!sender) return finish(Ended{platform::error_context(kSenderStartFailedPrefix)(sender.error())});
    std::optional<Ended> ended;
    while (!ended) {
        auto message = first_shared ? Result<Bytes>(std::move(*first_shared)) : channel->receive();
        first_shared.reset();
        if (!message) {
            ended = direct ? ended_on_direct_path(message.error()) : ended_for(message.error());
            break;
        }
        auto decoded = decode_target_message(*message);
        // The frame is a copy: the message goes before the frame is handed on.
        *message = Bytes{};
        if (!decoded) {
            ended = Ended{std::string("Device channel failed: ") + decoded.error()};
            break;
        }
        if (auto* end = std::get_if<Ended>(&*decoded)) {
            ended = std::move(*end);
            break;
        }
        // A target that offered no direct path shares its surface on the relay route.
        if (!route_told && std::holds_alternative<SurfaceShared>(*decoded)) {
            route_told = true;
            report(RouteChosen{RoutePath::RelayOnly});
        }
        std::visit([&](auto&& event) { report(std::move(event)); }, std::move(*decoded));
    }
    // The sender thread ends when the owner drops the connection, or at its next send.
    link->shutdown();
    finish(std::move(*ended));
}

}  // namespace

Ended ended_on_direct_path(const Failure& failure) {
    switch (failure.kind) {
    case FailureKind::Closed:
    case FailureKind::UnexpectedEof:
    case FailureKind::WouldBlock:
    case FailureKind::TimedOut: return Ended{std::string(direct_path_lost)};
    default: return ended_for(failure);
    }
}

Ended ended_for(const Failure& failure) {
    switch (failure.kind) {
    // Whatever the relay says outside the channel is told as the relay's: it can claim the
    // target left, or refuse with any text, but never speak for the target.
    case FailureKind::PeerGone: return Ended{std::string(relay_says_target_left)};
    case FailureKind::Refused: return Ended{std::string(relay_text_prefix) + failure.message};
    case FailureKind::InvalidData: return Ended{std::string("Device channel failed: ") + failure.message};
    // Not reaching the relay at all is told with its address and cause.
    case FailureKind::Unreachable: return Ended{failure.message};
    case FailureKind::Other:
    case FailureKind::Closed:
    case FailureKind::UnexpectedEof:
    case FailureKind::Unresolved:
    case FailureKind::ConnectionRefused:
    case FailureKind::WouldBlock:
    case FailureKind::TimedOut: return Ended{EndReason::RelayDisconnected};
    }
    return Ended{EndReason::RelayDisconnected};
}

std::expected<std::unique_ptr<DeviceConnection>, std::string> DeviceConnection::start(HostPort relay,
                                                                                      DeviceIdentity self,
                                                                                      doc::EndpointId target,
                                                                                      Sink sink) {
    auto state = std::make_shared<State>();
    auto [sender, receiver] = platform::bounded_queue<DeviceInput>(input_queue_capacity);
    REMOTE_TRY_MAP(platform::error_context(kConnectionStartFailedPrefix),
                   platform::start_detached_thread(
                       "remote-velto-relay", [state, receiver = std::move(receiver), relay = std::move(relay),
                                              self = std::move(self), target, sink = std::move(sink)]() mutable {
                           read_loop(std::move(state), std::move(receiver), std::move(relay), std::move(self), target,
                                     std::move(sink));
                       }));
    return std::unique_ptr<DeviceConnection>(new DeviceConnection(std::move(state), std::move(sender)));
}

DeviceConnection::~DeviceConnection() {
    std::lock_guard lock(state_->mutex);
    state_->dropped = true;
    // Before the secure channel exists there is nobody to say goodbye to: hang up. After,
    // dropping the input sender lets the sender thread close the session politely.
    // The link pointer is cleared before the reader frees it, under this same lock.
    if (!state_->channel_up && state_->link != nullptr) state_->link->shutdown();
}

bool DeviceConnection::send_input(const DeviceInput& input) {
    return input_.try_send(input).has_value();
}

}  // namespace remote::device
