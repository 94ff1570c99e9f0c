/*
 * Runs the three-message handshake that gives a client and a target device one secretstream per
 * direction, then frames each later message. client_handshake and target_handshake build the same
 * transcript in the same order: the 100-byte hello, the target's id and ephemeral key, then the
 * target's signature. Both sides therefore sign, verify and bind keys over identical bytes. Each
 * side makes one Sealer, whose header it sends, and one Opener from the header it receives, and
 * hands both to a SecureChannel. Sealer prepends a 4-byte big-endian length; Opener checks that
 * length before reading and stays broken after any failure.
 */
#include "device/channel.h"

#include <cstring>

#include "platform/crypto.h"
#include "platform/result.h"
#include "platform/secret.h"

namespace remote::device {
namespace {

// What reading and opening a message refuse with.
constexpr const char* kAlreadyFailedText = "secure channel already failed";
constexpr const char* kImpossibleLengthText = "secure channel message has an impossible length";

// The first four bytes of every hello; the target refuses a hello without them.
constexpr std::array<std::uint8_t, 4> hello_magic{'V', 'D', 'C', '1'};
// Distinct labels keep the target's and the client's signatures, made over the same transcript,
// from standing in for each other.
constexpr std::string_view target_label = "velto-device-channel-v1 target";
constexpr std::string_view client_label = "velto-device-channel-v1 client";
using Key = std::array<std::uint8_t, 32>;
using Header = std::array<std::uint8_t, crypto_secretstream_xchacha20poly1305_HEADERBYTES>;
// The wire sizes rely on this: answer 32+32+64+24 = 152, finish 64+24 = 88.
static_assert(sizeof(Header) == 24);

// A fresh key pair for each handshake; the destructor wipes the secret on every return path, early
// failures included.
struct Ephemeral {
    Ephemeral() { crypto_kx_keypair(public_key.data(), secret_key.data()); }
    ~Ephemeral() { platform::wipe(secret_key.data(), secret_key.size()); }
    Key public_key{};
    Key secret_key{};
};

// The label bytes followed directly by the transcript, with no separator between them.
Bytes labelled(std::string_view label, std::span<const std::uint8_t> transcript) {
    Bytes message(label.begin(), label.end());
    put_bytes(message, transcript);
    return message;
}

// Each direction's key depends on the whole transcript, not only on the ephemeral keys.
Key bind_key(const Key& raw, std::span<const std::uint8_t> transcript) {
    // The transcript is hashed to 32 bytes first, and that digest keys a second hash over the raw
    // key, so both sides derive equal keys only from byte-identical transcripts.
    Key digest{};
    crypto_generichash(digest.data(), digest.size(), transcript.data(), transcript.size(), nullptr, 0);
    Key bound{};
    crypto_generichash(bound.data(), bound.size(), raw.data(), raw.size(), digest.data(), digest.size());
    return bound;
}

struct SessionKeys {
    ~SessionKeys() {
        platform::wipe(receive.data(), receive.size());
        platform::wipe(transmit.data(), transmit.size());
    }
    Key receive{};
    Key transmit{};
};

// Copies a 64-byte signature; the caller guarantees the bytes are in range.
Signature signature_at(const std::uint8_t* bytes) {
    Signature signature;
    std::memcpy(signature.data(), bytes, signature.size());
    return signature;
}

// Copies a 32-byte endpoint key; the caller guarantees the bytes are in range.
doc::EndpointId id_at(const std::uint8_t* bytes) {
    doc::EndpointId id;
    std::memcpy(id.key.data(), bytes, id.key.size());
    return id;
}

}  // namespace

// Writes the 24-byte header the peer needs to build its matching Opener.
Sealer::Sealer(const std::array<std::uint8_t, 32>& key, std::array<std::uint8_t, 24>& header_out) {
    crypto_secretstream_xchacha20poly1305_init_push(&state_, header_out.data(), key.data());
}

Bytes Sealer::seal(std::span<const std::uint8_t> message) {
    // The ciphertext is the message plus the tag: a 100-byte message gives length 117 and a
    // 121-byte frame.
    const std::size_t length = message.size() + crypto_secretstream_xchacha20poly1305_ABYTES;
    Bytes framed;
    framed.reserve(4 + length);
    platform::append_be<std::uint32_t>(framed, static_cast<std::uint32_t>(length));
    // The prefix is appended first, so the resize leaves the ciphertext room directly after it.
    framed.resize(4 + length);
    crypto_secretstream_xchacha20poly1305_push(&state_, framed.data() + 4, nullptr, message.data(), message.size(),
                                               nullptr, 0, crypto_secretstream_xchacha20poly1305_TAG_MESSAGE);
    return framed;
}

Opener::Opener(const std::array<std::uint8_t, 32>& key, const std::array<std::uint8_t, 24>& header) {
    // A rejected header marks the opener broken, so every later open fails.
    if (crypto_secretstream_xchacha20poly1305_init_pull(&state_, header.data(), key.data()) != 0) broken_ = true;
}

Result<Bytes> Opener::open(Stream& stream) {
    if (broken_) return invalid(kAlreadyFailedText);
    std::array<std::uint8_t, 4> prefix{};
    REMOTE_TRY(stream.read_exact(prefix));
    const std::uint32_t length = platform::load_be<std::uint32_t>(prefix.data());
    // The length is checked before allocating, so a prefix can never request more than
    // max_channel_message plus the tag.
    if (length < crypto_secretstream_xchacha20poly1305_ABYTES ||
        length > max_channel_message + crypto_secretstream_xchacha20poly1305_ABYTES) {
        broken_ = true;
        return invalid(kImpossibleLengthText);
    }
    Bytes ciphertext(length);
    // After a short read the stream position is unknown, so the opener stops for good.
    if (auto read = stream.read_exact(ciphertext); !read) {
        broken_ = true;
        return std::unexpected(platform::inside_message(read.error()));
    }
    return open_ciphertext(ciphertext);
}

Result<Bytes> Opener::open_ciphertext(std::span<const std::uint8_t> ciphertext) {
    if (broken_) return invalid(kAlreadyFailedText);
    // Repeats the bounds check because this method can be called without open.
    if (ciphertext.size() < crypto_secretstream_xchacha20poly1305_ABYTES ||
        ciphertext.size() > max_channel_message + crypto_secretstream_xchacha20poly1305_ABYTES) {
        broken_ = true;
        return invalid(kImpossibleLengthText);
    }
    Bytes plain(ciphertext.size() - crypto_secretstream_xchacha20poly1305_ABYTES);
    unsigned char tag = 0;
    // The stream state refuses changed, replayed or reordered ciphertexts; any tag other than a
    // plain message is refused too.
    if (crypto_secretstream_xchacha20poly1305_pull(&state_, plain.data(), nullptr, &tag, ciphertext.data(),
                                                   ciphertext.size(), nullptr, 0) != 0 ||
        tag != crypto_secretstream_xchacha20poly1305_TAG_MESSAGE) {
        broken_ = true;
        return invalid("secure channel message failed authentication");
    }
    return plain;
}

Result<void> SecureChannel::send(std::span<const std::uint8_t> message) {
    // Checked before taking the lock; seal itself does not check the size.
    if (message.size() > max_channel_message) return invalid("secure channel message is too large");
    // The lock keeps the order of sealing and of writing the same, which the peer's stream state
    // depends on.
    std::lock_guard lock(send_mutex_);
    const Bytes framed = sealer_.seal(message);
    return stream_->write_all(framed);
}

Result<std::unique_ptr<SecureChannel>> client_handshake(Stream& stream, const DeviceIdentity& self,
                                                        const doc::EndpointId& target) {
    platform::init_crypto();
    Ephemeral ephemeral;
    Bytes transcript(hello_magic.begin(), hello_magic.end());
    put_bytes(transcript, self.endpoint_id().key);
    put_bytes(transcript, ephemeral.public_key);
    put_bytes(transcript, target.key);
    REMOTE_TRY(stream.write_all(transcript));

    // Answer layout: target id at 0, ephemeral key at 32, signature at 64, header at 128.
    std::array<std::uint8_t, target_answer_size> answer{};
    REMOTE_TRY(stream.read_exact(answer));
    const doc::EndpointId answered = id_at(answer.data());
    if (answered != target) return invalid("the device that answered is not the requested endpoint");
    Key peer_ephemeral{};
    std::memcpy(peer_ephemeral.data(), answer.data() + 32, 32);
    // Only the id and the ephemeral key join the transcript before verification, matching what the
    // target signed.
    put_bytes(transcript, std::span(answer).first(64));
    const Signature target_signature = signature_at(answer.data() + 64);
    if (!verify_signature(target, labelled(target_label, transcript), target_signature))
        return invalid("the target's handshake signature is not valid");
    Header target_header{};
    std::memcpy(target_header.data(), answer.data() + 128, target_header.size());
    // Added after verification, so the client's signature and both bound keys also cover it.
    put_bytes(transcript, target_signature);

    SessionKeys keys;
    if (crypto_kx_client_session_keys(keys.receive.data(), keys.transmit.data(), ephemeral.public_key.data(),
                                      ephemeral.secret_key.data(), peer_ephemeral.data()) != 0)
        return invalid("the target's ephemeral key is not acceptable");
    Header header{};
    Sealer sealer(bind_key(keys.transmit, transcript), header);
    Opener opener(bind_key(keys.receive, transcript), target_header);

    Bytes finish;
    // Finish is the 64-byte signature followed by the 24-byte header, 88 bytes.
    put_bytes(finish, self.sign(labelled(client_label, transcript)));
    put_bytes(finish, header);
    REMOTE_TRY(stream.write_all(finish));
    // The channel keeps a pointer to `stream`, which must outlive it.
    return std::make_unique<SecureChannel>(stream, std::move(sealer), std::move(opener), target);
}

Result<std::unique_ptr<SecureChannel>> target_handshake(Stream& stream, const DeviceIdentity& self) {
    platform::init_crypto();
    // Hello layout: magic at 0, client id at 4, ephemeral key at 36, requested target id at 68.
    std::array<std::uint8_t, client_hello_size> hello{};
    REMOTE_TRY(stream.read_exact(hello));
    if (!std::equal(hello_magic.begin(), hello_magic.end(), hello.begin()))
        return invalid("not a device channel handshake");
    const doc::EndpointId client = id_at(hello.data() + 4);
    Key client_ephemeral{};
    std::memcpy(client_ephemeral.data(), hello.data() + 36, 32);
    // Refused before any key pair is generated.
    if (id_at(hello.data() + 68) != self.endpoint_id()) return invalid("the client asked for another device");

    Ephemeral ephemeral;
    SessionKeys keys;
    if (crypto_kx_server_session_keys(keys.receive.data(), keys.transmit.data(), ephemeral.public_key.data(),
                                      ephemeral.secret_key.data(), client_ephemeral.data()) != 0)
        return invalid("the client's ephemeral key is not acceptable");

    // Built in the same order as the client's, so both sides sign and bind over the same bytes.
    Bytes transcript(hello.begin(), hello.end());
    put_bytes(transcript, self.endpoint_id().key);
    put_bytes(transcript, ephemeral.public_key);
    const Signature signature = self.sign(labelled(target_label, transcript));
    put_bytes(transcript, signature);

    Header header{};
    // Made before the answer because its header travels inside the answer.
    Sealer sealer(bind_key(keys.transmit, transcript), header);
    Bytes answer;
    put_bytes(answer, self.endpoint_id().key);
    put_bytes(answer, ephemeral.public_key);
    put_bytes(answer, signature);
    put_bytes(answer, header);
    REMOTE_TRY(stream.write_all(answer));

    std::array<std::uint8_t, client_finish_size> finish{};
    REMOTE_TRY(stream.read_exact(finish));
    // The client id came from the hello; this signature is what proves the client holds it.
    if (!verify_signature(client, labelled(client_label, transcript), signature_at(finish.data())))
        return invalid("the client's handshake signature is not valid");
    Header client_header{};
    std::memcpy(client_header.data(), finish.data() + 64, client_header.size());
    Opener opener(bind_key(keys.receive, transcript), client_header);
    return std::make_unique<SecureChannel>(stream, std::move(sealer), std::move(opener), client);
}

}  // namespace remote::device
