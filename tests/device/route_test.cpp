// Choosing the path: the messages client and target exchange for it, the ICE settings from
// the environment, and two ICE agents in this process finding each other over loopback.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "device/route.h"

namespace remote::device {
namespace {

// Each encoder's output must decode back to the same value, including an empty answer, both result
// values and every path enumerator. is_ice_offer tells an offer apart from an answer built from
// the same empty text.
TEST(DeviceRoute, MessagesRoundTripAndRefuseWhatTheyAreNot) {
    EXPECT_EQ(decode_ice_offer(encode_ice_offer("a=ice-ufrag:x")).value(), "a=ice-ufrag:x");
    EXPECT_EQ(decode_ice_answer(encode_ice_answer("")).value(), "");
    EXPECT_EQ(decode_ice_result(encode_ice_result(true)).value(), true);
    EXPECT_EQ(decode_ice_result(encode_ice_result(false)).value(), false);
    for (auto path : {RoutePath::Direct, RoutePath::Turn, RoutePath::RelayRoute, RoutePath::RelayOnly})
        EXPECT_EQ(decode_route_decision(encode_route_decision(path)).value(), path);
    EXPECT_TRUE(is_ice_offer(encode_ice_offer("")));
    EXPECT_FALSE(is_ice_offer(encode_ice_answer("")));

    // Every entry must be refused by both the decision decoder and the result decoder, so each is
    // malformed for both message types, the empty buffer included.
    const Bytes refused[] = {
        {},        {6, 0},  // no such path
        {6, 5},             // no such path
        {6, 1, 0},          // too long
        {19, 2},            // neither yes nor no
        {19},               // too short
        {18, 'x'},          // an answer where a decision belongs
    };
    for (const auto& bytes : refused) {
        EXPECT_FALSE(decode_route_decision(bytes)) << testing::PrintToString(bytes);
        EXPECT_FALSE(decode_ice_result(bytes)) << testing::PrintToString(bytes);
    }
    // An answer is refused where an offer is expected. An offer one byte over max_ice_description
    // still encodes but fails to decode, so the limit is enforced on the receiving side.
    EXPECT_FALSE(decode_ice_offer(encode_ice_answer("x")));
    EXPECT_FALSE(decode_ice_offer(encode_ice_offer(std::string(max_ice_description + 1, 'a'))));
}

// Unsets all four variables before setting the given ones, and again on destruction. This keeps
// values from the shell or from an earlier block away from ice_settings_from_environment.
struct Environment {
    explicit Environment(const std::vector<std::pair<std::string, std::string>>& values) {
        for (const char* name : names) ::unsetenv(name);
        for (const auto& [name, value] : values) ::setenv(name.c_str(), value.c_str(), 1);
    }
    ~Environment() {
        for (const char* name : names) ::unsetenv(name);
    }
    static constexpr const char* names[] = {"VELTO_STUN", "VELTO_TURN", "VELTO_TURN_USER", "VELTO_TURN_PASSWORD"};
};

TEST(DeviceRoute, IceSettingsFromTheEnvironment) {
    {
        // With nothing set the settings still load, with neither server configured: absence is not
        // an error.
        Environment env({});
        auto settings = ice_settings_from_environment();
        ASSERT_TRUE(settings);
        EXPECT_FALSE(settings->stun);
        EXPECT_FALSE(settings->turn);
    }
    {
        Environment env({{"VELTO_TURN", "turn.example:3478"}, {"VELTO_TURN_USER", "u"}, {"VELTO_TURN_PASSWORD", "p"}});
        auto settings = ice_settings_from_environment();
        ASSERT_TRUE(settings);
        ASSERT_TRUE(settings->turn);
        EXPECT_EQ(settings->turn->address.host, "turn.example");
        EXPECT_EQ(settings->turn->address.port, 3478);
        EXPECT_EQ(settings->turn->user, "u");
        EXPECT_EQ(settings->turn->password, "p");
    }
    // Each case pairs an environment with the variable name the error must contain. A host without
    // a port is refused, port 99999 is past 65535, and a TURN server with only one of user and
    // password is refused, naming the missing one.
    const std::pair<std::vector<std::pair<std::string, std::string>>, const char*> refused[] = {
        {{{"VELTO_STUN", "no-port"}}, "VELTO_STUN"},
        {{{"VELTO_TURN", "host:99999"}}, "VELTO_TURN"},
        {{{"VELTO_TURN", "host:3478"}, {"VELTO_TURN_USER", "u"}}, "VELTO_TURN_PASSWORD"},
        {{{"VELTO_TURN", "host:3478"}, {"VELTO_TURN_PASSWORD", "secret"}}, "VELTO_TURN_USER"},
    };
    for (const auto& [values, named] : refused) {
        Environment env(values);
        auto settings = ice_settings_from_environment();
        ASSERT_FALSE(settings) << named;
        EXPECT_NE(settings.error().find(named), std::string::npos) << settings.error();
        // The error never carries the password.
        EXPECT_EQ(settings.error().find("secret"), std::string::npos);
    }
}

// The two agents are started with opposite flags. If a's description has no candidate line, the
// test is skipped rather than failed.
TEST(DeviceRoute, TwoAgentsConnectAndCarryBytesBothWays) {
    auto a = IceStream::start(true, {});
    auto b = IceStream::start(false, {});
    ASSERT_TRUE(a) << a.error();
    ASSERT_TRUE(b) << b.error();
    const auto from_a = (*a)->local_description();
    const auto from_b = (*b)->local_description();
    if (from_a.find("a=candidate") == std::string::npos)
        GTEST_SKIP() << "no interface other than loopback to offer here";
    // Descriptions are set in both directions before either side waits. Each side then gets up to
    // ten seconds, and the route found must be Direct.
    ASSERT_TRUE((*a)->set_remote(from_b));
    ASSERT_TRUE((*b)->set_remote(from_a));
    ASSERT_TRUE((*a)->wait_connected(std::chrono::seconds(10)));
    ASSERT_TRUE((*b)->wait_connected(std::chrono::seconds(10)));
    EXPECT_EQ((*a)->path(), RoutePath::Direct);

    // More than the reliable transport's window, so that the writer waits for the reader.
    Bytes sent(3 * 1024 * 1024);
    // The i / 251 term shifts the pattern every 251 bytes, so it does not repeat with period 256.
    // For example, byte 0 is 0 while byte 256 is (1792 + 1) mod 256 = 1, so data delivered at a
    // wrong offset would not compare equal.
    for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
    // The writer runs on its own thread because write_all waits for b to read. Reading on this
    // thread before join keeps the two sides from waiting on each other.
    std::thread writer([&] { EXPECT_TRUE((*a)->write_all(sent)); });
    Bytes received(sent.size());
    ASSERT_TRUE((*b)->read_exact(received));
    writer.join();
    EXPECT_EQ(received, sent);
    // A short message the other way checks that b can write and a can read.
    const Bytes back{1, 2, 3};
    ASSERT_TRUE((*b)->write_all(back));
    Bytes got(3);
    ASSERT_TRUE((*a)->read_exact(got));
    EXPECT_EQ(got, back);

    // A read that runs out of time takes nothing; a shut stream fails at once.
    ASSERT_TRUE((*a)->set_read_timeout(std::chrono::milliseconds(100)));
    Bytes nothing(1);
    // Nothing was sent, so a one-byte read under the 100 ms timeout fails with WouldBlock instead
    // of blocking.
    auto timed_out = (*a)->read_exact(nothing);
    ASSERT_FALSE(timed_out);
    EXPECT_EQ(timed_out.error().kind, FailureKind::WouldBlock);
    (*a)->shutdown();
    // After shutdown both directions fail without waiting for the timeout.
    EXPECT_FALSE((*a)->write_all(back));
    EXPECT_FALSE((*a)->read_exact(nothing));
}

// set_remote must refuse an empty description, a candidate without credentials, text with control
// bytes, and text over max_ice_description.
TEST(DeviceRoute, DescriptionsThatAreNotOnesAreRefused) {
    auto agent = IceStream::start(true, {});
    ASSERT_TRUE(agent) << agent.error();
    EXPECT_FALSE((*agent)->set_remote(""));
    EXPECT_FALSE((*agent)->set_remote("a=candidate:1 1 UDP 1 192.0.2.1 9 typ host\r\n"));  // no credentials
    // Length 15 is the literal's 14 characters plus its terminating NUL, so this description
    // carries both a 0x01 byte and an embedded NUL.
    EXPECT_FALSE((*agent)->set_remote(std::string("a=ice-ufrag:x\x01", 15)));
    EXPECT_FALSE((*agent)->set_remote(std::string(max_ice_description + 1, 'a')));
}

}  // namespace
}  // namespace remote::device
