/*
 * Tests how the device identity is stored and used. load_or_create_identity creates the identity
 * file with mode 0600 on first use, reads it back afterwards, and refuses stores that are open to
 * other users, damaged or reached through a symbolic link, leaving them as found. Concurrent first
 * uses must agree on one identity. The default path sits under XDG_STATE_HOME in a directory
 * created with mode 0700. Signatures made by an identity verify only for its own endpoint id and
 * the exact message.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <set>
#include <thread>

#include "device/identity.h"
#include "support/support.h"

namespace remote::device {
namespace {

using test::TempDir;

TEST(DeviceIdentity, CreatedOnFirstUseThenReadBack) {
    TempDir dir;
    test::make_dir(dir / "state", 0700);
    const auto file = dir / "state" / "device-identity";
    auto first = load_or_create_identity(file);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(test::mode_of(file), 0600u);
    auto second = load_or_create_identity(file);
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(first->endpoint_id(), second->endpoint_id());
    // The printed id is an endpoint id the profile model accepts.
    EXPECT_EQ(doc::EndpointId::parse(first->endpoint_id().to_string()), first->endpoint_id());
    // No temporary file is left behind.
    EXPECT_EQ(test::names_in(dir / "state"), std::vector<std::string>{"device-identity"});
}

TEST(DeviceIdentity, ConcurrentFirstUsesAgreeOnOneIdentity) {
    TempDir dir;
    test::make_dir(dir / "state", 0700);
    const auto file = dir / "state" / "device-identity";
    // Six threads race to create the identity. A failure stores its error text in place of an id,
    // so it shows up as a second value in the set.
    std::vector<std::string> ids(6);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        threads.emplace_back([&, i] {
            auto identity = load_or_create_identity(file);
            ids[i] = identity ? identity->endpoint_id().to_string() : identity.error();
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 1u) << ids[0];
    // A later load must return the same identity the threads agreed on.
    EXPECT_EQ(ids[0], load_or_create_identity(file)->endpoint_id().to_string());
}

TEST(DeviceIdentity, UnsafeOrDamagedStoresAreRefusedAndLeftAlone) {
    struct Case {
        const char* name;
        mode_t directory_mode;
        std::optional<std::string> contents;
        mode_t file_mode;
        const char* error_part;
    };
    // A valid store is a header line followed by 64 lower-case hex characters and a newline. The
    // damaged cases each change one part of this.
    const std::string valid = "velto-device-identity-v1\n" + std::string(64, 'a') + "\n";
    const Case cases[] = {
        {"open directory", 0755, std::nullopt, 0600, "must not be accessible"},
        {"readable file", 0700, valid, 0644, "must not be accessible"},
        {"truncated", 0700, valid.substr(0, 40), 0600, "damaged"},
        {"upper-case hex", 0700, "velto-device-identity-v1\n" + std::string(64, 'A') + "\n", 0600, "damaged"},
        {"no header", 0700, std::string(64, 'a') + "\n", 0600, "damaged"},
        {"trailing bytes", 0700, valid + "x", 0600, "damaged"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        test::make_dir(dir / "state", c.directory_mode);
        const auto file = dir / "state" / "device-identity";
        // The open-directory case writes no file, so the refusal there comes from the directory's
        // mode alone.
        if (c.contents) test::write_file(file, *c.contents, c.file_mode);
        auto identity = load_or_create_identity(file);
        ASSERT_FALSE(identity) << c.name;
        EXPECT_NE(identity.error().find(c.error_part), std::string::npos) << c.name << ": " << identity.error();
        if (c.contents) {
            // Every refused file must keep its exact contents, so a damaged store is never
            // overwritten.
            EXPECT_EQ(test::read_file(file), *c.contents) << c.name;
        }
    }
}

TEST(DeviceIdentity, SymbolicLinkIsNotFollowed) {
    TempDir dir;
    test::make_dir(dir / "state", 0700);
    test::write_file(dir / "elsewhere", "", 0600);
    std::filesystem::create_symlink(dir / "elsewhere", dir / "state" / "device-identity");
    // The link points at an existing empty file. Loading must fail, and the target file must stay
    // empty.
    EXPECT_FALSE(load_or_create_identity(dir / "state" / "device-identity"));
    EXPECT_EQ(test::read_file(dir / "elsewhere"), "");
}

TEST(DeviceIdentity, LivesBesideTheTrustStore) {
    TempDir dir;
    test::ScopedEnv env;
    // The trust-store variable is removed, so the identity path falls back to XDG_STATE_HOME.
    env.unset("REMOTE_SSH_KNOWN_HOSTS").set("XDG_STATE_HOME", (dir / "xdg").string());
    auto path = device_identity_path();
    ASSERT_TRUE(path) << path.error();
    EXPECT_EQ(*path, dir / "xdg" / "velto" / "remote" / "device-identity");
    EXPECT_EQ(test::mode_of(dir / "xdg" / "velto" / "remote"), 0700u);
    auto text = own_endpoint_id_text();
    ASSERT_TRUE(text) << text.error();
    // Two calls give the same text, so the identity created by the first call is the one read by
    // the second.
    EXPECT_EQ(*text, own_endpoint_id_text().value());
}

TEST(DeviceIdentity, SignaturesVerifyOnlyForTheSignerAndTheMessage) {
    const auto alice = DeviceIdentity::generate();
    const auto bob = DeviceIdentity::generate();
    const std::vector<std::uint8_t> message{1, 2, 3};
    const auto signature = alice.sign(message);
    EXPECT_TRUE(verify_signature(alice.endpoint_id(), message, signature));
    // Bob's id fails with Alice's signature, and so does a message with one byte changed.
    EXPECT_FALSE(verify_signature(bob.endpoint_id(), message, signature));
    EXPECT_FALSE(verify_signature(alice.endpoint_id(), std::vector<std::uint8_t>{1, 2, 4}, signature));
}

}  // namespace
}  // namespace remote::device
