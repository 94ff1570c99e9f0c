// The relay's bounds, with the server in this process and peers on 127.0.0.1.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <future>
#include <random>
#include <thread>

#include "device/relay/relay_server.h"
#include "device/relay_link.h"
#include "platform/big_endian.h"

namespace remote::device {
namespace {

using namespace std::chrono_literals;

class Relay {
public:
    explicit Relay(RelayLimits limits = {}) {
        auto server = RelayServer::listen({"127.0.0.1", 0}, limits);
        EXPECT_TRUE(server) << server.error();
        server_ = std::move(*server);
        thread_ = std::thread([this] { server_->run(); });
    }
    ~Relay() {
        server_->stop();
        thread_.join();
    }
    HostPort address() const { return {"127.0.0.1", server_->port()}; }
    std::unique_ptr<RelayLink> link() {
        auto link = RelayLink::open(address(), 10s);
        EXPECT_TRUE(link) << link.error().message;
        return link ? std::move(*link) : nullptr;
    }
    // A bare socket that has read the challenge.
    std::unique_ptr<TcpStream> raw(Challenge* challenge = nullptr) {
        auto connected = connect_relay(address(), 5s, 10s);
        EXPECT_TRUE(connected);
        auto stream = std::move(*connected);
        std::array<std::uint8_t, relay_header_size + challenge_size> frame{};
        EXPECT_TRUE(stream->read_exact(frame));
        if (challenge != nullptr) std::copy(frame.begin() + relay_header_size, frame.end(), challenge->begin());
        return stream;
    }

    // A bare socket from `source` (any 127.x.y.z works on loopback), before the challenge.
    std::unique_ptr<TcpStream> raw_from(const char* source) {
        platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        const timeval limit{10, 0};
        ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        sockaddr_in from{};
        from.sin_family = AF_INET;
        ::inet_pton(AF_INET, source, &from.sin_addr);
        EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&from), sizeof from), 0) << source;
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(server_->port());
        ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
        EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
        return std::make_unique<TcpStream>(std::move(fd));
    }
    // A registered target, a client and the target's session link, paired with each other.
    struct Route {
        std::unique_ptr<RelayLink> control, client, session;
    };
    Route pair() {
        const auto target = DeviceIdentity::generate();
        const auto client_id = DeviceIdentity::generate();
        Route route{link(), link(), link()};
        EXPECT_TRUE(route.control->register_target(target));
        auto connected =
            std::async(std::launch::async, [&] { return route.client->connect_to(client_id, target.endpoint_id()); });
        auto incoming = route.control->next_incoming();
        EXPECT_TRUE(incoming);
        EXPECT_TRUE(incoming && route.session->attach(target, incoming->session));
        EXPECT_TRUE(connected.get());
        return route;
    }

private:
    std::unique_ptr<RelayServer> server_;
    std::thread thread_;
};

// Reads until the relay hangs up; the refusal text if it sent one first.
std::string refusal_then_close(TcpStream& stream) {
    std::string refusal;
    for (;;) {
        std::array<std::uint8_t, relay_header_size> header{};
        if (!stream.read_exact(header)) return refusal.empty() ? "closed" : refusal;
        const std::uint32_t length = platform::load_be<std::uint32_t>(header.data() + 1);
        Bytes payload(length > 4096 ? 0 : length);
        if (!stream.read_exact(payload)) return "closed";
        if (header[0] == static_cast<std::uint8_t>(RelayFrame::Refused)) refusal = parse_refusal(payload);
    }
}

TEST(Relay, RefusesWhatBreaksItsFramesOrSignatures) {
    Relay relay;
    const auto self = DeviceIdentity::generate();
    Challenge wrong{};
    struct Case {
        const char* name;
        Bytes bytes;
        std::string expected;
    };
    const Case cases[] = {
        {"huge data frame", Bytes{9, 0xff, 0xff, 0xff, 0xff}, "closed"},
        {"unknown type", Bytes{42, 0, 0, 0, 0}, "closed"},
        {"data before identifying", relay_frame(RelayFrame::Data, Bytes{1}), "identify first"},
        {"signed for another challenge", relay_frame(RelayFrame::Register, register_payload(self, wrong)),
         "register request is not signed by its endpoint"},
        {"attach to no session", relay_frame(RelayFrame::Attach, attach_payload(self, wrong, 7)),
         "attach request is not signed by its endpoint"},
    };
    for (const auto& c : cases) {
        auto stream = relay.raw();
        ASSERT_TRUE(stream->write_all(c.bytes)) << c.name;
        EXPECT_EQ(refusal_then_close(*stream), c.expected) << c.name;
    }
}

