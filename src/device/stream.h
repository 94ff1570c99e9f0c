#pragma once
// What every device protocol file shares: the stream and failure names, byte buffers, the
// relay's address and the connection to it.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/big_endian.h"
#include "platform/memory_stream.h"
#include "platform/tcp_stream.h"

namespace remote::device {

using Bytes = std::vector<std::uint8_t>;

// The device protocols read and write `platform::Stream`s; a failure is a `platform::IoError`.
// Closed is an end where a message could end; PeerGone and Refused come from the relay.
using Failure = platform::IoError;
using FailureKind = platform::IoErrorKind;
template <class T>
using Result = platform::IoResult<T>;
using platform::MemoryStream;
using platform::Stream;
using platform::TcpStream;

[[nodiscard]] inline std::unexpected<Failure> fail(FailureKind kind, std::string text) {
    return platform::io_failure(kind, std::move(text));
}
[[nodiscard]] inline std::unexpected<Failure> invalid(std::string text) {
    return platform::invalid_data(std::move(text));
}

inline void put_bytes(Bytes& out, std::span<const std::uint8_t> bytes) {
    out.insert(out.end(), bytes.begin(), bytes.end());
}

struct HostPort {
    std::string host;
    std::uint16_t port = 0;
};

// "host:port" or "[v6]:port"; port 0 only when `allow_any_port`.
[[nodiscard]] std::expected<HostPort, std::string> parse_host_port(std::string_view text, bool allow_any_port = false);

// The relay's address from VELTO_RELAY, with a clear error when it is unset or malformed.
[[nodiscard]] std::expected<HostPort, std::string> relay_address_from_environment(bool allow_any_port = false);

// Connects to the relay within `limit`; a failure names the relay's address and the cause.
// Reads and writes then give up after `idle_limit` (a read with WouldBlock).
[[nodiscard]] Result<std::unique_ptr<TcpStream>> connect_relay(const HostPort& address, std::chrono::milliseconds limit,
                                                               std::optional<std::chrono::milliseconds> idle_limit);

}  // namespace remote::device
