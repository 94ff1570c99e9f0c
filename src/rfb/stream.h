#pragma once
// The byte stream the RFB code reads from and writes to. The protocol code sees only this
// interface, so tests and the fuzzer feed it from memory and the session from a socket.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "rfb/big_endian.h"

namespace remote::rfb {

enum class IoErrorKind : std::uint8_t {
    UnexpectedEof,  // the stream ended in the middle of a read
    ConnectionRefused,
    TimedOut,     // a connection, handshake or message took too long
    WouldBlock,   // the read timeout expired before any byte arrived
    InvalidData,  // the peer broke the protocol or a limit
    Other,
};

struct IoError {
    IoErrorKind kind = IoErrorKind::Other;
    std::string message;
};

template <class T>
using IoResult = std::expected<T, IoError>;

// A protocol failure with its exact text.
std::unexpected<IoError> invalid_data(std::string message);

// Text of a premature end of stream.
inline constexpr const char* kUnexpectedEofText = "unexpected end of stream";
// Text of a connection the peer left waiting past its time limit.
inline constexpr const char* kTimedOutText = "Connection timed out";

// The largest view `read_view` hands out: one row of the widest Raw rectangle
// (65535 pixels of 4 bytes) fits.
inline constexpr std::size_t kMaxViewBytes = 256 * 1024;

class Stream {
public:
    virtual ~Stream() = default;

    // Fills `out` completely, or fails; an end of stream first is UnexpectedEof.
    virtual IoResult<void> read_exact(std::span<std::uint8_t> out) = 0;

    // The next `count` bytes (at most kMaxViewBytes) without copying them out; the view
    // stays valid until the next call on this stream. Fails like `read_exact`.
    virtual IoResult<std::span<const std::uint8_t>> read_view(std::size_t count) = 0;

    // Writes every byte or fails.
    virtual IoResult<void> write_all(std::span<const std::uint8_t> bytes) = 0;

    // How long a read may wait for the next byte; none waits without limit. A read that
    // runs out of time fails with WouldBlock; `read_view` then consumes nothing, so no
    // byte already received is lost.
    virtual IoResult<void> set_read_timeout(std::optional<std::chrono::milliseconds> timeout) = 0;
};

// Reads one big-endian number from the stream.
template <std::unsigned_integral T>
IoResult<T> read_be(Stream& stream) {
    auto bytes = stream.read_view(sizeof(T));
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    return load_be<T>(bytes->data());
}

inline IoResult<std::uint8_t> read_u8(Stream& stream) {
    return read_be<std::uint8_t>(stream);
}
inline IoResult<std::uint16_t> read_u16(Stream& stream) {
    return read_be<std::uint16_t>(stream);
}
inline IoResult<std::uint32_t> read_u32(Stream& stream) {
    return read_be<std::uint32_t>(stream);
}

// Reads and drops `count` bytes without holding them all at once.
IoResult<void> skip_bytes(Stream& stream, std::uint64_t count);

}  // namespace remote::rfb
