/*
 * Builds and checks the frames that peers and the relay exchange. relay_frame puts a type byte and
 * a big-endian length before a payload, and parse_relay_header rejects unknown types, and lengths
 * a type cannot carry, before any payload is read. Register, connect and attach payloads hold the
 * sender's endpoint key and fixed fields, then a signature over a label, the relay's challenge and
 * those fields. The matching parse function rebuilds that same message from the received bytes and
 * verifies it against the key the payload carries. Incoming and refusal payloads carry no
 * signature.
 */
#include "device/relay_protocol.h"

#include <cstring>

#include <fmt/format.h>

namespace remote::device {
namespace {

// Each request kind has its own label at the front of its signed message, so a signature made for
// one kind does not match the message of another, even when the field bytes coincide.
constexpr std::string_view register_label = "velto-relay-register-v1";
constexpr std::string_view connect_label = "velto-relay-connect-v1";
constexpr std::string_view attach_label = "velto-relay-attach-v1";

// The message is the label bytes, the 32 challenge bytes, then the fields, with no length
// prefixes. Builders sign it and parsers verify it, so both must call this with the same field
// bytes in the same order.
Bytes signed_message(std::string_view label, const Challenge& challenge, std::span<const std::uint8_t> fields) {
    Bytes message(label.begin(), label.end());
    put_bytes(message, challenge);
    put_bytes(message, fields);
    return message;
}

// Reads exactly key.size() bytes with no bounds check. Callers check the payload length first.
doc::EndpointId id_at(const std::uint8_t* bytes) {
    doc::EndpointId id;
    std::memcpy(id.key.data(), bytes, id.key.size());
    return id;
}

// Same rule as id_at: the caller has already checked that signature.size() bytes are there.
Signature signature_at(const std::uint8_t* bytes) {
    Signature signature;
    std::memcpy(signature.data(), bytes, signature.size());
    return signature;
}

// The payload size each type must have; nullopt for the variable ones.
[[nodiscard]] std::optional<std::size_t> fixed_size(RelayFrame type) {
    // 32 bytes is one endpoint key, 40 is a key plus an 8-byte session, and 64 is two keys. A
    // Challenge carries only the random bytes.
    switch (type) {
    case RelayFrame::Challenge: return challenge_size;
    case RelayFrame::Register: return 32 + signature_size;
    case RelayFrame::Connect: return 64 + signature_size;
    case RelayFrame::Attach: return 40 + signature_size;
    case RelayFrame::Incoming: return 40;
    case RelayFrame::Registered:
    case RelayFrame::Paired:
    case RelayFrame::PeerGone:
    case RelayFrame::Ping:
    case RelayFrame::Pong: return 0;
    case RelayFrame::Refused:
    case RelayFrame::Data: return std::nullopt;
    }
    // Reached only for a value outside the enum, which parse_relay_header has already turned away.
    return std::nullopt;
}

}  // namespace

std::expected<RelayHeader, std::string> parse_relay_header(std::span<const std::uint8_t> header) {
    if (header.size() != relay_header_size) return std::unexpected("relay frame header is incomplete");
    const auto raw = header[0];
    // This relies on the types being numbered without gaps from Challenge (1) to Pong (12), so a
    // new type must keep that range contiguous.
    if (raw < static_cast<std::uint8_t>(RelayFrame::Challenge) || raw > static_cast<std::uint8_t>(RelayFrame::Pong))
        return std::unexpected(fmt::format("unknown relay frame type {}", raw));
    // Byte 0 is the type and bytes 1 to 4 are the length. For example, 06 00 00 00 28 is Incoming
    // with length 40, which matches its fixed size.
    const RelayHeader parsed{static_cast<RelayFrame>(raw), platform::load_be<std::uint32_t>(header.data() + 1)};
    // Fixed types must match exactly. Refused may be empty, up to max_refusal_text. Data needs 1
    // to max_relay_payload bytes, so a zero-length Data frame is rejected.
    if (auto fixed = fixed_size(parsed.type)) {
        if (parsed.length != *fixed) return std::unexpected(fmt::format("relay frame {} has the wrong length", raw));
    } else if (parsed.type == RelayFrame::Refused ? parsed.length > max_refusal_text
                                                  : parsed.length == 0 || parsed.length > max_relay_payload) {
        return std::unexpected(fmt::format("relay frame {} has an impossible length", raw));
    }
    return parsed;
}

// Produces exactly the layout parse_relay_header reads. A Ping with no payload becomes the five
// bytes 0B 00 00 00 00.
Bytes relay_frame(RelayFrame type, std::span<const std::uint8_t> payload) {
    Bytes frame;
    frame.reserve(relay_header_size + payload.size());
    frame.push_back(static_cast<std::uint8_t>(type));
    platform::append_be<std::uint32_t>(frame, static_cast<std::uint32_t>(payload.size()));
    put_bytes(frame, payload);
    return frame;
}

Bytes register_payload(const DeviceIdentity& self, const Challenge& challenge) {
    Bytes payload;
    put_bytes(payload, self.endpoint_id().key);
    // sign sees the payload before the signature is appended: just the 32-byte key. parse_register
    // rebuilds the same message with payload.first(32).
    put_bytes(payload, self.sign(signed_message(register_label, challenge, payload)));
    return payload;
}

// Layout: own key, target key, then the signature over both with the challenge.
Bytes connect_payload(const DeviceIdentity& self, const Challenge& challenge, const doc::EndpointId& target) {
    Bytes payload;
    put_bytes(payload, self.endpoint_id().key);
    put_bytes(payload, target.key);
    put_bytes(payload, self.sign(signed_message(connect_label, challenge, payload)));
    return payload;
}

// Layout: own key (32), session (8, big-endian), then the signature over those 40 bytes.
Bytes attach_payload(const DeviceIdentity& self, const Challenge& challenge, std::uint64_t session) {
    Bytes payload;
    put_bytes(payload, self.endpoint_id().key);
    platform::append_be<std::uint64_t>(payload, session);
    put_bytes(payload, self.sign(signed_message(attach_label, challenge, payload)));
    return payload;
}

// The order is session then client key, the reverse of attach, and parse_incoming reads it in that
// order.
Bytes incoming_payload(const IncomingSession& incoming) {
    Bytes payload;
    platform::append_be<std::uint64_t>(payload, incoming.session);
    put_bytes(payload, incoming.client.key);
    return payload;
}

std::expected<RegisterRequest, std::string> parse_register(std::span<const std::uint8_t> payload,
                                                           const Challenge& challenge) {
    // This exact-length check is what keeps the memcpy reads of id_at and signature_at inside the
    // payload.
    if (payload.size() != 32 + signature_size) return std::unexpected("malformed register request");
    RegisterRequest request{id_at(payload.data()), signature_at(payload.data() + 32)};
    // The signature is checked against the key carried in the same payload, so it shows the sender
    // can sign for that id over this connection's challenge.
    if (!verify_signature(request.id, signed_message(register_label, challenge, payload.first(32)), request.signature))
        return std::unexpected("register request is not signed by its endpoint");
    return request;
}

std::expected<ConnectRequest, std::string> parse_connect(std::span<const std::uint8_t> payload,
                                                         const Challenge& challenge) {
    if (payload.size() != 64 + signature_size) return std::unexpected("malformed connect request");
    // Only the signature is checked here. Whether the target is registered is for the caller to
    // decide.
    ConnectRequest request{id_at(payload.data()), id_at(payload.data() + 32), signature_at(payload.data() + 64)};
    if (!verify_signature(request.id, signed_message(connect_label, challenge, payload.first(64)), request.signature))
        return std::unexpected("connect request is not signed by its endpoint");
    return request;
}

std::expected<AttachRequest, std::string> parse_attach(std::span<const std::uint8_t> payload,
                                                       const Challenge& challenge) {
    if (payload.size() != 40 + signature_size) return std::unexpected("malformed attach request");
    AttachRequest request{id_at(payload.data()), platform::load_be<std::uint64_t>(payload.data() + 32),
                          signature_at(payload.data() + 40)};
    if (!verify_signature(request.id, signed_message(attach_label, challenge, payload.first(40)), request.signature))
        return std::unexpected("attach request is not signed by its endpoint");
    return request;
}

std::expected<IncomingSession, std::string> parse_incoming(std::span<const std::uint8_t> payload) {
    // This is not signed: it arrives from the relay on the registered connection.
    if (payload.size() != 40) return std::unexpected("malformed incoming session");
    return IncomingSession{platform::load_be<std::uint64_t>(payload.data()), id_at(payload.data() + 8)};
}

std::string parse_refusal(std::span<const std::uint8_t> payload) {
    std::string text;
    // The text is cut to max_refusal_text, and any byte outside 0x20 to 0x7e becomes a space. For
    // example, "no\nroute" becomes "no route".
    for (auto c : payload.first(std::min(payload.size(), max_refusal_text)))
        text.push_back(c >= 0x20 && c < 0x7f ? static_cast<char>(c) : ' ');
    // An empty payload, which the header check allows, still gives the user a reason.
    if (text.empty()) text = "refused by the relay";
    return text;
}

}  // namespace remote::device
