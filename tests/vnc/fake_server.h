#pragma once
// A scripted RFB server on 127.0.0.1 for worker tests: it accepts one client on its own
// thread and runs the given script against the connected socket.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/unique_fd.h"
#include "rfb/handshake.h"
#include "rfb/script.h"

namespace remote::vnc::test {

using Bytes = std::vector<std::uint8_t>;

// The server's end of one connection.
class Peer {
public:
    explicit Peer(int fd) : fd_(fd) {}

    bool send(const Bytes& bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }
    bool send(const rfb::test::Script& script) { return send(script.bytes); }

    // Exactly `count` bytes, or what arrived before the client closed or `timeout` passed.
    Bytes receive(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        Bytes out(count);
        std::size_t done = 0;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (done < count) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd p{fd_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
            const ssize_t n = ::recv(fd_, out.data() + done, count - done, 0);
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        out.resize(done);
        return out;
    }

    // Plays a 3.8 handshake without security announcing a `width` × `height` desktop and
    // reads everything the client sends up to its first update request.
    bool handshake(std::uint16_t width, std::uint16_t height) {
        rfb::test::Script s;
        s.text("RFB 003.008\n").u8(1).u8(1).u32(0);
        s.u16(width).u16(height).raw({32, 24, 0, 1, 0, 255, 0, 255, 0, 255, 16, 8, 0, 0, 0, 0}).u32(4).text("test");
        if (!send(s)) return false;
        // Version 12, chosen type 1, ClientInit 1, SetPixelFormat 20, SetEncodings,
        // FramebufferUpdateRequest 10.
        const std::size_t expected = 12 + 1 + 1 + 20 + rfb::set_encodings_message().size() + 10;
        return receive(expected).size() == expected;
    }

    void close() { ::shutdown(fd_, SHUT_RDWR); }
    int fd() const { return fd_; }

private:
    int fd_;
};

class FakeServer {
public:
    using Script = std::function<void(Peer&)>;

    // Listens at once; `script` runs on the server's thread once a client connects.
    explicit FakeServer(Script script) : listener_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        EXPECT_EQ(::listen(listener_.get(), 1), 0);
        socklen_t len = sizeof addr;
        EXPECT_EQ(::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this, script = std::move(script)] {
            pollfd p{listener_.get(), POLLIN, 0};
            if (::poll(&p, 1, 10'000) <= 0) return;
            platform::UniqueFd client(::accept(listener_.get(), nullptr, nullptr));
            if (!client) return;
            Peer peer(client.get());
            script(peer);
        });
    }
    ~FakeServer() { thread_.join(); }
    FakeServer(const FakeServer&) = delete;
    FakeServer& operator=(const FakeServer&) = delete;

    std::uint16_t port() const { return port_; }

private:
    platform::UniqueFd listener_;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

}  // namespace remote::vnc::test
