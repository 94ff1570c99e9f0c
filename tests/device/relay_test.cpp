// The relay's bounds, with the server in this process and peers on 127.0.0.1.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <future>
#include <thread>

#include "device/relay/relay_server.h"
#include "device/relay_link.h"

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

TEST(Relay, LimitsConnectionsInAllAndPerIdentity) {
    RelayLimits limits;
    limits.max_per_identity = 1;
    limits.max_connections = 3;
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

    auto second = relay.raw();
    auto third = relay.raw();
    auto fourth = connect_relay(relay.address(), 5s, 5s);
    ASSERT_TRUE(fourth);
    EXPECT_EQ(refusal_then_close(**fourth), "relay is full");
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
    const auto target = DeviceIdentity::generate();
    const auto client_id = DeviceIdentity::generate();
    auto control = relay.link();
    ASSERT_TRUE(control->register_target(target));
    auto client = relay.link();
    auto connected =
        std::async(std::launch::async, [&] { return client->connect_to(client_id, target.endpoint_id()); });
    auto incoming = control->next_incoming();
    ASSERT_TRUE(incoming);
    auto session = relay.link();
    ASSERT_TRUE(session->attach(target, incoming->session));
    ASSERT_TRUE(connected.get());

    constexpr std::size_t total = 64 * 1024 * 1024;
    std::atomic<std::size_t> written{0};
    std::thread writer([&] {
        Bytes chunk(1024 * 1024);
        for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<std::uint8_t>(i * 7);
        while (written < total) {
            if (!session->write_all(chunk)) return;
            written += chunk.size();
        }
    });
    std::this_thread::sleep_for(1500ms);
    // The relay stopped reading: far less than everything has left the sender.
    EXPECT_LT(written.load(), total / 2);
    Bytes got(1024 * 1024);
    for (std::size_t received = 0; received < total; received += got.size()) {
        ASSERT_TRUE(client->read_exact(got));
        ASSERT_EQ(got[12345], static_cast<std::uint8_t>(12345 * 7)) << received;
    }
    writer.join();
    EXPECT_EQ(written.load(), total);
}

}  // namespace
}  // namespace remote::device
