#pragma once
// The client's device-control connection: the route through the relay to exactly the
// requested target, the secure channel, the direct path the target may offer once it
// consents (ICE settings from the environment: see `ice_settings_from_environment`), and
// the events the session reacts to. It runs on
// its own threads ("remote-velto-relay" reads, "remote-velto-send" writes) and never
// blocks its owner: input goes through a bounded queue, events come out through the sink.
#include <functional>
#include <memory>
#include <variant>

#include "device/ice_stream.h"
#include "device/identity.h"
#include "device/messages.h"
#include "device/stream.h"
#include "platform/queue.h"

namespace remote::device {

// The relay opened the route; the target has not answered yet.
struct RouteOpened {
    friend bool operator==(const RouteOpened&, const RouteOpened&) = default;
};
// The path the session's bytes take from here on, told before the surface is shared.
struct RouteChosen {
    RoutePath path = RoutePath::RelayOnly;
    friend bool operator==(const RouteChosen&, const RouteChosen&) = default;
};
using ConnectionEvent = std::variant<RouteOpened, WaitingForConsent, RouteChosen, SurfaceShared, EncodedFrame, Ended>;

// Input records waiting to be sent; more are dropped rather than waited for.
inline constexpr std::size_t input_queue_capacity = 256;

class DeviceConnection {
public:
    // Called on the connection's reader thread, in order; Ended comes last, once, unless the
    // connection was dropped first.
    using Sink = std::function<void(ConnectionEvent)>;

    // Starts connecting at once; failures arrive as Ended events.
    [[nodiscard]] static std::expected<std::unique_ptr<DeviceConnection>, std::string> start(HostPort relay,
                                                                                             DeviceIdentity self,
                                                                                             doc::EndpointId target,
                                                                                             Sink sink);
    // Tells the target the session is closed and lets the threads end by themselves.
    ~DeviceConnection();

    // Never waits: false when the queue is full or the connection has ended.
    bool send_input(const DeviceInput& input);

    struct State;

private:
    DeviceConnection(std::shared_ptr<State> state, platform::QueueSender<DeviceInput> input)
        : state_(std::move(state)), input_(std::move(input)) {}
    std::shared_ptr<State> state_;
    platform::QueueSender<DeviceInput> input_;
};

// The end a failed connection reports. Only the target, inside the channel, speaks for the
// target: what the relay says on its own (a refusal, the other side gone) starts with
// `relay_text_prefix`.
inline constexpr std::string_view relay_text_prefix = "Relay: ";
inline constexpr std::string_view relay_says_target_left = "Relay: Target disconnected";
[[nodiscard]] Ended ended_for(const Failure& failure);
// On a direct path there is no relay to speak: a path that breaks or goes silent is told as
// lost, whether the target left or the network in between failed.
inline constexpr std::string_view direct_path_lost = "Direct path to the target was lost";
[[nodiscard]] Ended ended_on_direct_path(const Failure& failure);

}  // namespace remote::device
