#pragma once
// The relay: one epoll loop on one thread. Targets register by signing a fresh challenge;
// clients prove their id the same way and name the exact endpoint id they want; the relay
// pairs them and forwards data frames it cannot read. Everything a peer controls is
// bounded: frame sizes, bytes waiting for a slow reader, connections per identity and in
// all, and the time a connection may take to identify itself or stay silent.
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>

#include "device/relay_protocol.h"
#include "device/stream.h"
#include "platform/unique_fd.h"

namespace remote::device {

struct RelayLimits {
    std::size_t max_connections = 512;
    std::size_t max_per_identity = 16;
    // Clients waiting for one target to attach.
    std::size_t max_pending_per_target = 8;
    // Bytes queued towards one peer before the relay stops reading from its partner.
    std::size_t max_pending_bytes = 1024 * 1024;
    std::chrono::milliseconds handshake_timeout{10000};
    std::chrono::milliseconds idle_timeout{60000};
};

class RelayServer {
public:
    // Binds and listens; port 0 picks a free port.
    static std::expected<std::unique_ptr<RelayServer>, std::string> listen(const HostPort& address, RelayLimits limits);
    ~RelayServer();
    std::uint16_t port() const { return port_; }
    // Serves until stop() is called.
    void run();
    // Safe to call from a signal handler or another thread.
    void stop();

private:
    struct Connection;
    using Clock = std::chrono::steady_clock;

    RelayServer(platform::UniqueFd listener, platform::UniqueFd epoll, platform::UniqueFd wake, RelayLimits limits);
    void accept_all();
    void on_readable(Connection& c);
    void on_writable(Connection& c);
    // Handles whole frames waiting in the connection's buffer, as far as the partner keeps up.
    void process_frames(Connection& c);
    void handle_frame(Connection& c, const RelayHeader& header, std::span<const std::uint8_t> frame);
    void handle_greeting(Connection& c, const RelayHeader& header, std::span<const std::uint8_t> payload);
    void send(Connection& c, RelayFrame type, std::span<const std::uint8_t> payload = {});
    void send_raw(Connection& c, std::span<const std::uint8_t> bytes);
    void refuse(Connection& c, std::string_view text);
    bool identify(Connection& c, const doc::EndpointId& id);
    void close_later(Connection& c);
    void close_now(std::uint64_t key);
    void update_interest(Connection& c);
    void sweep();
    Connection* find(std::uint64_t key);

    platform::UniqueFd listener_;
    platform::UniqueFd epoll_;
    platform::UniqueFd wake_;
    RelayLimits limits_;
    std::uint16_t port_ = 0;
    std::uint64_t next_key_ = 1;
    std::unordered_map<std::uint64_t, std::unique_ptr<Connection>> connections_;
    std::map<std::array<std::uint8_t, 32>, std::uint64_t> targets_;  // endpoint id -> registration
    std::map<std::array<std::uint8_t, 32>, std::size_t> per_identity_;
    struct Pending {
        std::uint64_t client = 0;
        std::array<std::uint8_t, 32> target{};
    };
    std::map<std::uint64_t, Pending> pending_;  // session -> waiting client
};

}  // namespace remote::device
