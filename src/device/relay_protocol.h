#pragma once
// What peers and the relay say to each other. Every frame is a one-byte type, a 4-byte
// big-endian payload length and the payload. The relay reads only its own frames: the
// data frames of a paired session carry the secure channel, which it cannot open.
//
//   relay -> peer    Challenge   32 fresh random bytes, once, first
//   target -> relay  Register    id, signature of (label, challenge, id)
//   client -> relay  Connect     id, target id, signature of (label, challenge, id, target)
//   target -> relay  Attach      id, session, signature of (label, challenge, id, session)
//   relay -> target  Registered
//   relay -> target  Incoming    session, client id      (on the registered connection)
//   relay -> peer    Paired                               (the route is open)
//   relay -> peer    Refused     a short text, then the relay closes
//   both ways        Data        opaque bytes
//   relay -> peer    PeerGone    the other side of the route left
//   both ways        Ping, Pong
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "device/identity.h"
#include "device/stream.h"
#include "doc/endpoint.h"

namespace remote::device {

enum class RelayFrame : std::uint8_t {
    Challenge = 1,
    Register = 2,
    Connect = 3,
    Attach = 4,
    Registered = 5,
    Incoming = 6,
    Paired = 7,
    Refused = 8,
    Data = 9,
    PeerGone = 10,
    Ping = 11,
    Pong = 12,
};

inline constexpr std::size_t relay_header_size = 5;
// Data is cut into frames of at most this; a peer sending more is cut off.
inline constexpr std::size_t max_relay_payload = 64 * 1024;
inline constexpr std::size_t challenge_size = 32;
inline constexpr std::size_t max_refusal_text = 200;

using Challenge = std::array<std::uint8_t, challenge_size>;

struct RelayHeader {
    RelayFrame type;
    std::uint32_t length;
};

// Checks the type and the length against what that type may carry.
[[nodiscard]] std::expected<RelayHeader, std::string> parse_relay_header(std::span<const std::uint8_t> header);
Bytes relay_frame(RelayFrame type, std::span<const std::uint8_t> payload = {});

struct RegisterRequest {
    doc::EndpointId id;
    Signature signature{};
};
struct ConnectRequest {
    doc::EndpointId id;
    doc::EndpointId target;
    Signature signature{};
};
struct AttachRequest {
    doc::EndpointId id;
    std::uint64_t session = 0;
    Signature signature{};
};
struct IncomingSession {
    std::uint64_t session = 0;
    doc::EndpointId client;
};

Bytes register_payload(const DeviceIdentity& self, const Challenge& challenge);
Bytes connect_payload(const DeviceIdentity& self, const Challenge& challenge, const doc::EndpointId& target);
Bytes attach_payload(const DeviceIdentity& self, const Challenge& challenge, std::uint64_t session);
Bytes incoming_payload(const IncomingSession& incoming);

// Parse the payload and check the signature against the challenge.
[[nodiscard]] std::expected<RegisterRequest, std::string> parse_register(std::span<const std::uint8_t> payload,
                                                                         const Challenge& challenge);
[[nodiscard]] std::expected<ConnectRequest, std::string> parse_connect(std::span<const std::uint8_t> payload,
                                                                       const Challenge& challenge);
[[nodiscard]] std::expected<AttachRequest, std::string> parse_attach(std::span<const std::uint8_t> payload,
                                                                     const Challenge& challenge);
[[nodiscard]] std::expected<IncomingSession, std::string> parse_incoming(std::span<const std::uint8_t> payload);
// Refusal texts are shown to the user: only printable ASCII survives.
std::string parse_refusal(std::span<const std::uint8_t> payload);

}  // namespace remote::device
