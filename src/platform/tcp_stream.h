#pragma once
// The stream over a TCP connection. Reads go through a buffer, so a message made of many
// small fields costs few system calls. The socket is non-blocking underneath; every wait
// for the peer goes through poll, so each one has a bound when the caller sets one.
// One thread may read while another writes.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/stream.h"
#include "platform/unique_fd.h"

namespace remote::platform {

class TcpStream final : public Stream {
public:
    using Clock = std::chrono::steady_clock;

    // Takes ownership of a connected socket, makes it non-blocking and switches Nagle's
    // algorithm off (where the socket has it).
    explicit TcpStream(UniqueFd fd);

    [[nodiscard]] IoResult<void> read_exact(std::span<std::uint8_t> out) override;
    [[nodiscard]] IoResult<std::span<const std::uint8_t>> read_view(std::size_t count) override;
    [[nodiscard]] IoResult<void> write_all(std::span<const std::uint8_t> bytes) override;
    [[nodiscard]] IoResult<void> set_read_timeout(std::optional<std::chrono::milliseconds> timeout) override;

    // A point after which every read and write fails with TimedOut ("Connection timed
    // out"), however the peer trickles its bytes; none lifts it.
    void set_deadline(std::optional<Clock::time_point> deadline) { deadline_ = deadline; }
    // How long a write may wait for the peer to take bytes before it fails with TimedOut;
    // none waits without limit.
    void set_write_timeout(std::optional<std::chrono::milliseconds> timeout) { write_timeout_ = timeout; }

    // Waits at most `timeout` until a byte can be read without blocking (true), or until
    // `wake_fd` becomes readable or the time is up (false). A negative `wake_fd` is ignored.
    // Lets a reader that also serves another source wake for it at once.
    [[nodiscard]] IoResult<bool> wait_readable(std::chrono::milliseconds timeout, int wake_fd);

    // Wakes a reader waiting for the peer and makes every later call fail.
    void shutdown();

    int fd() const { return fd_.get(); }

private:
    // Receives once into `out`, waiting as the timeouts allow; 0 bytes is the end of the stream.
    [[nodiscard]] IoResult<std::size_t> receive(std::uint8_t* out, std::size_t size);
    // Waits until the socket is ready for `events`; `timeout` running out fails with `expired`.
    [[nodiscard]] IoResult<void> wait_for(short events, std::optional<std::chrono::milliseconds> timeout,
                                          IoErrorKind expired);
    std::size_t buffered() const { return end_ - begin_; }

    UniqueFd fd_;
    std::optional<std::chrono::milliseconds> read_timeout_;
    std::optional<std::chrono::milliseconds> write_timeout_;
    std::optional<Clock::time_point> deadline_;
    std::vector<std::uint8_t> buffer_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
};

// How long a session may take to connect and finish its handshake, whatever its protocol.
inline constexpr std::chrono::milliseconds kConnectTimeLimit{20'000};

// What every protocol reports for a host name that resolves to no address at all.
inline constexpr const char* kUnresolvedText = "could not resolve to any address";

// Resolves (host, port) and tries each address in turn; the first success wins. When all
// fail, the error is the last attempt's; a name with no address at all fails with
// `kUnresolvedText`. Each attempt waits at most until `deadline` (then fails
// with "Connection timed out"), or as long as the operating system allows without one.
// The socket comes back connected and non-blocking, with its options untouched.
[[nodiscard]] IoResult<UniqueFd> connect_tcp(std::string_view host, std::uint16_t port,
                                             std::optional<TcpStream::Clock::time_point> deadline = std::nullopt);

}  // namespace remote::platform
