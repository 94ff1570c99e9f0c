#pragma once
// A direct path between client and target: an ICE agent (libnice, reliable mode) that finds
// a working pair of addresses through the NATs in between, with STUN for the addresses a
// router gives and a TURN server as the relay of last resort. Once connected it is a plain
// ordered byte stream; the secure channel runs over it as over the relay route.
//
// The agent lives on its own thread ("remote-velto-ice") with its own main context; the
// stream's reads and writes may come from any thread (one reader, writers serialised).
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "device/channel.h"
#include "device/stream.h"

namespace remote::device {

// A TURN server and the long-term credentials it knows this device by. The password is a
// secret: it is wiped when the settings go and is never logged or shown.
struct TurnServer {
    HostPort address;
    std::string user;
    std::string password;

    TurnServer() = default;
    TurnServer(HostPort a, std::string u, std::string p)
        : address(std::move(a)), user(std::move(u)), password(std::move(p)) {}
    TurnServer(const TurnServer&) = default;
    TurnServer& operator=(const TurnServer&) = default;
    ~TurnServer();
};

struct IceSettings {
    // Where the agent learns the address its router gives it.
    std::optional<HostPort> stun;
    std::optional<TurnServer> turn;
};

// From the environment: VELTO_TURN (host:port), VELTO_TURN_USER, VELTO_TURN_PASSWORD and
// VELTO_STUN (host:port). The TURN allocation tells this side its outside address as well,
// so a STUN server is needed only without TURN. Nothing set gives empty settings: host
// candidates only. A malformed value is an error naming the variable.
[[nodiscard]] std::expected<IceSettings, std::string> ice_settings_from_environment();

// How a session's bytes travel once the path is chosen.
enum class RoutePath : std::uint8_t {
    Direct = 1,      // peer to peer, through whatever NAT is in between
    Turn = 2,        // through the TURN server
    RelayRoute = 3,  // through our relay, the direct path having failed
    RelayOnly = 4,   // through our relay: one side offered no direct path
};
std::string_view route_path_text(RoutePath path);

// The largest session description either side accepts from the other.
inline constexpr std::size_t max_ice_description = 8 * 1024;
// Bytes received ahead of the reader that the stream holds before it gives up on the peer:
// two of the largest channel messages.
inline constexpr std::size_t max_ice_backlog = 2 * max_channel_message;

class IceStream final : public Stream {
public:
    // Creates the agent (controlling on the client's side) and gathers its candidates, for
    // at most `gather_limit`; what was gathered by then is what is offered.
    [[nodiscard]] static std::expected<std::unique_ptr<IceStream>, std::string> start(
        bool controlling, const IceSettings& settings,
        std::chrono::milliseconds gather_limit = std::chrono::seconds(5));
    ~IceStream() override;
    IceStream(const IceStream&) = delete;
    IceStream& operator=(const IceStream&) = delete;

    // This side's credentials and candidates, as one text for the other side.
    [[nodiscard]] std::string local_description() const;
    // The other side's text; starts the connectivity checks. Fails on a text that is too
    // long, not plain text, or without credentials.
    [[nodiscard]] std::expected<void, std::string> set_remote(std::string_view description);
    // True once a pair works and the reliable transport on it is open; false when the checks
    // failed or `limit` passed first.
    bool wait_connected(std::chrono::milliseconds limit);
    // Direct or Turn, from the pair in use; only meaningful once connected.
    [[nodiscard]] RoutePath path() const;

    [[nodiscard]] Result<void> read_exact(std::span<std::uint8_t> out) override;
    [[nodiscard]] Result<void> write_all(std::span<const std::uint8_t> bytes) override;
    [[nodiscard]] Result<void> set_read_timeout(std::optional<std::chrono::milliseconds> timeout) override;
    // Wakes a blocked reader and writer; later calls fail.
    void shutdown();

    struct Agent;

private:
    explicit IceStream(std::shared_ptr<Agent> agent) : agent_(std::move(agent)) {}
    std::shared_ptr<Agent> agent_;
};

}  // namespace remote::device