TEST(Relay, SilentPeersAreDroppedAndAnsweringPeersKept) {
    RelayLimits limits;
    limits.handshake_timeout = 500ms;
    limits.idle_timeout = 900ms;
    Relay relay(limits);
    // Never identifies.
    auto silent = relay.raw();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(refusal_then_close(*silent), "closed");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

    // A registered target that reads answers the relay's pings and stays.
    const auto target = DeviceIdentity::generate();
    auto kept = relay.link();
    ASSERT_TRUE(kept->register_target(target));
    auto waiting = std::async(std::launch::async, [&] { return kept->next_incoming(); });
    // A registered connection that never answers is dropped after the idle time.
    Challenge challenge{};
    auto deaf = relay.raw(&challenge);
    const auto other = DeviceIdentity::generate();
    ASSERT_TRUE(deaf->write_all(relay_frame(RelayFrame::Register, register_payload(other, challenge))));
    const auto registered_at = std::chrono::steady_clock::now();
    EXPECT_EQ(refusal_then_close(*deaf), "closed");
    const auto lasted = std::chrono::steady_clock::now() - registered_at;
    EXPECT_GT(lasted, 800ms);
    EXPECT_LT(lasted, 5s);
    std::this_thread::sleep_for(1000ms);
    const auto client = DeviceIdentity::generate();
    auto asking = relay.link();
    auto reached = std::async(std::launch::async, [&] { return asking->connect_to(client, target.endpoint_id()); });
    auto incoming = waiting.get();
    ASSERT_TRUE(incoming) << incoming.error().message;
    EXPECT_EQ(incoming->client, client.endpoint_id());
    asking->shutdown();
    reached.wait();
}

// The next frame's type, or 0 once the relay has hung up.
std::uint8_t next_frame_type(TcpStream& stream) {
    std::array<std::uint8_t, relay_header_size> header{};
    if (!stream.read_exact(header)) return 0;
    const auto length = platform::load_be<std::uint32_t>(header.data() + 1);
    Bytes payload(length > 4096 ? 0 : length);
    if (!stream.read_exact(payload)) return 0;
    return header[0];
}

TEST(Relay, LimitsConnectionsPerIdentityAndPerAddress) {
    RelayLimits limits;
    limits.max_per_identity = 1;
    limits.max_per_address = 3;
    Relay relay(limits);
    const auto target = DeviceIdentity::generate();
    auto registered = relay.link();
    ASSERT_TRUE(registered->register_target(target));
    // The same identity again, as a client.
    auto again = relay.link();
    auto refused = again->connect_to(target, target.endpoint_id());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "too many connections for this endpoint");
    again.reset();
    std::this_thread::sleep_for(300ms);

    // 127.0.0.1 holds the registration and two silent sockets; a fourth is refused at the
    // door while another address is still served.
    auto second = relay.raw();
    auto third = relay.raw();
    auto fourth = relay.raw_from("127.0.0.1");
    EXPECT_EQ(refusal_then_close(*fourth), "too many connections from this address");
    auto elsewhere = relay.raw_from("127.0.0.2");
    EXPECT_EQ(next_frame_type(*elsewhere), static_cast<std::uint8_t>(RelayFrame::Challenge));
}

