// Every message the relay and the device peers read: relay frames and their requests, the
// relay link's frame reader, both handshakes, the secure channel's framing and the
// messages inside it. The first byte picks the reader; the rest is its input.
#include <cstddef>
#include <cstdint>
#include <span>

#include "device/channel.h"
#include "device/messages.h"
#include "device/relay_link.h"
#include "device/relay_protocol.h"

using namespace remote::device;

namespace {

const DeviceIdentity& fixed_identity() {
    // Fixed seed (first byte 7, the rest zero), so both handshakes meet the same identity on every
    // run.
    static const DeviceIdentity identity = DeviceIdentity::from_seed(std::array<std::uint8_t, 32>{7});
    return identity;
}

void relay_requests(std::span<const std::uint8_t> data) {
    Challenge challenge{};
    challenge.fill(1);
    // Each pass reads one header and its payload; a header that fails to parse ends the walk.
    while (data.size() >= relay_header_size) {
        auto header = parse_relay_header(data.first(relay_header_size));
        if (!header) return;
        data = data.subspan(relay_header_size);
        // A declared length past the end of the input is clamped, so the last payload takes
        // whatever bytes remain.
        const auto payload = data.first(std::min<std::size_t>(header->length, data.size()));
        (void)parse_register(payload, challenge);
        (void)parse_connect(payload, challenge);
        (void)parse_attach(payload, challenge);
        (void)parse_incoming(payload);
        (void)parse_refusal(payload);
        data = data.subspan(payload.size());
    }
}

void relay_link(std::span<const std::uint8_t> data) {
    // The whole input, including its first byte, is the link's stream.
    auto link = RelayLink::over(std::make_unique<MemoryStream>(MemoryStream::borrowing(data)));
    if (!link) return;
    // The parity of that first byte picks whether frames are read as incoming messages or as raw
    // fixed-size reads.
    if (!data.empty() && data[0] % 2 == 0) {
        while ((*link)->next_incoming()) {}
    } else {
        std::array<std::uint8_t, 1000> buffer{};
        while ((*link)->read_exact(buffer)) {}
    }
}

void secure_messages(std::span<const std::uint8_t> data) {
    std::array<std::uint8_t, 32> key{};
    std::array<std::uint8_t, 24> header{};
    // A fixed key and header keep runs repeatable; only the framing and inner decoders are
    // exercised.
    Opener opener(key, header);
    MemoryStream stream = MemoryStream::borrowing(data);
    // Reading continues until the opener rejects a frame or the stream ends.
    while (auto message = opener.open(stream)) {
        (void)decode_target_message(*message);
        (void)decode_client_message(*message);
        (void)decode_client_batch(*message);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    // An empty input has no selector byte.
    if (size == 0) return 0;
    // The selector byte is excluded from what the readers see.
    const std::span<const std::uint8_t> data(bytes + 1, size - 1);
    // Eight cases for a modulus of eight, so every selector value reaches a reader.
    switch (bytes[0] % 8) {
    case 0: relay_requests(data); break;
    case 1: relay_link(data); break;
    case 2: {
        MemoryStream stream = MemoryStream::borrowing(data);
        (void)target_handshake(stream, fixed_identity());
        break;
    }
    case 3: {
        MemoryStream stream = MemoryStream::borrowing(data);
        (void)client_handshake(stream, fixed_identity(), fixed_identity().endpoint_id());
        break;
    }
    case 4: secure_messages(data); break;
    case 5: (void)decode_target_message(data); break;
    case 6: (void)decode_client_message(data); break;
    case 7: (void)decode_client_batch(data); break;
    }
    return 0;
}
