#pragma once
// A peer's connection to the relay: the challenge, registration, connecting or attaching,
// and then a plain byte stream over the relay's data frames. Pings are answered inside.
#include <chrono>
#include <memory>
#include <mutex>

#include "device/relay_protocol.h"
#include "device/stream.h"

namespace remote::device {

class RelayLink final : public Stream {
public:
    // Connects to the relay and reads its challenge.
    [[nodiscard]] static Result<std::unique_ptr<RelayLink>> open(
        const HostPort& relay, std::chrono::milliseconds read_timeout = std::chrono::seconds(90));
    // Over any stream (tests, fuzzing); reads the challenge.
    [[nodiscard]] static Result<std::unique_ptr<RelayLink>> over(std::unique_ptr<Stream> stream);

    // As a target: registers this device and waits for the relay's acknowledgement.
    [[nodiscard]] Result<void> register_target(const DeviceIdentity& self);
    // On a registered link: the next client the relay announces.
    [[nodiscard]] Result<IncomingSession> next_incoming();
    // As a target: joins the announced session; the link then carries it.
    [[nodiscard]] Result<void> attach(const DeviceIdentity& self, std::uint64_t session);
    // As a client: asks for exactly `target` and waits until the route is open.
    [[nodiscard]] Result<void> connect_to(const DeviceIdentity& self, const doc::EndpointId& target);

    [[nodiscard]] Result<void> read_exact(std::span<std::uint8_t> out) override;
    [[nodiscard]] Result<void> write_all(std::span<const std::uint8_t> bytes) override;
    // Wakes a blocked reader; later calls fail.
    void shutdown();

private:
    explicit RelayLink(std::unique_ptr<Stream> stream) : stream_(std::move(stream)) {}
    [[nodiscard]] Result<void> read_challenge();
    struct Frame {
        RelayFrame type;
        Bytes payload;
    };
    // The next frame other than Ping (answered) and Pong; Refused and PeerGone become failures.
    [[nodiscard]] Result<Frame> read_frame();
    [[nodiscard]] Result<void> write_frame(RelayFrame type, std::span<const std::uint8_t> payload);
    [[nodiscard]] Result<void> expect(RelayFrame type);

    std::unique_ptr<Stream> stream_;
    // The same stream when it is a socket of ours, so that `shutdown` can wake its reader.
    TcpStream* socket_ = nullptr;
    std::mutex write_mutex_;
    Challenge challenge_{};
    Bytes pending_;
    std::size_t pending_position_ = 0;
};

}  // namespace remote::device