TEST(Relay, FullRelayEvictsTheLongestIdleUnpairedConnection) {
    RelayLimits limits;
    limits.max_connections = 5;
    Relay relay(limits);
    auto route = relay.pair();  // three connections: the registration and a paired route
    auto first = relay.raw_from("127.0.0.2");
    std::this_thread::sleep_for(50ms);
    auto second = relay.raw_from("127.0.0.3");
    ASSERT_EQ(next_frame_type(*first), static_cast<std::uint8_t>(RelayFrame::Challenge));
    ASSERT_EQ(next_frame_type(*second), static_cast<std::uint8_t>(RelayFrame::Challenge));
    // Full: each newcomer is let in and the longest silent greeting goes first, then the
    // registration that had its session long ago; the paired route stays.
    struct Case {
        const char* name;
        std::function<std::string()> evicted;
    };
    const Case cases[] = {
        {"the older greeting", [&] { return refusal_then_close(*first); }},
        {"the newer greeting", [&] { return refusal_then_close(*second); }},
    };
    std::vector<std::unique_ptr<TcpStream>> newcomers;
    for (const auto& c : cases) {
        newcomers.push_back(relay.raw_from("127.0.0.4"));
        EXPECT_EQ(next_frame_type(*newcomers.back()), static_cast<std::uint8_t>(RelayFrame::Challenge)) << c.name;
        EXPECT_EQ(c.evicted(), "relay is full") << c.name;
    }
    // Newcomers are greetings too, first in line; once none is left, the registration that
    // had its session longest ago goes, never the paired route.
    const auto register_on = [&](TcpStream& stream, const Challenge& challenge) {
        ASSERT_TRUE(stream.write_all(
            relay_frame(RelayFrame::Register, register_payload(DeviceIdentity::generate(), challenge))));
        EXPECT_EQ(next_frame_type(stream), static_cast<std::uint8_t>(RelayFrame::Registered));
    };
    Challenge challenge{};
    auto identified = relay.raw(&challenge);
    EXPECT_EQ(refusal_then_close(*newcomers[0]), "relay is full");
    register_on(*identified, challenge);
    auto also_identified = relay.raw(&challenge);
    EXPECT_EQ(refusal_then_close(*newcomers[1]), "relay is full");
    register_on(*also_identified, challenge);
    auto latest = relay.raw_from("127.0.0.6");
    EXPECT_EQ(next_frame_type(*latest), static_cast<std::uint8_t>(RelayFrame::Challenge));
    auto lost = route.control->next_incoming();
    ASSERT_FALSE(lost);
    EXPECT_EQ(lost.error().message, "relay is full");

    ASSERT_TRUE(route.client->write_all(Bytes{1, 2, 3}));
    Bytes got(3);
    ASSERT_TRUE(route.session->read_exact(got));
    EXPECT_EQ(got, (Bytes{1, 2, 3}));
}

TEST(Relay, IdleRegistrationsAndStalledReadersAreDropped) {
    RelayLimits limits;
    limits.unpaired_timeout = 600ms;
    limits.stalled_timeout = 600ms;
    limits.max_pending_bytes = 64 * 1024;
    Relay relay(limits);
    // A registration that answers pings but never gets a session.
    auto squatter = relay.link();
    ASSERT_TRUE(squatter->register_target(DeviceIdentity::generate()));
    const auto start = std::chrono::steady_clock::now();
    auto incoming = squatter->next_incoming();
    ASSERT_FALSE(incoming);
    EXPECT_EQ(incoming.error().message, "registration expired: register again");
    EXPECT_GT(std::chrono::steady_clock::now() - start, 500ms);

    // A client that never reads what its target sends: the relay lets it go, and then the
    // target it held back.
    auto route = relay.pair();
    const Bytes chunk(64 * 1024, 7);
    Result<void> written;
    const auto writing = std::chrono::steady_clock::now();
    while ((written = route.session->write_all(chunk))) {}
    EXPECT_LT(std::chrono::steady_clock::now() - writing, 10s);
}

