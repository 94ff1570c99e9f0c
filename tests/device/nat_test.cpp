// Client and target behind real NATs (network namespaces with masquerading routers): the
// direct path where the NATs let it through, TURN where they do not, and the relay route
// when neither works; the picture and the input flow on each.
#include <gtest/gtest.h>
#include <sodium.h>

#include <cstdlib>

#include <fmt/format.h>

#include "device/route.h"
#include "nat_lab.h"
#include "peer_support.h"

namespace remote::device {
namespace {

using namespace test_peer;
using remote::test::TempDir;

// The client's environment for one case, put back afterwards.
struct ClientEnvironment {
    // Clears all four variables before setting the given ones, so nothing from an earlier case or
    // the outer environment reaches this one.
    ClientEnvironment(const std::vector<std::pair<std::string, std::string>>& values) {
        for (const char* name : {"VELTO_STUN", "VELTO_TURN", "VELTO_TURN_USER", "VELTO_TURN_PASSWORD"})
            ::unsetenv(name);
        for (const auto& [name, value] : values) ::setenv(name.c_str(), value.c_str(), 1);
    }
    // All four are removed rather than restored, so any value they had before the test is gone
    // afterwards.
    ~ClientEnvironment() {
        for (const char* name : {"VELTO_STUN", "VELTO_TURN", "VELTO_TURN_USER", "VELTO_TURN_PASSWORD"})
            ::unsetenv(name);
    }
};

// Twelve random bytes from libsodium, written as 24 lowercase hex digits. sodium_init must have
// run first, as the test ensures.
std::string fresh_secret() {
    std::array<std::uint8_t, 12> bytes{};
    randombytes_buf(bytes.data(), bytes.size());
    std::string text;
    for (auto b : bytes) text += fmt::format("{:02x}", b);
    return text;
}

TEST(DeviceNat, DirectWhereTheNatAllowsTurnWhereItDoesNotRelayRouteLast) {
    struct Case {
        const char* name;
        NatLab::Nat nat;
        bool turn;
        RoutePath expected;
    };
    // One case per route. Cone NATs let the direct path through, symmetric NATs need TURN, and
    // without TURN only the relay route is left.
    const Case cases[] = {
        {"cone NATs: direct", NatLab::Nat::Cone, true, RoutePath::Direct},
        {"symmetric NATs: TURN", NatLab::Nat::Symmetric, true, RoutePath::Turn},
        {"symmetric NATs, no TURN: relay route", NatLab::Nat::Symmetric, false, RoutePath::RelayRoute},
    };
    // libsodium must be initialised before fresh_secret uses randombytes_buf.
    ASSERT_EQ(sodium_init() < 0, false);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        NatLab lab(dir.path(), c.nat);
        // A machine that cannot host the lab skips the test. A setup error on a machine that could
        // host it fails the test.
        if (!lab.skip_reason().empty()) GTEST_SKIP() << lab.skip_reason();
        ASSERT_TRUE(lab.error().empty()) << lab.error();

        const std::string user = "device";
        const std::string password = fresh_secret();
        TurnProcess turn(lab, dir.path(), user, password);
        // The relay binds port 0 on the public address, and the port it picked is read back from
        // its log.
        Process relay(lab.inside("pub", {REMOTE_RELAY_BINARY}), dir / "relay.log",
                      {std::string("VELTO_RELAY=") + public_address + ":0"});
        const auto relay_port = relay.wait_for(R"(listening on 203\.0\.113\.1:(\d+))");
        ASSERT_TRUE(relay_port) << relay.output();

        const std::string turn_address = std::string(public_address) + ":" + std::to_string(turn_port);
        // Without TURN both sides still get the TURN server as a STUN server. With TURN they get
        // the TURN address and credentials instead.
        std::vector<std::pair<std::string, std::string>> ice{{"VELTO_STUN", turn_address}};
        if (c.turn) {
            ice = {{"VELTO_TURN", turn_address}, {"VELTO_TURN_USER", user}, {"VELTO_TURN_PASSWORD", password}};
        }
        // The share's relay address uses the port read from the relay log. Every ICE variable is
        // listed empty, with the case's values appended after the empties.
        std::vector<std::string> share_env{std::string("VELTO_RELAY=") + public_address + ":" + *relay_port,
                                           "VELTO_STUN=", "VELTO_TURN=", "VELTO_TURN_USER=", "VELTO_TURN_PASSWORD="};
        for (const auto& [name, value] : ice) share_env.push_back(name + "=" + value);
        remote::test::make_dir(dir / "share-state", 0700);
        Process share(lab.inside("t", {REMOTE_SHARE_BINARY, "--identity", (dir / "share-state" / "id").string(),
                                       "--auto-accept"}),
                      dir / "share.log", share_env);
        const auto share_id = share.wait_for("endpoint id ([0-9a-f]{64})");
        ASSERT_TRUE(share_id) << share.output();
        ASSERT_TRUE(share.wait_for("waiting for requests")) << share.output();

        // The client runs in this process, so its ICE settings come from this process's
        // environment.
        ClientEnvironment environment(ice);
        Client client;
        // connect runs on a thread inside the client namespace, so the threads it starts stay
        // there and the connection's traffic leaves from the client network.
        lab.on_thread_inside("c", [&] {
            client.connect({public_address, static_cast<std::uint16_t>(std::stoi(*relay_port))},
                           *doc::EndpointId::parse(*share_id));
        });
        auto chosen = client.events.next_of<RouteChosen>(30s);
        // If no route is chosen within 30 s, the end text, read with a 1 ms wait, and the share
        // log explain why.
        ASSERT_TRUE(chosen) << client.end_text(1ms) << "\n" << share.output();
        EXPECT_EQ(chosen->path, c.expected) << route_path_text(chosen->path) << "\n" << share.output();
        auto surface = client.events.next_of<SurfaceShared>();
        ASSERT_TRUE(surface) << share.output();
        EXPECT_TRUE(share.wait_for(std::string("sharing with .*") + std::string(route_path_text(c.expected))))
            << share.output();

        // The picture comes, and input sent back shows up in it.
        Decoding decoding;
        ASSERT_TRUE(decoding.picture_where(
            client.events, [](const Picture& p) { return p.width == 640 && near(pixel(p, 80, 45), pattern_bars[0]); }));
        // Each send must succeed before the picture is checked for the pointer press and the key.
        ASSERT_TRUE(client.connection->send_input(PointerMove{320, 250}));
        ASSERT_TRUE(client.connection->send_input(PressMarker{1}));
        ASSERT_TRUE(client.connection->send_input(ButtonInput{button_left, true}));
        ASSERT_TRUE(client.connection->send_input(KeyInput{16, true}));
        EXPECT_TRUE(decoding.picture_where(client.events, [](const Picture& p) {
            return near(pixel(p, 320, 250), pattern_pointer_pressed) && near(pixel(p, 16 * 5 + 2, 355), pattern_key);
        }));
        if (c.expected == RoutePath::Turn) {
            // On the TURN path the server log must show a successful allocation.
            EXPECT_TRUE(turn.process.wait_for("ALLOCATE processed, success")) << turn.process.output();
        }
        if (c.expected == RoutePath::Direct) {
            // Nobody in between tells that the target is gone: its silence does, once the
            // agent's consent checks go unanswered.
            const auto killed = std::chrono::steady_clock::now();
            share.signal(SIGKILL);
            EXPECT_EQ(client.end_text(60s), direct_path_lost);
            // The loss must be noticed within 45 s of the kill, even though end_text may wait up
            // to 60 s.
            EXPECT_LT(std::chrono::steady_clock::now() - killed, 45s);
        } else {
            // The close travels the same path.
            client.connection.reset();
            EXPECT_TRUE(share.wait_for("closed the session")) << share.output();
        }
        // The TURN password must never appear in the share's output.
        EXPECT_EQ(share.output().find(password), std::string::npos);
    }
}

}  // namespace
}  // namespace remote::device
