#pragma once
// The relay: one epoll loop on one thread. Targets register by signing a fresh challenge;
// clients prove their id the same way and name the exact endpoint id they want; the relay
// pairs them and forwards data frames it cannot read. Everything a peer controls is
// bounded: frame sizes, bytes waiting for a slow reader, connections per source address,
// per identity and in all, and the time a connection may take to identify itself, stay
// silent, stay registered without a session, or leave its queued bytes unread.
//
// Forwarding is never re-entered: handing a frame to the partner only queues or writes it,
// and a sender held back for a full partner is resumed only from the partner's own
// writable event, so each data frame leaves the relay exactly once and in order.
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "device/relay_protocol.h"
#include "device/stream.h"
#include "platform/unique_fd.h"

namespace remote::device {

struct RelayLimits {
    // All connections; a full relay evicts an idle unpaired one for a newcomer.
    std::size_t max_connections = 512;
    // From one source address (an IPv6 /64 counts as one): one machine cannot fill the relay.
    std::size_t max_per_address = 32;
    // Proving one endpoint id: a registration and its sessions; ids are free to make, so
    // the address limit is the one that holds against a single attacker.
    std::size_t max_per_identity = 16;
    // Clients waiting for one target to attach.
    std::size_t max_pending_per_target = 8;
    // Bytes queued towards one peer before the relay stops reading from its partner; the
    // kernel's socket buffers do the smoothing, this only covers a frame or a few.
    std::size_t max_pending_bytes = 256 * 1024;
    // From accept to a signed request (one round trip and a signature), and for a client
    // from its request to the target attaching.
    std::chrono::milliseconds handshake_timeout{10000};
    // Silence before a connection is dropped; a ping goes out at a third of it.
    std::chrono::milliseconds idle_timeout{60000};
    // A registration none of whose sessions paired for this long is dropped: a live share
    // registers again at once, a squatter answering pings loses its slot.
    std::chrono::milliseconds unpaired_timeout{15 * 60 * 1000};
    // A peer whose queued bytes have not moved for this long reads nothing: dropped.
    std::chrono::milliseconds stalled_timeout{60000};
    // Kernel send and receive buffer of each accepted socket; 0 leaves them to the kernel's
    // autotuning, which suits long fast links but lets a back-pressured socket hold megabytes.
    std::size_t socket_buffer = 0;
};

// The most one connection can make the relay hold in its own memory (input buffer, queued
// output, its record and the allocator's share); a pair holds twice this. The kernel's
// socket buffers come on top (see `socket_buffer`).
std::size_t connection_memory_bound(const RelayLimits& limits);

class RelayServer {
public:
    // Binds and listens; port 0 picks a free port.
    [[nodiscard]] static std::expected<std::unique_ptr<RelayServer>, std::string> listen(const HostPort& address,
                                                                                         RelayLimits limits);
    ~RelayServer();
    std::uint16_t port() const { return port_; }
    // Serves until stop() is called.
    void run();
    // Safe to call from a signal handler or another thread.
    void stop();

    // A source address as the per-address limit counts it.
    using AddressKey = std::array<std::uint8_t, 16>;

private:
    struct Connection;
    using Clock = std::chrono::steady_clock;
    using Id = std::array<std::uint8_t, 32>;

    RelayServer(platform::UniqueFd listener, platform::UniqueFd epoll, platform::UniqueFd wake, RelayLimits limits);
    void accept_all();
    // Frees a slot for a newcomer: the longest idle connection that has not identified, else
    // the longest idle registration. False when every connection carries a session.
    bool evict_one();
    // Reads while there is room and the partner keeps up, handling frames as they complete.
    void read_input(Connection& c);
    void on_writable(Connection& c);
    // Handles whole frames waiting in the connection's buffer, as far as the partner keeps up.
    void process_frames(Connection& c);
    void handle_frame(Connection& c, const RelayHeader& header, std::span<const std::uint8_t> frame);
    void handle_greeting(Connection& c, const RelayHeader& header, std::span<const std::uint8_t> payload);
    // Queues bytes towards a peer and writes what the socket takes; never reads or resumes.
    void send(Connection& c, RelayFrame type, std::span<const std::uint8_t> payload = {});
    void send_raw(Connection& c, std::span<const std::uint8_t> bytes);
    void flush(Connection& c);
    // One non-blocking send: the bytes the socket took (0 when it is full), or none when the
    // send failed and `c` was dropped.
    [[nodiscard]] std::optional<std::size_t> write_some(Connection& c, std::span<const std::uint8_t> bytes);
    // After reading: a peer that hung up leaves the loop and goes once its last frames are out.
    void settle(Connection& c);
    void refuse(Connection& c, std::string_view text);
    bool identify(Connection& c, const doc::EndpointId& id);
    void close_later(Connection& c);
    void drop(Connection& c);
    void close_now(std::uint64_t key);
    void update_interest(Connection& c);
    void sweep();
    void reap();
    Connection* find(std::uint64_t key);
    bool partner_full(const Connection& c);

    platform::UniqueFd listener_;
    platform::UniqueFd epoll_;
    platform::UniqueFd wake_;
    RelayLimits limits_;
    std::uint16_t port_ = 0;
    std::uint64_t next_key_ = 1;
    Clock::time_point last_sweep_{};
    std::unordered_map<std::uint64_t, std::unique_ptr<Connection>> connections_;
    std::vector<std::uint64_t> dropped_;
    std::map<Id, std::uint64_t> targets_;  // endpoint id -> registration
    std::map<Id, std::size_t> per_identity_;
    std::map<AddressKey, std::size_t> per_address_;
    struct Pending {
        std::uint64_t client = 0;
        Id target{};
    };
    std::map<std::uint64_t, Pending> pending_;  // session -> waiting client
};

}  // namespace remote::device
