/*
 * These tests drive TcpStream over AF_UNIX socket pairs, since the stream only needs a connected
 * descriptor. The peer end is worked with raw send/recv, often from a helper thread, while the
 * test reads or writes through the stream. MemoryStream is run through the same end-of-stream
 * cases, so both Stream implementations must report Closed and UnexpectedEof alike. Other tests
 * cover buffered reads across refills, waking a blocked reader with shutdown, read timeouts,
 * deadlines and write timeouts, connect failures, and writing to a closed peer.
 */
#include "platform/tcp_stream.h"

#include <gtest/gtest.h>

#include <array>
#include <numeric>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/memory_stream.h"
#include "platform/unique_fd.h"

namespace remote::platform {
namespace {

using namespace std::chrono_literals;

// client is moved into the stream under test, and peer stays with the test as the far end.
struct SocketPair {
    UniqueFd client;  // handed to the stream
    UniqueFd peer;
};

SocketPair socket_pair() {
    int fds[2] = {-1, -1};
    // EXPECT rather than ASSERT, because ASSERT needs a void function; if socketpair fails, both
    // descriptors stay -1 and later steps fail.
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

void send_all(int fd, const std::vector<std::uint8_t>& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        // send may take fewer bytes than asked, so the loop resends the rest. MSG_NOSIGNAL turns a
        // closed peer into an error return instead of SIGPIPE. ASSERT_GT only returns from this
        // helper, not from the calling test.
        ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        ASSERT_GT(n, 0);
        done += static_cast<std::size_t>(n);
    }
}

TEST(TcpStream, BufferedReadsKeepOrderAcrossBufferRefills) {
    auto [client, peer] = socket_pair();
    TcpStream stream(std::move(client));
    // This is 3 MiB plus 17 bytes, so the last read is a short one. i / 251 shifts the i * 7
    // pattern every 251 bytes, so a chunk read twice or out of order shows up in the comparison.
    std::vector<std::uint8_t> sent(3 * 1024 * 1024 + 17);
    for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
    std::thread writer([&] {
        send_all(peer.get(), sent);
        // Closing the peer once everything is sent gives the stream a clean end, which the final
        // read_view(1) must report as Closed.
        peer.reset();
    });
    // Mixed small views, row-sized views and large exact reads.
    std::vector<std::uint8_t> got;
    // Sizes above kMaxViewBytes go through read_exact into a vector; kMaxViewBytes itself and
    // smaller sizes go through read_view.
    const std::size_t pattern[] = {1, 12, 7680, kMaxViewBytes, 3, 1500000, 5};
    for (std::size_t i = 0; got.size() < sent.size(); ++i) {
        // want is clipped to what is still owed, so the last request never asks past the 3 MiB +
        // 17 bytes that were sent.
        const std::size_t want = std::min(pattern[i % std::size(pattern)], sent.size() - got.size());
        if (want > kMaxViewBytes) {
            std::vector<std::uint8_t> chunk(want);
            ASSERT_TRUE(stream.read_exact(chunk));
            got.insert(got.end(), chunk.begin(), chunk.end());
        } else {
            auto view = stream.read_view(want);
            ASSERT_TRUE(view);
            got.insert(got.end(), view->begin(), view->end());
        }
    }
    writer.join();
    EXPECT_EQ(got, sent);
    auto end = stream.read_view(1);
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error().kind, IoErrorKind::Closed);
}

// Where the stream ends decides the kind: before a read's first byte a message may end
// there (Closed), after it the message was cut (UnexpectedEof). Both streams agree.
TEST(Streams, AnEndBetweenReadsIsClosedAndInsideOneIsUnexpected) {
    const std::vector<std::uint8_t> three{1, 2, 3};
    struct Case {
        const char* name;
        std::size_t first;  // read first, completely
        std::size_t then;   // the read that meets the end
        IoErrorKind kind;
        const char* text;
    };
    const Case cases[] = {
        {"end after the last whole read", 3, 1, IoErrorKind::Closed, kClosedText},
        {"end inside a read", 1, 4, IoErrorKind::UnexpectedEof, kUnexpectedEofText},
        {"end inside a large read", 0, 2 * 1024 * 1024, IoErrorKind::UnexpectedEof, kUnexpectedEofText},
    };
    for (const Case& c : cases) {
        for (const bool exact : {false, true}) {
            // read_view is not tried for reads larger than kMaxViewBytes, so the 2 MiB case runs
            // with read_exact only.
            if (!exact && c.then > kMaxViewBytes) continue;
            auto [client, peer] = socket_pair();
            send_all(peer.get(), three);
            // The peer writes its three bytes and closes before any read, so every case finds the
            // data and the end already queued.
            peer.reset();
            TcpStream tcp(std::move(client));
            // For a case of 3 then 1, all three bytes are consumed and the next read meets the end
            // before its first byte, so it is Closed. For 1 then 4, two bytes remain for a read of
            // four, so it is UnexpectedEof.
            MemoryStream memory(three);
            for (Stream* stream : {static_cast<Stream*>(&tcp), static_cast<Stream*>(&memory)}) {
                std::vector<std::uint8_t> first(c.first);
                ASSERT_TRUE(stream->read_exact(first)) << c.name;
                std::vector<std::uint8_t> then(c.then);
                // A default IoResult<void> holds success; if read_view unexpectedly succeeds,
                // failed stays a success and the ASSERT_FALSE below catches it.
                IoResult<void> failed;
                if (exact) {
                    failed = stream->read_exact(then);
                } else if (auto view = stream->read_view(c.then); !view) {
                    failed = std::unexpected(view.error());
                }
                ASSERT_FALSE(failed) << c.name;
                EXPECT_EQ(failed.error().kind, c.kind) << c.name << (exact ? " (read_exact)" : " (read_view)");
                EXPECT_EQ(failed.error().message, c.text) << c.name;
            }
        }
    }
    // inside_message turns Closed into UnexpectedEof for an end met partway through a message.
    // Other kinds, such as TimedOut, pass through unchanged.
    EXPECT_EQ(inside_message(IoError{IoErrorKind::Closed, kClosedText}).kind, IoErrorKind::UnexpectedEof);
    EXPECT_EQ(inside_message(IoError{IoErrorKind::TimedOut, kTimedOutText}).kind, IoErrorKind::TimedOut);
}

TEST(TcpStream, ShutdownWakesAWaitingReader) {
    auto [client, peer] = socket_pair();
    TcpStream stream(std::move(client));
    std::thread closer([&] {
        std::this_thread::sleep_for(50ms);
        // shutdown is called from another thread while the main thread is blocked in read_exact;
        // the read must come back Closed, and a later write must fail as well.
        stream.shutdown();
    });
    std::array<std::uint8_t, 4> out{};
    auto read = stream.read_exact(out);  // no read timeout: only the shutdown ends it
    closer.join();
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind, IoErrorKind::Closed);
    EXPECT_FALSE(stream.write_all(out));
}

