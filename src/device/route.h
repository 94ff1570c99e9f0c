#pragma once
// The route a session's secure channel runs over, and how client and target choose it.
//
// The channel starts on the relay route. Once the target has consent it offers a direct
// path inside the channel, so only a client it accepted learns its addresses:
//   target -> client  offer:     the target's ICE credentials and candidates
//   client -> target  answer:    the client's (empty when it cannot try a direct path)
//   client -> target  result:    whether its checks found a working path in time
//   target -> client  decision:  the path from here on: direct, TURN or the relay route
// Each side's last message on the relay route is the one before it switches: the target
// switches after sending its decision, the client after reading it. Every later message,
// in both directions, travels the chosen path. These messages are sealed in the channel
// like every other one: they come from the very identities the handshake proved.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <variant>

#include "device/channel.h"
#include "device/ice_stream.h"
#include "device/relay_link.h"

namespace remote::device {

// How long the client's checks may take before the session falls back to the relay route.
inline constexpr std::chrono::seconds ice_check_limit{10};
// How long the target, told that the client's checks succeeded, waits for its own side.
inline constexpr std::chrono::seconds ice_confirm_limit{3};

// The relay route, until a direct path takes over.
class RouteStream final : public Stream {
public:
    explicit RouteStream(std::shared_ptr<RelayLink> relay) : relay_(std::move(relay)) {}

    // From here on the bytes go over `direct`; the relay route is hung up.
    void use_direct(std::unique_ptr<IceStream> direct);

    [[nodiscard]] Result<void> read_exact(std::span<std::uint8_t> out) override;
    [[nodiscard]] Result<void> write_all(std::span<const std::uint8_t> bytes) override;
    // Wakes a blocked reader on whichever path is in use (and an ICE check in progress).
    void shutdown();
    // An ICE stream still being checked, so that `shutdown` reaches it too.
    void watch(IceStream* checking);

private:
    Stream& current() { return direct_ ? static_cast<Stream&>(*direct_) : static_cast<Stream&>(*relay_); }

    std::shared_ptr<RelayLink> relay_;
    std::unique_ptr<IceStream> direct_;
    std::mutex mutex_;
    IceStream* checking_ = nullptr;
    bool shut_ = false;
};

struct IceOffer {
    std::string description;
};

// True when a target message is the target's offer rather than one of `messages.h`.
[[nodiscard]] bool is_ice_offer(std::span<const std::uint8_t> message);

// The target's side, after consent: offers, hears the client out and decides.
// `say` gets one line for the target's log.
[[nodiscard]] Result<RoutePath> choose_route_as_target(SecureChannel& channel, RouteStream& route,
                                                       const IceSettings& settings,
                                                       const std::function<void(const std::string&)>& say);
// The client's side, on the target's offer (the whole message).
[[nodiscard]] Result<RoutePath> choose_route_as_client(SecureChannel& channel, RouteStream& route,
                                                       std::span<const std::uint8_t> offer,
                                                       const IceSettings& settings);

// The messages, for tests and fuzzing.
Bytes encode_ice_offer(std::string_view description);
Bytes encode_ice_answer(std::string_view description);
Bytes encode_ice_result(bool connected);
Bytes encode_route_decision(RoutePath path);
[[nodiscard]] std::expected<std::string, std::string> decode_ice_offer(std::span<const std::uint8_t> message);
[[nodiscard]] std::expected<std::string, std::string> decode_ice_answer(std::span<const std::uint8_t> message);
[[nodiscard]] std::expected<bool, std::string> decode_ice_result(std::span<const std::uint8_t> message);
[[nodiscard]] std::expected<RoutePath, std::string> decode_route_decision(std::span<const std::uint8_t> message);

}  // namespace remote::device
