#pragma once
// The byte streams the device protocols read and write. Protocol code sees only `Stream`,
// so tests and the fuzzer feed it from memory and the programs from a socket.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/unique_fd.h"

namespace remote::device {

using Bytes = std::vector<std::uint8_t>;

enum class FailureKind : std::uint8_t {
    Closed,    // the stream ended where a message could end
    Eof,       // the stream ended inside a message
    PeerGone,  // the relay reported that the other side left
    Refused,   // the relay refused the request; the text is the relay's
    Invalid,   // the peer broke the protocol, a limit or the cryptography
    TimedOut,
    Io,  // the operating system failed the call
};

struct Failure {
    FailureKind kind = FailureKind::Io;
    std::string text;
};

template <class T>
using Result = std::expected<T, Failure>;

std::unexpected<Failure> fail(FailureKind kind, std::string text);
inline std::unexpected<Failure> invalid(std::string text) {
    return fail(FailureKind::Invalid, std::move(text));
}

class Stream {
public:
    virtual ~Stream() = default;
    // Fills `out` completely or fails. An end before the first byte is Closed, later Eof.
    virtual Result<void> read_exact(std::span<std::uint8_t> out) = 0;
    virtual Result<void> write_all(std::span<const std::uint8_t> bytes) = 0;
};

// Reads from a fixed buffer and collects what is written.
class MemoryStream final : public Stream {
public:
    explicit MemoryStream(std::span<const std::uint8_t> input = {}) : input_(input.begin(), input.end()) {}
    Result<void> read_exact(std::span<std::uint8_t> out) override;
    Result<void> write_all(std::span<const std::uint8_t> bytes) override;
    void feed(std::span<const std::uint8_t> more) { input_.insert(input_.end(), more.begin(), more.end()); }
    Bytes& written() { return written_; }
    std::size_t remaining() const { return input_.size() - position_; }

private:
    Bytes input_;
    std::size_t position_ = 0;
    Bytes written_;
};

// A connected socket. Reads and writes may run on two threads at once.
class SocketStream final : public Stream {
public:
    explicit SocketStream(platform::UniqueFd fd) : fd_(std::move(fd)) {}
    Result<void> read_exact(std::span<std::uint8_t> out) override;
    Result<void> write_all(std::span<const std::uint8_t> bytes) override;
    // Wakes a blocked reader and makes every later call fail.
    void shutdown();
    int fd() const { return fd_.get(); }

private:
    platform::UniqueFd fd_;
};

// Big-endian helpers.
void put_u32(Bytes& out, std::uint32_t value);
void put_u64(Bytes& out, std::uint64_t value);
std::uint32_t get_u32(const std::uint8_t* in);
std::uint64_t get_u64(const std::uint8_t* in);
inline void put_bytes(Bytes& out, std::span<const std::uint8_t> bytes) {
    out.insert(out.end(), bytes.begin(), bytes.end());
}

struct HostPort {
    std::string host;
    std::uint16_t port = 0;
};

// "host:port" or "[v6]:port"; port 0 only when `allow_any_port`.
std::expected<HostPort, std::string> parse_host_port(std::string_view text, bool allow_any_port = false);

// The relay's address from VELTO_RELAY, with a clear error when it is unset or malformed.
std::expected<HostPort, std::string> relay_address_from_environment(bool allow_any_port = false);

// Connects with a time limit; Nagle's algorithm off, reads give up after `read_timeout`.
Result<platform::UniqueFd> connect_tcp(const HostPort& address, std::chrono::milliseconds timeout,
                                       std::optional<std::chrono::milliseconds> read_timeout);

}  // namespace remote::device