TEST(TcpStream, ReadTimeoutLosesNothingAlreadyReceived) {
    auto [client, peer] = socket_pair();
    TcpStream stream(std::move(client));
    // A 30 ms read timeout with only 2 of the 4 wanted bytes arrived fails as WouldBlock. The
    // second read_view(4) returns 1, 2, 3, 4, so the two bytes received before the timeout were
    // kept, not dropped.
    ASSERT_TRUE(stream.set_read_timeout(30ms));
    send_all(peer.get(), {1, 2});
    auto timed_out = stream.read_view(4);
    ASSERT_FALSE(timed_out);
    EXPECT_EQ(timed_out.error().kind, IoErrorKind::WouldBlock);
    send_all(peer.get(), {3, 4});
    // The timeout is cleared so the second read waits for all four bytes instead of racing the
    // peer.
    ASSERT_TRUE(stream.set_read_timeout(std::nullopt));
    auto view = stream.read_view(4);
    ASSERT_TRUE(view);
    EXPECT_EQ(std::vector<std::uint8_t>(view->begin(), view->end()), (std::vector<std::uint8_t>{1, 2, 3, 4}));
}

TEST(TcpStream, DeadlineAndWriteTimeoutEndWaitsForASilentPeer) {
    {
        // A peer that trickles bytes keeps each read short, but not past the deadline.
        auto [client, peer] = socket_pair();
        TcpStream stream(std::move(client));
        // The deadline is 150 ms away and a byte arrives every 40 ms, so about three of the eight
        // wanted bytes are in when the deadline passes, and the read fails as TimedOut.
        stream.set_deadline(TcpStream::Clock::now() + 150ms);
        std::thread trickle([fd = peer.get()] {
            for (int i = 0; i < 10; ++i) {
                std::this_thread::sleep_for(40ms);
                if (::send(fd, "x", 1, MSG_NOSIGNAL) != 1) return;
            }
        });
        auto read = stream.read_view(8);
        // The join waits for all ten sends, about 400 ms, so at least eight bytes are buffered
        // when the deadline is lifted and read_view(8) succeeds.
        trickle.join();
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().kind, IoErrorKind::TimedOut);
        EXPECT_EQ(read.error().message, "Connection timed out");
        // Lifting the deadline lets the bytes that did arrive be read.
        stream.set_deadline(std::nullopt);
        ASSERT_TRUE(stream.read_view(8));
    }
    {
        // A peer that takes no bytes: the write gives up after its timeout.
        auto [client, peer] = socket_pair();
        TcpStream stream(std::move(client));
        stream.set_write_timeout(50ms);
        // The peer never reads, and 16 MiB is more than the socket can buffer, so write_all has to
        // block until the 50 ms write timeout ends it.
        std::vector<std::uint8_t> lots(16 * 1024 * 1024, 1);
        auto written = stream.write_all(lots);
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error().kind, IoErrorKind::TimedOut);
        EXPECT_EQ(written.error().message, "Connection timed out");
    }
}

