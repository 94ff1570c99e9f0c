/*
 * Implements the route stream and the four messages by which target and client agree on a path.
 * RouteStream passes reads and writes to the relay link until use_direct installs an ICE stream
 * and hangs up the relay. shutdown reaches the relay, the direct stream and any stream watched
 * while its checks run. choose_route_as_target offers, reads the answer and the result, then
 * decides. choose_route_as_client answers, reports its checks and reads the decision. Both watch
 * their ICE stream during checks and clear that watch on every exit, so a shutdown meanwhile ends
 * the checks.
 */
#include "device/route.h"

#include <fmt/format.h>

#include "platform/result.h"

namespace remote::device {
namespace {

// Beside the tags of `messages.cpp`: the target's below 16, the client's from 16.
enum RouteTag : std::uint8_t { tag_offer = 5, tag_decision = 6, tag_answer = 18, tag_result = 19 };

// The tag byte is followed by the raw text with no length field. For example, tag 5 and "abc" give
// 05 61 62 63.
Bytes tagged_text(std::uint8_t tag, std::string_view text) {
    Bytes out{tag};
    out.insert(out.end(), text.begin(), text.end());
    return out;
}

// A message of the tag alone yields an empty string. The client uses that as its answer when it
// has no direct path to try.
[[nodiscard]] std::expected<std::string, std::string> text_of(std::uint8_t tag, std::span<const std::uint8_t> message,
                                                              std::string_view what) {
    if (message.empty() || message[0] != tag) return std::unexpected(fmt::format("expected the peer's {}", what));
    if (message.size() - 1 > max_ice_description)
        return std::unexpected(fmt::format("the peer's {} is too long", what));
    return std::string(message.begin() + 1, message.end());
}

[[nodiscard]] Result<Bytes> receive(SecureChannel& channel) {
    REMOTE_TRY_ASSIGN(auto message, channel.receive());
    return message;
}

// Turns a decode error into an invalid Result, so a malformed message ends the route choice the
// same way a channel failure does.
template <class T>
[[nodiscard]] Result<T> decoded(std::expected<T, std::string> value) {
    if (!value) return invalid(value.error());
    return std::move(*value);
}

}  // namespace

void RouteStream::use_direct(std::unique_ptr<IceStream> direct) {
    // No idle limit: a client may send nothing for long. A peer that is gone stops
    // answering the agent's consent checks, which ends the stream within about 30 seconds.
    std::lock_guard lock(mutex_);
    // Ownership moves into direct_, which shutdown reaches, so the raw watch pointer is dropped
    // rather than left aliasing it.
    if (checking_ == direct.get()) checking_ = nullptr;
    direct_ = std::move(direct);
    // If shutdown already happened, the new stream is shut at once, so a reader on it does not
    // block.
    if (shut_) direct_->shutdown();
    // The relay is hung up only after direct_ is set, so current() moves to the direct stream.
    relay_->shutdown();
}

void RouteStream::watch(IceStream* checking) {
    std::lock_guard lock(mutex_);
    checking_ = checking;
    // A stream watched after shutdown is shut right away. The caller keeps ownership and must
    // watch(nullptr) before destroying it.
    if (shut_ && checking_ != nullptr) checking_->shutdown();
}

// current() picks direct_ once use_direct has set it, and the relay link before that.
Result<void> RouteStream::read_exact(std::span<std::uint8_t> out) {
    return current().read_exact(out);
}

Result<void> RouteStream::write_all(std::span<const std::uint8_t> bytes) {
    return current().write_all(bytes);
}

void RouteStream::shutdown() {
    std::lock_guard lock(mutex_);
    // shut_ stays set, so a later watch or use_direct also shuts its stream.
    shut_ = true;
    relay_->shutdown();
    if (direct_) direct_->shutdown();
    if (checking_ != nullptr) checking_->shutdown();
}

// Only the tag is checked. Tag 5 is in the target's range below 16, apart from the other target
// messages.
bool is_ice_offer(std::span<const std::uint8_t> message) {
    return !message.empty() && message[0] == tag_offer;
}

Bytes encode_ice_offer(std::string_view description) {
    return tagged_text(tag_offer, description);
}
Bytes encode_ice_answer(std::string_view description) {
    return tagged_text(tag_answer, description);
}
Bytes encode_ice_result(bool connected) {
    return Bytes{tag_result, static_cast<std::uint8_t>(connected ? 1 : 0)};
}
Bytes encode_route_decision(RoutePath path) {
    return Bytes{tag_decision, static_cast<std::uint8_t>(path)};
}

std::expected<std::string, std::string> decode_ice_offer(std::span<const std::uint8_t> message) {
    return text_of(tag_offer, message, "direct path offer");
}
std::expected<std::string, std::string> decode_ice_answer(std::span<const std::uint8_t> message) {
    return text_of(tag_answer, message, "direct path answer");
}
// This must be exactly two bytes, with the second 0 or 1. For example, 13 01 decodes to true.
std::expected<bool, std::string> decode_ice_result(std::span<const std::uint8_t> message) {
    if (message.size() != 2 || message[0] != tag_result || message[1] > 1)
        return std::unexpected("malformed direct path result");
    return message[1] == 1;
}
std::expected<RoutePath, std::string> decode_route_decision(std::span<const std::uint8_t> message) {
    // The range check assumes RoutePath numbers run without gaps from Direct to RelayOnly.
    if (message.size() != 2 || message[0] != tag_decision ||
        message[1] < static_cast<std::uint8_t>(RoutePath::Direct) ||
        message[1] > static_cast<std::uint8_t>(RoutePath::RelayOnly))
        return std::unexpected("malformed route decision");
    return static_cast<RoutePath>(message[1]);
}

Result<RoutePath> choose_route_as_target(SecureChannel& channel, RouteStream& route, const IceSettings& settings,
                                         const std::function<void(const std::string&)>& say) {
    // If starting fails, nothing is sent. The client only enters its side on an offer message, so
    // it goes on over the relay.
    auto started = IceStream::start(false, settings);
    if (!started) {
        // Nothing is offered; the client takes the surface on the relay route as it is.
        say(fmt::format("no direct path offered: {}", started.error()));
        return RoutePath::RelayOnly;
    }
    std::unique_ptr<IceStream> ice = std::move(*started);
    route.watch(ice.get());
    // This is declared after ice, so it runs first on every return, early ones included, and
    // clears the watch before the stream is freed.
    struct Unwatch {
        RouteStream& route;
        ~Unwatch() { route.watch(nullptr); }
    } unwatch{route};

    REMOTE_TRY(channel.send(encode_ice_offer(ice->local_description())));
    REMOTE_TRY_ASSIGN(auto answer_message, receive(channel));
    REMOTE_TRY_ASSIGN(auto answer, decoded(decode_ice_answer(answer_message)));
    bool checking = false;
    // An empty or unusable answer still goes on to read the result, because the client always
    // sends one.
    if (answer.empty()) {
        say("the client offered no direct path");
    } else if (auto set = ice->set_remote(answer); !set) {
        say(fmt::format("the client's direct path offer is unusable: {}", set.error()));
    } else {
        checking = true;
    }
    REMOTE_TRY_ASSIGN(auto result_message, receive(channel));
    REMOTE_TRY_ASSIGN(const bool client_connected, decoded(decode_ice_result(result_message)));
    // With no answer, the session stays RelayOnly. With an answer whose checks fail, it stays
    // RelayRoute.
    RoutePath path = answer.empty() ? RoutePath::RelayOnly : RoutePath::RelayRoute;
    // The target waits for its own side (ice_confirm_limit, 3 s) only when the client reports
    // success and the answer was accepted.
    const bool direct = checking && client_connected && ice->wait_connected(ice_confirm_limit);
    if (direct) path = ice->path();
    // The decision still goes over the relay. Switching only after sending it matches the client,
    // which switches after reading it.
    REMOTE_TRY(channel.send(encode_route_decision(path)));
    if (direct) route.use_direct(std::move(ice));
    return path;
}

Result<RoutePath> choose_route_as_client(SecureChannel& channel, RouteStream& route,
                                         std::span<const std::uint8_t> offer_message, const IceSettings& settings) {
    REMOTE_TRY_ASSIGN(auto offer, decoded(decode_ice_offer(offer_message)));
    // A failed start is not fatal: ice stays null, the client sends an empty answer, and it
    // reports false.
    auto started = IceStream::start(true, settings);
    std::unique_ptr<IceStream> ice;
    if (started) ice = std::move(*started);
    route.watch(ice.get());
    struct Unwatch {
        RouteStream& route;
        ~Unwatch() { route.watch(nullptr); }
    } unwatch{route};

    bool connected = false;
    if (!ice) {
        REMOTE_TRY(channel.send(encode_ice_answer({})));
    } else {
        REMOTE_TRY(channel.send(encode_ice_answer(ice->local_description())));
        // A rejected offer counts as not connected. Otherwise the checks get up to
        // ice_check_limit, which is 10 s.
        connected = ice->set_remote(offer).has_value() && ice->wait_connected(ice_check_limit);
    }
    // The result is sent in every case, because the target always reads one.
    REMOTE_TRY(channel.send(encode_ice_result(connected)));
    REMOTE_TRY_ASSIGN(auto decision_message, receive(channel));
    REMOTE_TRY_ASSIGN(const RoutePath path, decoded(decode_route_decision(decision_message)));
    if (path == RoutePath::Direct || path == RoutePath::Turn) {
        // A direct or TURN decision needs a working local stream. Without one, ice would be null
        // here.
        if (!connected) return invalid("the target chose a direct path this side does not have");
        route.use_direct(std::move(ice));
    }
    return path;
}

}  // namespace remote::device