TEST(Relay, OnlyTheNamedTargetCanTakeAnAnnouncedSession) {
    Relay relay;
    const auto target = DeviceIdentity::generate();
    const auto client_id = DeviceIdentity::generate();
    auto control = relay.link();
    ASSERT_TRUE(control->register_target(target));
    auto client = relay.link();
    auto connected =
        std::async(std::launch::async, [&] { return client->connect_to(client_id, target.endpoint_id()); });
    auto incoming = control->next_incoming();
    ASSERT_TRUE(incoming);
    EXPECT_EQ(incoming->client, client_id.endpoint_id());
    // Another device that learned the session number cannot take it.
    auto intruder = relay.link();
    auto taken = intruder->attach(DeviceIdentity::generate(), incoming->session);
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error().message, "no such session");
    auto session = relay.link();
    ASSERT_TRUE(session->attach(target, incoming->session));
    ASSERT_TRUE(connected.get());
    // The session is used up: attaching again finds nothing.
    auto again = relay.link();
    EXPECT_FALSE(again->attach(target, incoming->session));
    // Bytes cross in both directions.
    ASSERT_TRUE(client->write_all(Bytes{1, 2, 3}));
    Bytes got(3);
    ASSERT_TRUE(session->read_exact(got));
    EXPECT_EQ(got, (Bytes{1, 2, 3}));
    ASSERT_TRUE(session->write_all(Bytes{4}));
    Bytes back(1);
    ASSERT_TRUE(client->read_exact(back));
    EXPECT_EQ(back, Bytes{4});
    // The target leaving is told to the client as such.
    session.reset();
    auto gone = client->read_exact(back);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().kind, FailureKind::PeerGone);
}

TEST(Relay, SlowReaderHoldsBackTheSenderAndLosesNothing) {
    RelayLimits limits;
    limits.max_pending_bytes = 256 * 1024;
    Relay relay(limits);
    auto route = relay.pair();

    constexpr std::size_t total = 64 * 1024 * 1024;
    std::atomic<std::size_t> written{0};
    std::thread writer([&] {
        Bytes chunk(1024 * 1024);
        for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<std::uint8_t>(i * 7);
        while (written < total) {
            if (!route.session->write_all(chunk)) return;
            written += chunk.size();
        }
    });
    std::this_thread::sleep_for(1500ms);
    // The relay stopped reading: far less than everything has left the sender.
    EXPECT_LT(written.load(), total / 2);
    Bytes got(1024 * 1024);
    for (std::size_t received = 0; received < total; received += got.size()) {
        ASSERT_TRUE(route.client->read_exact(got));
        ASSERT_EQ(got[12345], static_cast<std::uint8_t>(12345 * 7)) << received;
    }
    writer.join();
    EXPECT_EQ(written.load(), total);
}

// Frames of 1 KiB to 30 KiB, several to a read of the relay, towards a reader that pauses:
// the relay holds the sender back and resumes it, and every byte arrives once and in order,
// the last ones too when the sender hangs up at once.
TEST(Relay, PausedReaderGetsEveryFrameOnceAndInOrder) {
    RelayLimits limits;
    limits.max_pending_bytes = 64 * 1024;
    Relay relay(limits);
    constexpr std::size_t total = 24 * 1024 * 1024;
    Bytes stream(total);
    std::mt19937 bytes(23);
    for (auto& b : stream) b = static_cast<std::uint8_t>(bytes());
    for (const bool towards_client : {true, false}) {
        auto route = relay.pair();
        auto& sender = towards_client ? route.session : route.client;
        auto& reader = towards_client ? route.client : route.session;
        std::thread writer([&] {
            std::mt19937 sizes(5);
            std::uniform_int_distribution<std::size_t> size(1024, 30 * 1024);
            for (std::size_t at = 0; at < total;) {
                const std::size_t n = std::min(size(sizes), total - at);
                if (!sender->write_all(std::span(stream).subspan(at, n))) return;
                at += n;
            }
            sender.reset();
        });
        std::this_thread::sleep_for(1500ms);
        Bytes got(1024 * 1024);
        bool intact = true;
        for (std::size_t at = 0; intact && at < total; at += got.size()) {
            auto read = reader->read_exact(got);
            intact = read && std::memcmp(got.data(), stream.data() + at, got.size()) == 0;
            EXPECT_TRUE(intact) << (read ? "bytes differ" : read.error().message) << " in the MiB at " << at
                                << (towards_client ? " towards the client" : " towards the target");
        }
        if (intact) {
            std::array<std::uint8_t, 1> more{};
            auto after = reader->read_exact(more);
            ASSERT_FALSE(after);
            EXPECT_EQ(after.error().kind, FailureKind::PeerGone);
        }
        // Hanging up the reader frees a writer the relay still holds back.
        reader.reset();
        writer.join();
    }
}

}  // namespace
}  // namespace remote::device
