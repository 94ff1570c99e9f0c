#pragma once
// The byte stream every protocol of ours reads from and writes to. Protocol code sees only
// this interface, so tests and the fuzzers feed it from memory and the sessions from a socket.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/big_endian.h"
#include "platform/result.h"

namespace remote::platform {

enum class IoErrorKind : std::uint8_t {
    Closed,         // the stream ended before the first byte of a read: where a message may end
    UnexpectedEof,  // the stream ended in the middle of a read
    Unresolved,     // the host name resolved to no address
    ConnectionRefused,
    TimedOut,     // a connection, handshake or message took too long
    WouldBlock,   // the read timeout expired before the read was done; nothing was consumed
    InvalidData,  // the peer broke the protocol, a limit or the cryptography
    PeerGone,     // a relay in between reported that the far side left
    Refused,      // the peer refused the request; the text is the peer's
    Unreachable,  // no connection to the peer was made; the text names the peer and the cause
    Other,        // the operating system failed the call
};

struct IoError {
    IoErrorKind kind = IoErrorKind::Other;
    std::string message;
};

template <class T>
using IoResult = std::expected<T, IoError>;

[[nodiscard]] std::unexpected<IoError> io_failure(IoErrorKind kind, std::string message);
// A protocol failure with its exact text.
[[nodiscard]] std::unexpected<IoError> invalid_data(std::string message);

// Text of an end of stream inside a read.
inline constexpr const char* kUnexpectedEofText = "unexpected end of stream";
// Text of an end of stream between reads.
inline constexpr const char* kClosedText = "connection closed";
// Text of a connection the peer left waiting past its time limit.
inline constexpr const char* kTimedOutText = "Connection timed out";
// Text of a connection the peer refused.
inline constexpr const char* kConnectionRefusedText = "Connection refused";

// Inside a message an end of stream is unexpected wherever it falls: Closed becomes
// UnexpectedEof; every other error stays as it is.
IoError inside_message(IoError error);

// The largest view `read_view` hands out: one row of the widest RFB Raw rectangle
// (65535 pixels of 4 bytes) fits.
inline constexpr std::size_t kMaxViewBytes = 256 * 1024;
inline constexpr const char* kReadViewTooLargeText = "read view too large";

class Stream {
public:
    virtual ~Stream() = default;

    // Fills `out` completely, or fails: an end of stream before the first byte is Closed,
    // after it UnexpectedEof.
    [[nodiscard]] virtual IoResult<void> read_exact(std::span<std::uint8_t> out) = 0;

    // The next `count` bytes (at most kMaxViewBytes) without copying them out where the
    // stream can; the view stays valid until the next call on this stream. Fails like
    // `read_exact`. The default reads into a buffer the stream keeps.
    [[nodiscard]] virtual IoResult<std::span<const std::uint8_t>> read_view(std::size_t count);

    // Writes every byte or fails.
    [[nodiscard]] virtual IoResult<void> write_all(std::span<const std::uint8_t> bytes) = 0;

    // How long a read may wait for the next byte; none waits without limit. A read that
    // runs out of time fails with WouldBlock; `read_view` then consumes nothing, so no
    // byte already received is lost. Streams that never wait accept and ignore it.
    [[nodiscard]] virtual IoResult<void> set_read_timeout(std::optional<std::chrono::milliseconds> timeout);

private:
    std::vector<std::uint8_t> view_;
};

// Reads one big-endian number from the stream.
template <std::unsigned_integral T>
[[nodiscard]] IoResult<T> read_be(Stream& stream) {
    REMOTE_TRY_ASSIGN(auto bytes, stream.read_view(sizeof(T)));
    return load_be<T>(bytes.data());
}

[[nodiscard]] inline IoResult<std::uint8_t> read_u8(Stream& stream) {
    return read_be<std::uint8_t>(stream);
}
[[nodiscard]] inline IoResult<std::uint16_t> read_u16(Stream& stream) {
    return read_be<std::uint16_t>(stream);
}
[[nodiscard]] inline IoResult<std::uint32_t> read_u32(Stream& stream) {
    return read_be<std::uint32_t>(stream);
}

// Reads and drops `count` bytes without holding them all at once.
[[nodiscard]] IoResult<void> skip_bytes(Stream& stream, std::uint64_t count);

}  // namespace remote::platform
