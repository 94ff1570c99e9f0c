// Relay, share and client as real peers on 127.0.0.1.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <thread>

#include "device/channel.h"
#include "device/decoder_thread.h"
#include "device/relay_link.h"
#include "device/share/test_pattern.h"
#include "peer_support.h"

namespace remote::device {
namespace {

using namespace test_peer;
using remote::test::TempDir;

// The share runs with --auto-accept, so no one is asked. The client's event stream must yield
// RouteOpened, then WaitingForConsent, then SurfaceShared. On a failure the matching peer's log is
// printed, so it shows which process stalled.
TEST(DevicePeer, SharedPatternArrivesDecodedAndInputReachesTheShare) {
    TempDir dir;
    RelayProcess relay(dir);
    ShareProcess share(dir, relay.env(), {"--auto-accept"});
    Client client;
    client.connect(relay.address(), share.id);

    ASSERT_TRUE(client.events.next_of<RouteOpened>()) << relay.process.output();
    ASSERT_TRUE(client.events.next_of<WaitingForConsent>()) << share.process.output();
    auto surface = client.events.next_of<SurfaceShared>();
    ASSERT_TRUE(surface) << share.process.output();
    // The announced surface must be the pattern's 640 by 360, the same size the decoded picture is
    // checked against below.
    EXPECT_EQ(*surface, (SurfaceShared{640, 360}));
    // The share logs each request with the client's endpoint id, which ties the request it saw to
    // this client.
    EXPECT_TRUE(share.process.wait_for("request from " + client.identity.endpoint_id().to_string()));

    Decoding decoding;
    // The predicate accepts any picture, so this takes the first one decoded.
    auto first = decoding.picture_where(client.events, [](const Picture&) { return true; });
    ASSERT_TRUE(first);
    ASSERT_EQ(first->width, 640u);
    // The bars are sampled at x = 80 + 160 * i, that is 80, 240, 400 and 560. Each is the middle
    // of one 160-pixel quarter of the 640 width, at y = 45, half of the 90-pixel top quarter of
    // 360.
    ASSERT_EQ(first->height, 360u);
    // The bars sit across the top quarter: red, green, blue, white.
    for (std::uint32_t i = 0; i < 4; ++i)
        EXPECT_TRUE(near(pixel(*first, 80 + 160 * i, 45), pattern_bars[i])) << "bar " << i;
    // y = 250 lies well below the bars' 90 rows, so this point should show the plain background.
    EXPECT_TRUE(near(pixel(*first, 320, 250), pattern_background));

    // The move comes first so the button press is drawn at 320,250, the point checked in the
    // picture predicate.
    ASSERT_TRUE(client.connection->send_input(PointerMove{320, 250}));
    ASSERT_TRUE(client.connection->send_input(PressMarker{1}));
    ASSERT_TRUE(client.connection->send_input(ButtonInput{button_left, true}));
    ASSERT_TRUE(client.connection->send_input(KeyInput{16, true}));
    // The pattern draws what it applied: the pressed pointer where it was moved, and key 16's
    // cell in the bottom row (cells of 5 pixels at 640 wide).
    EXPECT_TRUE(decoding.picture_where(client.events, [](const Picture& p) {
        // Key 16's cell spans x 80 to 84 (16 * 5), so x = 82 sits inside it, and y = 355 lies in
        // the bottom rows of 360. Pictures decoded before the input took effect fail this
        // predicate, so the wait goes on to a later one.
        return near(pixel(p, 320, 250), pattern_pointer_pressed) && near(pixel(p, 16 * 5 + 2, 355), pattern_key);
    }));
    // The key is released here, so only the left button is still held when the connection drops.
    // That makes the log's count of held inputs released exactly 1.
    ASSERT_TRUE(client.connection->send_input(KeyInput{16, false}));

    // Dropping the connection closes the session at the target, which lets go of the
    // button still held. Its log counts the input and names no key.
    client.connection.reset();
    // The session must be closed before its summary line is written, so this waits for the close
    // first.
    EXPECT_TRUE(share.process.wait_for("closed the session")) << share.process.output();
    // Expected counts: one move, one button, two keys (press and release of 16), one press marker.
    EXPECT_TRUE(
        share.process.wait_for("1 pointer moves, 1 buttons, 2 keys, 1 press markers, 0 not applied; "
                               "1 keys or buttons still held were released"))
        << share.process.output();
    // The share's log may count keys but must not name which key was pressed.
    EXPECT_EQ(share.process.output().find("key 16"), std::string::npos) << share.process.output();
}

// One relay and one client serve all cases. Each case starts a fresh share under its own name, and
// the client connects to it anew.
TEST(DevicePeer, ConsentDecidesWhoMayControl) {
    TempDir dir;
    RelayProcess relay(dir);
    Client client;
    const auto stranger = DeviceIdentity::generate();
    struct Case {
        const char* name;
        std::vector<std::string> options;
        bool granted;
    };
    // Allowing a different device's id must not let this client in, so --allow is matched against
    // the exact requesting endpoint.
    const Case cases[] = {
        // Without a terminal to ask, nobody consents.
        {"nobody to ask", {}, false},
        {"another device allowed", {"--allow", stranger.endpoint_id().to_string()}, false},
        {"this client allowed", {"--allow", client.identity.endpoint_id().to_string()}, true},
    };
    int n = 0;
    for (const auto& c : cases) {
        // The share lives only for this iteration, so each case's process ends before the next one
        // starts.
        ShareProcess share(dir, relay.env(), c.options, "share" + std::to_string(n++));
        client.connect(relay.address(), share.id);
        ASSERT_TRUE(client.events.next_of<WaitingForConsent>()) << c.name;
        if (c.granted) {
            EXPECT_TRUE(client.events.next_of<SurfaceShared>()) << c.name << share.process.output();
        } else {
            // Both denied cases end with the same text, whether nobody could be asked or only
            // another device is allowed.
            EXPECT_EQ(client.end_text(), "Target declined workspace control") << c.name;
        }
        EXPECT_TRUE(share.process.wait_for(std::string("consent for ") + client.identity.endpoint_id().to_string() +
                                           (c.granted ? ": granted" : ": denied")))
            << c.name;
        // Dropping the connection frees the client for the next case's connect.
        client.connection.reset();
    }
}

// The share gets a terminal here, so it asks a person instead of deciding alone. The test checks
// three things: a timed-out prompt is declined, an immediate retry is refused without a new
// prompt, and a typed answer grants control.
TEST(DevicePeer, PersonAtTheTerminalIsAskedOnceInAWhileAndInTime) {
    TempDir dir;
    RelayProcess relay(dir);
    test::make_dir(dir / "state", 0700);
    int answer[2];
    // The pipe's read end becomes the child's standard input.
    ASSERT_EQ(::pipe2(answer, O_CLOEXEC), 0);
    // `script` gives the share a terminal; what is written to the pipe is typed into it.
    const std::string command =
        std::string(REMOTE_SHARE_BINARY) + " --consent-timeout 2 --identity " + (dir / "state" / "id").string();
    // script runs the share command under a terminal and throws its own typescript away into
    // /dev/null.
    Process share({"/usr/bin/script", "-qfec", command, "/dev/null"}, dir / "share.log", {relay.env()}, answer[0]);
    ::close(answer[0]);
    platform::UniqueFd typing(answer[1]);
    // wait_for returns the first capture group, so id_text holds just the 64 hex digits of the
    // share's endpoint id.
    const auto id_text = share.wait_for("endpoint id ([0-9a-f]{64})");
    ASSERT_TRUE(id_text) << share.output();
    ASSERT_TRUE(share.wait_for("waiting for requests")) << share.output();
    const auto target = *doc::EndpointId::parse(*id_text);
    // The prompt is used as a regex, hence the escaped question mark and brackets.
    const auto prompt_for = [](const Client& c) {
        return "allow device " + c.identity.endpoint_id().to_string() + " to control this workspace\\? \\[y/N\\]";
    };

    // Nobody answers: declined when the time is up; asking again at once gets no new prompt.
    Client ignored;
    ignored.connect(relay.address(), target);
    ASSERT_TRUE(ignored.events.next_of<WaitingForConsent>());
    EXPECT_TRUE(share.wait_for(prompt_for(ignored))) << share.output();
    // The time is taken once the prompt is seen, so the following check measures the consent wait
    // itself and not process start-up.
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(ignored.end_text(), "Target declined workspace control");
    EXPECT_GT(std::chrono::steady_clock::now() - asked, 1500ms);
    EXPECT_TRUE(share.wait_for("denied \\(no answer in time\\)")) << share.output();
    // This reconnect comes straight after the timeout and has no WaitingForConsent step. The share
    // refuses it without prompting.
    ignored.connect(relay.address(), target);
    EXPECT_EQ(ignored.end_text(), "Target declined workspace control");
    EXPECT_TRUE(share.wait_for("denied \\(asked too recently\\)")) << share.output();

    // Another device is asked with its own id, and the answer counts.
    Client client;
    client.connect(relay.address(), target);
    ASSERT_TRUE(client.events.next_of<WaitingForConsent>());
    EXPECT_TRUE(share.wait_for(prompt_for(client))) << share.output();
    ASSERT_EQ(::write(typing.get(), "y\n", 2), 2);
    EXPECT_TRUE(client.events.next_of<SurfaceShared>()) << share.output();
    EXPECT_TRUE(share.wait_for("granted \\(terminal\\)")) << share.output();
    const std::string log = share.output();
    // find and rfind agree only when the text occurs once, so the ignored device was prompted a
    // single time. The 40-character prefix covers "allow device " and part of the hex id, so it
    // holds no regex escapes.
    EXPECT_EQ(log.find(prompt_for(ignored).substr(0, 40)), log.rfind(prompt_for(ignored).substr(0, 40))) << log;
    client.connection.reset();
    share.signal(SIGTERM);
}

// A freshly generated id was never registered, while the running share is registered under its own
// key.
TEST(DevicePeer, OnlyTheExactRegisteredTargetIsReached) {
    TempDir dir;
    RelayProcess relay(dir);
    ShareProcess share(dir, relay.env(), {"--auto-accept"});
    // A target registered under another key is not the one asked for.
    Client client;
    client.connect(relay.address(), DeviceIdentity::generate().endpoint_id());
    EXPECT_EQ(client.end_text(), "Relay: Target is not online");
    // The refusal comes from the relay alone. The share never logs a request.
    EXPECT_EQ(share.process.output().find("request from"), std::string::npos);
}

// Each case gets its own directory, relay and share. SIGTERM lets the share say it revoked
// control, SIGKILL leaves the relay to report the target gone, and a killed relay drops the
// client's link itself.
TEST(DevicePeer, EndReasonsOfTheTargetAndTheRelay) {
    struct Case {
        const char* name;
        std::function<void(RelayProcess&, ShareProcess&)> act;
        std::string expected;
    };
    const Case cases[] = {
        {"share stops sharing", [](RelayProcess&, ShareProcess& s) { s.process.signal(SIGTERM); },
         "Target revoked workspace control"},
        {"share killed", [](RelayProcess&, ShareProcess& s) { s.process.signal(SIGKILL); },
         "Relay: Target disconnected"},
        {"relay killed", [](RelayProcess& r, ShareProcess&) { r.process.signal(SIGKILL); },
         "Encrypted relay disconnected"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        RelayProcess relay(dir);
        // What the relay route tells; a direct path is lost its own way (nat_test.cpp).
        ShareProcess share(dir, relay.env(), {"--auto-accept", "--no-direct"});
        Client client;
        client.connect(relay.address(), share.id);
        ASSERT_TRUE(client.events.next_of<SurfaceShared>()) << c.name;
        // The action runs only after SurfaceShared, so every case ends an established session.
        c.act(relay, share);
        EXPECT_EQ(client.end_text(), c.expected) << c.name;
    }
}

TEST(DevicePeer, ClientClosingGetsWorkspaceClosed) {
    // The close is acknowledged before the target hangs up: a client that keeps listening
    // after asking to close hears the fourth reason.
    TempDir dir;
    RelayProcess relay(dir);
    // This bare client stays on the relay route: it answers no direct path offer.
    ShareProcess share(dir, relay.env(), {"--auto-accept", "--no-direct"});
    // The client is built by hand from RelayLink and client_handshake instead of Client, so the
    // test reads the raw target messages itself.
    auto link = RelayLink::open(relay.address());
    ASSERT_TRUE(link);
    const auto self = DeviceIdentity::generate();
    ASSERT_TRUE((*link)->connect_to(self, share.id));
    auto channel = client_handshake(**link, self, share.id);
    ASSERT_TRUE(channel);
    // The close request is sent as a batch holding a single CloseControl.
    ASSERT_TRUE((*channel)->send(encode_batch(std::array{ClientMessage{CloseControl{}}})));
    // Target messages sent before the close is answered, such as the surface or pictures, are
    // skipped until an Ended arrives.
    for (;;) {
        auto message = (*channel)->receive();
        ASSERT_TRUE(message) << message.error().message;
        auto decoded = decode_target_message(*message);
        ASSERT_TRUE(decoded);
        if (auto* end = std::get_if<Ended>(&*decoded)) {
            EXPECT_EQ(end->text(), "Workspace control closed");
            break;
        }
    }
}

TEST(DevicePeer, RoutesThatNeverStartTheHandshakeDoNotKeepTheAllowedClientOut) {
    TempDir dir;
    RelayProcess relay(dir);
    Client client;
    // Only this client's id is allowed, so its control depends on the share still accepting a
    // handshake after the squatters.
    ShareProcess share(dir, relay.env(), {"--allow", client.identity.endpoint_id().to_string()});
    // Four routes the share attaches to, on which nothing is ever said: every slot taken.
    std::vector<std::unique_ptr<RelayLink>> squatters;
    // The clock starts before the squatters, so the bound below covers their whole life.
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 4; ++i) {
        auto link = RelayLink::open(relay.address());
        ASSERT_TRUE(link);
        // Each squatter pairs with the share under a random identity and then never sends a byte.
        ASSERT_TRUE((*link)->connect_to(DeviceIdentity::generate(), share.id));
        squatters.push_back(std::move(*link));
    }
    client.connect(relay.address(), share.id);
    EXPECT_TRUE(client.events.next_of<SurfaceShared>()) << client.end_text() << share.process.output();
    // Each squatter loses its route within a few seconds.
    for (auto& squatter : squatters) {
        std::array<std::uint8_t, 1> byte{};
        // read_exact fails once the share or relay drops that route, and a route is dropped only
        // because its handshake never started.
        EXPECT_FALSE(squatter->read_exact(byte));
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
    // The share logs each route it gave up on this way.
    EXPECT_TRUE(share.process.wait_for("handshake failed")) << share.process.output();
}

TEST(DevicePeer, ShareRegistersAgainWhenTheRelayComesBack) {
    TempDir dir;
    // The relay is held by pointer so it can be destroyed and a new one built in its place.
    auto relay = std::make_unique<RelayProcess>(dir);
    // The port is saved so the new relay listens where the share's environment still points.
    const std::uint16_t port = relay->port;
    ShareProcess share(dir, relay->env(), {"--auto-accept"});
    relay->process.signal(SIGKILL);
    relay->process.wait();
    EXPECT_TRUE(share.process.wait_for("lost the relay")) << share.process.output();
    relay = std::make_unique<RelayProcess>(dir, std::vector<std::string>{}, port);
    // [\s\S]* spans newlines, so this waits for a second registration after the first. The
    // 30-second limit gives the share time to retry.
    EXPECT_TRUE(share.process.wait_for("waiting for requests[\\s\\S]*waiting for requests", 30s))
        << share.process.output();
    Client client;
    client.connect(relay->address(), share.id);
    EXPECT_TRUE(client.events.next_of<SurfaceShared>()) << share.process.output();
}

// Forwards one connection to the relay and flips one byte the relay sends, once the
// stream has passed `flip_at` bytes.
class TamperingProxy {
public:
    // Binding port 0 lets the kernel pick a free loopback port, which getsockname then reads back.
    // The thread starts last, once `port` is set.
    TamperingProxy(std::uint16_t relay_port, std::size_t flip_at) {
        listener_ = platform::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(listener_.get(), 1), 0);
        socklen_t length = sizeof address;
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
        thread_ = std::thread([this, relay_port, flip_at] { run(relay_port, flip_at); });
    }
    // run polls with 100 ms timeouts, so it notices stop_ within about that long before the join
    // returns.
    ~TamperingProxy() {
        stop_ = true;
        thread_.join();
    }
    std::uint16_t port = 0;
    // Set by the proxy thread and read by the test, hence atomic.
    std::atomic<bool> flipped{false};

private:
    void run(std::uint16_t relay_port, std::size_t flip_at) {
        pollfd accept_wait{listener_.get(), POLLIN, 0};
        // Waits for the single client while still checking stop_. A proxy nobody connects to can
        // therefore be destroyed.
        while (!stop_ && ::poll(&accept_wait, 1, 100) == 0) {}
        if (stop_) return;
        platform::UniqueFd client(::accept(listener_.get(), nullptr, nullptr));
        // One relay connection per client, with a five-second deadline.
        auto connected = platform::connect_tcp("127.0.0.1", relay_port, platform::TcpStream::Clock::now() + 5s);
        if (!connected) return;
        platform::UniqueFd relay = std::move(*connected);
        ::fcntl(relay.get(), F_SETFL, ::fcntl(relay.get(), F_GETFL) & ~O_NONBLOCK);  // whole sends below
        // Counts only relay-to-client bytes, the direction in which the byte is flipped.
        std::size_t from_relay = 0;
        std::uint8_t buffer[65536];
        while (!stop_) {
            pollfd fds[2] = {{client.get(), POLLIN, 0}, {relay.get(), POLLIN, 0}};
            if (::poll(fds, 2, 100) <= 0) continue;
            for (int i = 0; i < 2; ++i) {
                if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                const int from = fds[i].fd;
                // Index 0 is the client, forwarded to the relay; index 1 is the relay, forwarded
                // to the client.
                const int to = i == 0 ? relay.get() : client.get();
                const ssize_t got = ::recv(from, buffer, sizeof buffer, 0);
                // Either side closing or failing ends the proxy, and both sockets close with their
                // UniqueFds.
                if (got <= 0) return;
                if (i == 1) {
                    // Example: flip_at 3000, 2900 bytes already passed and 200 received gives 3100
                    // > 3000, so buffer index 100 is the stream's byte 3000.
                    if (!flipped && from_relay + got > flip_at) {
                        // A single bit of that one byte is flipped, and never again for the rest
                        // of the stream.
                        buffer[flip_at - from_relay] ^= 0x04;
                        flipped = true;
                    }
                    from_relay += static_cast<std::size_t>(got);
                }
                // A short or failed send ends the proxy instead of retrying the rest.
                if (::send(to, buffer, static_cast<std::size_t>(got), MSG_NOSIGNAL) != got) return;
            }
        }
    }
    platform::UniqueFd listener_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
};

// The proxy sits between client and relay, so the client's relay stream is altered. The session
// must end on the broken channel, not go on with changed bytes.
TEST(DevicePeer, TamperedByteOnTheRelayPathEndsTheSession) {
    TempDir dir;
    RelayProcess relay(dir);
    // The picture stream stays on the relay route, where the bytes are changed.
    ShareProcess share(dir, relay.env(), {"--auto-accept", "--no-direct"});
    // Far enough in to be inside the picture stream, well past the handshake.
    TamperingProxy proxy(relay.port, 3000);
    Client client;
    client.connect({"127.0.0.1", proxy.port}, share.id);
    // 20 seconds, longer than the usual wait, leaves time for the tamper to be detected and the
    // session to fail.
    const std::string end = client.end_text(20s);
    EXPECT_TRUE(proxy.flipped);
    EXPECT_TRUE(end.starts_with("Device channel failed")) << end;
    // The share must also let the client go.
    EXPECT_TRUE(share.process.wait_for("left")) << share.process.output();
}

// A relay of its own making on 127.0.0.1: sends a challenge, reads the client's connect
// request, then sends `script` (relay frames) and holds the connection until the client leaves.
class HostileRelay {
public:
    // Same loopback listener setup as TamperingProxy, and the script is moved into the thread.
    explicit HostileRelay(Bytes script) {
        listener_ = platform::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(listener_.get(), 1), 0);
        socklen_t length = sizeof address;
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
        thread_ = std::thread([this, script = std::move(script)] { run(script); });
    }
    ~HostileRelay() {
        stop_ = true;
        thread_.join();
    }
    std::uint16_t port = 0;

private:
    void run(const Bytes& script) {
        pollfd accept_wait{listener_.get(), POLLIN, 0};
        while (!stop_ && ::poll(&accept_wait, 1, 100) == 0) {}
        if (stop_) return;
        TcpStream peer{platform::UniqueFd(::accept(listener_.get(), nullptr, nullptr))};
        // The challenge is challenge_size bytes, each set to 7.
        if (!peer.write_all(relay_frame(RelayFrame::Challenge, Bytes(challenge_size, 7)))) return;
        std::array<std::uint8_t, relay_header_size> header{};
        if (!peer.read_exact(header)) return;
        // The header is a type byte followed by a 32-bit big-endian payload length at offset 1.
        Bytes request(platform::load_be<std::uint32_t>(header.data() + 1));
        // Anything but a Connect request ends the relay before the script is sent.
        if (!peer.read_exact(request) || header[0] != static_cast<std::uint8_t>(RelayFrame::Connect)) return;
        if (!peer.write_all(script)) return;
        (void)peer.set_read_timeout(100ms);
        // After the script it only drains the client one byte at a time. A read timeout counts as
        // would-block and keeps it looping, so the connection stays open until the client leaves
        // or stop_ is set.
        std::array<std::uint8_t, 256> sink{};
        while (!stop_) {
            auto read = peer.read_exact(std::span(sink).first(1));
            if (!read && read.error().kind != FailureKind::WouldBlock) return;
        }
    }
    platform::UniqueFd listener_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
};

TEST(DevicePeer, WhatARelaySaysOnItsOwnIsToldAsTheRelays) {
    const auto text = [](std::string_view t) { return Bytes(t.begin(), t.end()); };
    const auto then = [](Bytes a, const Bytes& b) {
        put_bytes(a, b);
        return a;
    };
    // A target's own end sent by the relay in the clear, where the target's answer belongs.
    Bytes forged(4, 0);
    // The first four bytes carry the encoded message's length, written into the last of them. The
    // buffer is then padded with zeros to the fixed size of a target's answer.
    put_bytes(forged, encode(TargetMessage{Ended{EndReason::TargetRevoked}}));
    forged[3] = static_cast<std::uint8_t>(forged.size() - 4);
    forged.resize(target_answer_size, 0);
    // Cases that need a paired route send this Paired frame before their own.
    const Bytes paired = relay_frame(RelayFrame::Paired);
    struct Case {
        const char* name;
        Bytes script;
        std::string expected;
    };
    const Case cases[] = {
        {"refused with a target's words", relay_frame(RelayFrame::Refused, text("Target revoked workspace control")),
         "Relay: Target revoked workspace control"},
        {"refused after pairing",
         then(paired, relay_frame(RelayFrame::Refused, text("too many connections for this endpoint"))),
         "Relay: too many connections for this endpoint"},
        {"refused with nothing to say", relay_frame(RelayFrame::Refused), "Relay: refused by the relay"},
        {"the other side gone", then(paired, relay_frame(RelayFrame::PeerGone)), "Relay: Target disconnected"},
    };
    // Each case builds a new relay. The target id is random because this relay ignores it, and
    // every expected end is marked as coming from the relay.
    for (const auto& c : cases) {
        HostileRelay relay(c.script);
        Client client;
        client.connect({"127.0.0.1", relay.port}, DeviceIdentity::generate().endpoint_id());
        EXPECT_EQ(client.end_text(), c.expected) << c.name;
    }
    // A target's end forged in the clear is no channel message at all.
    HostileRelay relay(then(paired, relay_frame(RelayFrame::Data, forged)));
    Client client;
    client.connect({"127.0.0.1", relay.port}, DeviceIdentity::generate().endpoint_id());
    const std::string end = client.end_text();
    EXPECT_TRUE(end.starts_with("Device channel failed")) << end;
    EXPECT_EQ(end.find("Target revoked"), std::string::npos) << end;
}

// The test itself is the target. It registers on a control link, attaches a second link to the
// announced session and runs target_handshake, so it can read the client's batches directly.
TEST(DevicePeer, InputQueuedWithinATickLeavesAsOneBatchInOrder) {
    // The target is this test, on the real relay, so it sees each channel message as sent.
    TempDir dir;
    RelayProcess relay(dir);
    const auto target = DeviceIdentity::generate();
    auto control = RelayLink::open(relay.address());
    auto session = RelayLink::open(relay.address());
    ASSERT_TRUE(control && session);
    ASSERT_TRUE((*control)->register_target(target));
    Client client;
    client.connect(relay.address(), target.endpoint_id());
    // Queued before the route is even open: they are all waiting when the sender starts.
    const std::vector<DeviceInput> sent = {PointerMove{10, 20}, PressMarker{},       ButtonInput{button_left, true},
                                           KeyInput{16, true},  KeyInput{16, false}, ButtonInput{button_left, false}};
    // All six inputs are queued before the share side attaches, so they are waiting when the
    // client's sender starts.
    for (const auto& input : sent) EXPECT_TRUE(client.connection->send_input(input));
    auto incoming = (*control)->next_incoming();
    ASSERT_TRUE(incoming);
    // The session link must attach to the exact session number the control link received.
    ASSERT_TRUE((*session)->attach(target, incoming->session));
    auto channel = target_handshake(**session, target);
    ASSERT_TRUE(channel) << channel.error().message;
    // SurfaceShared is sent before any input batch is read.
    ASSERT_TRUE((*channel)->send(encode(TargetMessage{SurfaceShared{64, 64}})));

    auto message = (*channel)->receive();
    ASSERT_TRUE(message) << message.error().message;
    // Batches have one fixed size, whatever they contain.
    EXPECT_EQ(message->size(), client_batch_size);
    auto batch = decode_client_batch(*message);
    ASSERT_TRUE(batch) << batch.error();
    // All six inputs arrive in one batch, in the order they were queued.
    EXPECT_EQ(*batch, std::vector<ClientMessage>(sent.begin(), sent.end()));

    // Dropping the connection closes the session with one more batch of the same size.
    client.connection.reset();
    auto last = (*channel)->receive();
    ASSERT_TRUE(last) << last.error().message;
    EXPECT_EQ(last->size(), client_batch_size);
    // Closing sends a batch holding only CloseControl, at the same fixed size.
    EXPECT_EQ(decode_client_batch(*last).value(), std::vector<ClientMessage>{CloseControl{}});
}

TEST(DevicePeer, ShareExplainsAMissingOrUnreachableRelay) {
    TempDir dir;
    struct Case {
        std::string env;
        std::string message;
    };
    // A "NAME=" entry unsets the variable in the child. The other entries give an address with no
    // port or one nothing listens on.
    const Case cases[] = {
        {"VELTO_RELAY=", "VELTO_RELAY is not set: give the relay's address as host:port"},
        {"VELTO_RELAY=localhost", "relay address 'localhost' is not host:port"},
        {"VELTO_RELAY=127.0.0.1:1", "cannot reach the relay at 127.0.0.1:1"},
    };
    test::make_dir(dir / "state", 0700);
    for (const auto& c : cases) {
        Process share({REMOTE_SHARE_BINARY, "--identity", (dir / "state" / "id").string(), "--auto-accept"},
                      dir / "share.log", {c.env});
        // Each relay problem makes the share exit with status 1 and a message naming the cause.
        EXPECT_EQ(share.wait(), 1) << c.env;
        EXPECT_NE(share.output().find(c.message), std::string::npos) << share.output();
    }
    // The relay binary needs the same variable and fails the same way without it.
    Process relay({REMOTE_RELAY_BINARY}, dir / "relay.log", {"VELTO_RELAY="});
    EXPECT_EQ(relay.wait(), 1);
    EXPECT_NE(relay.output().find("VELTO_RELAY is not set"), std::string::npos);
}

}  // namespace
}  // namespace remote::device
