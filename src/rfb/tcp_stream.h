#pragma once
// The stream over a TCP connection. Reads go through a buffer, so a message made of many
// small fields costs few system calls.
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "rfb/stream.h"

namespace remote::rfb {

class TcpStream final : public Stream {
public:
    // Takes ownership of a connected socket.
    explicit TcpStream(int fd);
    ~TcpStream() override;
    TcpStream(const TcpStream&) = delete;
    TcpStream& operator=(const TcpStream&) = delete;

    IoResult<void> read_exact(std::span<std::uint8_t> out) override;
    IoResult<std::span<const std::uint8_t>> read_view(std::size_t count) override;
    IoResult<void> write_all(std::span<const std::uint8_t> bytes) override;
    IoResult<void> set_read_timeout(std::optional<std::chrono::milliseconds> timeout) override;

    int fd() const { return fd_; }

private:
    // Receives once into `out`; 0 bytes is the end of the stream.
    IoResult<std::size_t> receive(std::uint8_t* out, std::size_t size);
    std::size_t buffered() const { return end_ - begin_; }

    int fd_;
    std::vector<std::uint8_t> buffer_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
};

// Resolves (host, port) and tries each address with a blocking connect; the first success
// wins. When all fail, the error is the last attempt's; a name with no address at all fails
// with "could not resolve to any addresses". Nagle's algorithm is switched off.
IoResult<std::unique_ptr<TcpStream>> connect_tcp(std::string_view host, std::uint16_t port);

}  // namespace remote::rfb
