#pragma once
// The end-to-end secure channel between a client and a target device. The relay between
// them forwards the bytes and can read none of them.
//
// Handshake (fixed sizes, no length fields):
//   client -> target  hello:    magic "VDC1", client id, client ephemeral X25519 key,
//                               the exact target id the client asked for      (100 bytes)
//   target -> client  answer:   target id, target ephemeral key, the target's signature of
//                               the transcript, the target's stream header      (152 bytes)
//   client -> target  finish:   the client's signature of the transcript and the target's
//                               signature, the client's stream header            (88 bytes)
// The client accepts only the exact id it asked for; the target learns the client's id.
// Session keys come from the ephemeral keys and are bound to the transcript; each
// direction is then one secretstream, so a changed, dropped, replayed or reordered message
// fails to open and ends the channel.
//
// Messages: a 4-byte big-endian length followed by that many bytes of ciphertext.
#include <sodium.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>

#include "device/identity.h"
#include "device/stream.h"
#include "doc/endpoint.h"

namespace remote::device {

// The largest plain message: a full-HD key frame fits many times over.
inline constexpr std::size_t max_channel_message = 8 * 1024 * 1024;
inline constexpr std::size_t client_hello_size = 100;
inline constexpr std::size_t target_answer_size = 152;
inline constexpr std::size_t client_finish_size = 88;

// The sending half: seals messages in order.
class Sealer {
public:
    Sealer() = default;
    Sealer(const std::array<std::uint8_t, 32>& key, std::array<std::uint8_t, 24>& header_out);
    // The framed ciphertext of `message` (at most max_channel_message bytes).
    Bytes seal(std::span<const std::uint8_t> message);

private:
    crypto_secretstream_xchacha20poly1305_state state_{};
};

// The receiving half: opens messages in order; any failure leaves it unusable.
class Opener {
public:
    Opener() = default;
    Opener(const std::array<std::uint8_t, 32>& key, const std::array<std::uint8_t, 24>& header);
    // Reads and opens the next framed message.
    [[nodiscard]] Result<Bytes> open(Stream& stream);
    // Opens one ciphertext (without its length prefix).
    [[nodiscard]] Result<Bytes> open_ciphertext(std::span<const std::uint8_t> ciphertext);

private:
    crypto_secretstream_xchacha20poly1305_state state_{};
    bool broken_ = false;
};

// One established channel over a stream. `send` and `receive` may be called from two
// threads at once (one each); sends are serialised among themselves.
class SecureChannel {
public:
    SecureChannel(Stream& stream, Sealer sealer, Opener opener, doc::EndpointId peer)
        : stream_(&stream), sealer_(std::move(sealer)), opener_(std::move(opener)), peer_(peer) {}
    SecureChannel(const SecureChannel&) = delete;
    SecureChannel& operator=(const SecureChannel&) = delete;

    [[nodiscard]] Result<void> send(std::span<const std::uint8_t> message);
    [[nodiscard]] Result<Bytes> receive() { return opener_.open(*stream_); }
    const doc::EndpointId& peer() const { return peer_; }

private:
    Stream* stream_;
    std::mutex send_mutex_;
    Sealer sealer_;
    Opener opener_;
    doc::EndpointId peer_;
};

// The client's side: fails unless the peer proves it holds exactly `target`.
[[nodiscard]] Result<std::unique_ptr<SecureChannel>> client_handshake(Stream& stream, const DeviceIdentity& self,
                                                                      const doc::EndpointId& target);
// The target's side: fails unless the client asked for this device and proves its id.
[[nodiscard]] Result<std::unique_ptr<SecureChannel>> target_handshake(Stream& stream, const DeviceIdentity& self);

}  // namespace remote::device