TEST(TcpStream, ConnectFailures) {
    // A port that was just free on loopback refuses.
    UniqueFd probe(::socket(AF_INET, SOCK_STREAM, 0));
    // The address is zeroed, so sin_port is 0 and bind lets the kernel pick a free loopback port;
    // getsockname then reads that port back.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(probe.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::getsockname(probe.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
    // The probe only ever bound and never listened; once it is closed, nothing accepts on that
    // port, so connecting to it is refused.
    probe.reset();
    auto refused = connect_tcp("127.0.0.1", ntohs(addr.sin_port));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, IoErrorKind::ConnectionRefused);
    EXPECT_EQ(refused.error().message, "Connection refused");

    // An empty host is refused with the "could not resolve" text; no connection is attempted.
    auto unresolved = connect_tcp("", 5900);  // answered without asking a name server
    ASSERT_FALSE(unresolved);
    EXPECT_EQ(unresolved.error().message, "could not resolve to any address");
}

TEST(TcpStream, WritesReachThePeer) {
    auto [client, peer] = socket_pair();
    TcpStream stream(std::move(client));
    std::vector<std::uint8_t> bytes(100000);
    // iota over uint8_t wraps, so the bytes run 0 to 255 again and again.
    std::iota(bytes.begin(), bytes.end(), 0);
    std::vector<std::uint8_t> got(bytes.size());
    // The peer drains the stream on its own thread while write_all runs, so the 100000-byte write
    // is never stalled by a full socket buffer.
    std::thread reader([&] {
        std::size_t done = 0;
        while (done < got.size()) {
            ssize_t n = ::recv(peer.get(), got.data() + done, got.size() - done, 0);
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
    });
    ASSERT_TRUE(stream.write_all(bytes));
    reader.join();
    EXPECT_EQ(got, bytes);
    peer.reset();
    auto broken = stream.write_all(bytes);
    EXPECT_FALSE(broken);  // the peer is gone: an error, not a signal
}

}  // namespace
}  // namespace remote::platform
