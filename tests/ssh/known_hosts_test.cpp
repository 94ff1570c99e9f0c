/*
 * Tests the known-hosts store. The first group covers the JSON encoding of pins (host, port and
 * key identity) and the strict decoding that refuses any malformed file. The second group covers
 * check_host_key, which decides from the first pin for a host and port whether a presented key is
 * accepted. The TrustStoreFile tests cover trust, forget, load and save on a real file. Format and
 * lookup tests run in memory. The file tests compare inode, modification time and bytes to show
 * that a no-op or refused operation leaves the file untouched.
 */
#include "ssh/known_hosts.h"
#include "support/support.h"

namespace remote::ssh {
namespace {

using namespace remote::test;

// Three identities that differ in both algorithm and fingerprint, reused as fixtures throughout;
// only their inequality matters to the tests.
const HostKeyIdentity ed{"ssh-ed25519", "SHA256:AAAA"};
const HostKeyIdentity rsa{"ssh-rsa", "SHA256:BBBB"};
const HostKeyIdentity ecdsa{"ecdsa-sha2-nistp256", "SHA256:CCCC"};

TEST(KnownHostsFormat, EncodesMembersInOrderWithTwoSpaceIndentAndNoFinalNewline) {
    // The encoded text keeps the store's entry order, example.com before 10.0.0.1. Port 65535, the
    // top of the 16-bit range, is written as a plain number.
    const KnownHosts store{{{"example.com", 22, ed}, {"10.0.0.1", 65535, rsa}}};
    const std::string expected = R"({
  "entries": [
    {
      "host": "example.com",
      "port": 22,
      "identity": {
        "algorithm": "ssh-ed25519",
        "fingerprint": "SHA256:AAAA"
      }
    },
    {
      "host": "10.0.0.1",
      "port": 65535,
      "identity": {
        "algorithm": "ssh-rsa",
        "fingerprint": "SHA256:BBBB"
      }
    }
  ]
})";
    EXPECT_EQ(encode_known_hosts(store).value(), expected);
    // An empty store still writes the entries member, as an empty array, so the text is three
    // lines with no final newline.
    EXPECT_EQ(encode_known_hosts(KnownHosts{}).value(), "{\n  \"entries\": []\n}");
    // Decoding the exact encoded text gives back an equal store, so encoder and decoder agree on
    // member names and nesting.
    EXPECT_EQ(decode_known_hosts(expected).value(), store);
}

TEST(KnownHostsFormat, HostThatIsNotUtf8CannotBeEncoded) {
    // The byte 0xff can never occur in UTF-8, so encoding reports failure instead of producing
    // text that strict decoding refuses.
    EXPECT_FALSE(encode_known_hosts(KnownHosts{{{"bad\xff", 22, ed}}}).has_value());
}

TEST(KnownHostsFormat, ReadsMembersInAnyOrderAndIgnoresUnknownOnes) {
    const std::string text = R"( {"version": [1, {"x": null}],
        "entries": [{"identity": {"fingerprint": "SHA256:AAAA", "note": 1, "algorithm": "ssh-ed25519"},
                     "port": 0, "comment": {"deep": [[[]]]}, "host": "H\u00e9"},
                    {"port": 65535, "host": "", "identity": {"algorithm": "ssh-rsa", "fingerprint": "SHA256:BBBB"}}]} )";
    const auto store = decode_known_hosts(text);
    // The decoder's error text is streamed on failure, so a regression shows why the text was
    // refused.
    ASSERT_TRUE(store.has_value()) << store.error();
    EXPECT_EQ(*store, (KnownHosts{{{"H\xc3\xa9", 0, ed}, {"", 65535, rsa}}}));
}

TEST(KnownHostsFormat, StrictReadingRefusesEveryMalformedFile) {
    // Builds a one-entry file from raw JSON fragments, so each case changes one member's text; for
    // example, entry("1", "22", id) gives a host written as a number.
    auto entry = [](const std::string& host, const std::string& port, const std::string& identity) {
        return "{\"entries\": [{\"host\": " + host + ", \"port\": " + port + ", \"identity\": " + identity + "}]}";
    };
    const std::string id = R"({"algorithm": "a", "fingerprint": "f"})";
    // Every listed text must be refused. This includes duplicated members even inside an ignored
    // member, ports outside 0 to 65535 or not written as plain integers (22.0, 2e1), invalid
    // UTF-8, a lone surrogate escape, comments, and text after the document.
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"empty file", ""},
        {"not JSON", "entries"},
        {"trailing text", "{\"entries\": []} x"},
        {"two documents", "{\"entries\": []}{\"entries\": []}"},
        {"root is an array", "[]"},
        {"root is a string", "\"entries\""},
        {"missing entries", "{}"},
        {"entries is an object", "{\"entries\": {}}"},
        {"entries is null", "{\"entries\": null}"},
        {"duplicated entries", "{\"entries\": [], \"entries\": []}"},
        {"entry is an array", "{\"entries\": [[]]}"},
        {"missing host", "{\"entries\": [{\"port\": 22, \"identity\": " + id + "}]}"},
        {"missing port", "{\"entries\": [{\"host\": \"h\", \"identity\": " + id + "}]}"},
        {"missing identity", "{\"entries\": [{\"host\": \"h\", \"port\": 22}]}"},
        {"missing algorithm", entry("\"h\"", "22", R"({"fingerprint": "f"})")},
        {"missing fingerprint", entry("\"h\"", "22", R"({"algorithm": "a"})")},
        {"host is a number", entry("1", "22", id)},
        {"host is null", entry("null", "22", id)},
        {"port is a string", entry("\"h\"", "\"22\"", id)},
        {"port is negative", entry("\"h\"", "-1", id)},
        {"port above 65535", entry("\"h\"", "65536", id)},
        {"port far above", entry("\"h\"", "18446744073709551616", id)},
        {"port is fractional", entry("\"h\"", "22.5", id)},
        {"port written as float", entry("\"h\"", "22.0", id)},
        {"port in exponent form", entry("\"h\"", "2e1", id)},
        {"port is true", entry("\"h\"", "true", id)},
        {"identity is a string", entry("\"h\"", "22", "\"ssh-ed25519 SHA256:x\"")},
        {"algorithm is a number", entry("\"h\"", "22", R"({"algorithm": 1, "fingerprint": "f"})")},
        {"fingerprint is an array", entry("\"h\"", "22", R"({"algorithm": "a", "fingerprint": ["f"]})")},
        {"duplicated host",
         "{\"entries\": [{\"host\": \"h\", \"host\": \"h\", \"port\": 22, \"identity\": " + id + "}]}"},
        {"duplicated port", "{\"entries\": [{\"host\": \"h\", \"port\": 22, \"port\": 22, \"identity\": " + id + "}]}"},
        {"duplicated algorithm", entry("\"h\"", "22", R"({"algorithm": "a", "algorithm": "a", "fingerprint": "f"})")},
        {"duplicated member inside an unknown one", "{\"x\": {\"y\": 1, \"y\": 2}, \"entries\": []}"},
        {"string not UTF-8", entry("\"h\xff\"", "22", id)},
        {"lone surrogate escape", entry("\"\\ud800\"", "22", id)},
        {"unterminated", "{\"entries\": ["},
        {"comment", "{\"entries\": [] /* c */}"},
    };
    // Each refusal must carry a non-empty error with no newline in it; SCOPED_TRACE names the
    // failing case.
    for (const auto& [name, text] : cases) {
        SCOPED_TRACE(name);
        const auto store = decode_known_hosts(text);
        ASSERT_FALSE(store.has_value());
        EXPECT_FALSE(store.error().empty());
        EXPECT_EQ(store.error().find('\n'), std::string::npos) << store.error();
    }
}

TEST(KnownHostsFormat, ErrorTextsSayWhatIsWrong) {
    // Errors name the offending member and give a path to it, such as entries[0].identity for the
    // first entry's identity object. A parse error need only contain the words "parse error".
    EXPECT_EQ(decode_known_hosts("{\"entries\": [], \"entries\": []}").error(), "duplicate member \"entries\"");
    EXPECT_EQ(decode_known_hosts(R"({"entries": [{"host": "h", "identity": {}}]})").error(),
              "entries[0]: missing member \"port\"");
    EXPECT_EQ(decode_known_hosts(R"({"entries": [{"host": "h", "port": 1, "identity": {"algorithm": "a"}}]})").error(),
              "entries[0].identity: missing member \"fingerprint\"");
    EXPECT_NE(decode_known_hosts("{").error().find("parse error"), std::string::npos);
}

TEST(CheckHostKey, FirstPinForHostAndPortDecides) {
    // The store has two pins for h:22 (ed first, then rsa), one for H:22 and one for h:2222. The
    // cases show that only the first matching pin counts and that host comparison is exact, case
    // and trailing space included.
    const KnownHosts store{{{"h", 22, ed}, {"h", 22, rsa}, {"H", 22, rsa}, {"h", 2222, ecdsa}}};
    struct Case {
        const char* host;
        std::uint16_t port;
        HostKeyIdentity presented;
        std::optional<HostKeyProblem> expected;
    };
    // nullopt means the key is accepted. Changed holds the pinned identity first and the presented
    // one second. Unpinned holds the presented identity when no pin has that host and port. The
    // last two cases show that fingerprints compare case-sensitively and that the algorithm is
    // part of the identity.
    const std::vector<Case> cases = {
        {"h", 22, ed, std::nullopt},
        {"h", 22, rsa, HostKeyProblem{HostKeyProblem::Changed{ed, rsa}}},
        {"H", 22, rsa, std::nullopt},
        {"H", 22, ed, HostKeyProblem{HostKeyProblem::Changed{rsa, ed}}},
        {"h", 2222, ecdsa, std::nullopt},
        {"h", 2223, ecdsa, HostKeyProblem{HostKeyProblem::Unpinned{ecdsa}}},
        {"h ", 22, ed, HostKeyProblem{HostKeyProblem::Unpinned{ed}}},
        {"h",
         22,
         {"ssh-ed25519", "SHA256:aaaa"},
         HostKeyProblem{HostKeyProblem::Changed{ed, {"ssh-ed25519", "SHA256:aaaa"}}}},
        {"h", 22, {"ssh-rsa", "SHA256:AAAA"}, HostKeyProblem{HostKeyProblem::Changed{ed, {"ssh-rsa", "SHA256:AAAA"}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.host) + ":" + std::to_string(c.port));
        EXPECT_EQ(check_host_key(store, c.host, c.port, c.presented), c.expected);
    }
    // An empty store pins nothing, so any presented key is Unpinned.
    EXPECT_EQ(check_host_key(KnownHosts{}, "h", 22, ed), (HostKeyProblem{HostKeyProblem::Unpinned{ed}}));
}

// Each test gets its own TempDir and a store path inside it that does not exist when the test
// starts.
class TrustStoreFile : public ::testing::Test {
protected:
    TempDir root;
    fs::path file = root / "known-hosts.json";
};

TEST_F(TrustStoreFile, MissingFileIsEmptyAndFirstTrustCreatesIt) {
    // A missing file loads as an empty store, and loading does not create it.
    EXPECT_EQ(load_known_hosts(file).value(), KnownHosts{});
    EXPECT_FALSE(fs::exists(file));
    ASSERT_TRUE(trust_host_key(file, "example.com", 22, ed).has_value());
    // The first trust creates the file with owner-only read and write.
    EXPECT_EQ(mode_of(file), 0600u);
    EXPECT_EQ(load_known_hosts(file).value(), (KnownHosts{{{"example.com", 22, ed}}}));
}

TEST_F(TrustStoreFile, TrustingTheSameIdentityTwiceWritesOnce) {
    ASSERT_TRUE(trust_host_key(file, "example.com", 22, ed).has_value());
    // Inode, modification time and bytes are captured so that the second, identical trust can be
    // shown to skip the write altogether rather than rewrite the same content.
    const auto first = status_of(file);
    const auto bytes = read_file(file);
    ASSERT_TRUE(trust_host_key(file, "example.com", 22, ed).has_value());
    const auto second = status_of(file);
    EXPECT_EQ(second.st_ino, first.st_ino);
    EXPECT_EQ(second.st_mtim.tv_sec, first.st_mtim.tv_sec);
    EXPECT_EQ(second.st_mtim.tv_nsec, first.st_mtim.tv_nsec);
    EXPECT_EQ(read_file(file), bytes);
}

TEST_F(TrustStoreFile, TrustingADifferentIdentityFailsAndWritesNothing) {
    ASSERT_TRUE(trust_host_key(file, "example.com", 22, ed).has_value());
    const auto before = status_of(file);
    const auto bytes = read_file(file);
    const auto result = trust_host_key(file, "example.com", 22, rsa);
    ASSERT_FALSE(result.has_value());
    // Trust never replaces an existing, different pin for the same host and port; that pin must be
    // forgotten first. The refused call leaves the file's inode and bytes as they were.
    EXPECT_EQ(result.error(), "a different trusted host key already exists; forget it before retrusting");
    EXPECT_EQ(status_of(file).st_ino, before.st_ino);
    EXPECT_EQ(read_file(file), bytes);
}

TEST_F(TrustStoreFile, HostsDifferingInCaseAndPortsArePinnedApart) {
    ASSERT_TRUE(trust_host_key(file, "example.com", 22, ed).has_value());
    ASSERT_TRUE(trust_host_key(file, "Example.com", 22, rsa).has_value());
    ASSERT_TRUE(trust_host_key(file, "example.com", 2222, ecdsa).has_value());
    const KnownHosts all{{{"example.com", 22, ed}, {"Example.com", 22, rsa}, {"example.com", 2222, ecdsa}}};
    EXPECT_EQ(load_known_hosts(file).value(), all);

    // Forget returns true and removes only the exact host and port, so Example.com:22 and
    // example.com:2222 stay, in their order.
    EXPECT_EQ(forget_host_key(file, "example.com", 22).value(), true);
    EXPECT_EQ(load_known_hosts(file).value(), (KnownHosts{{all.entries[1], all.entries[2]}}));
    // Retrusting after forgetting appends at the end.
    ASSERT_TRUE(trust_host_key(file, "example.com", 22, rsa).has_value());
    EXPECT_EQ(load_known_hosts(file).value(), (KnownHosts{{all.entries[1], all.entries[2], {"example.com", 22, rsa}}}));
}

TEST_F(TrustStoreFile, ForgettingWithoutAPinReturnsFalseAndWritesNothing) {
    // Forgetting from a missing store returns false and does not create the file.
    EXPECT_EQ(forget_host_key(file, "example.com", 22).value(), false);
    EXPECT_FALSE(fs::exists(file));

    ASSERT_TRUE(trust_host_key(file, "example.com", 22, ed).has_value());
    const auto before = status_of(file);
    // Neither another port nor another letter case matches, so nothing is removed and the file
    // keeps its inode.
    EXPECT_EQ(forget_host_key(file, "example.com", 2222).value(), false);
    EXPECT_EQ(forget_host_key(file, "EXAMPLE.COM", 22).value(), false);
    EXPECT_EQ(status_of(file).st_ino, before.st_ino);
}

TEST_F(TrustStoreFile, DuplicatedPinsAreReadAsTheyAreAndForgottenTogether) {
    // save_known_hosts writes the store as given, duplicates included: h:22 is pinned to ed first
    // and to rsa further down.
    const KnownHosts duplicated{{{"h", 22, ed}, {"other", 22, rsa}, {"h", 22, rsa}, {"last", 1, ecdsa}}};
    ASSERT_TRUE(save_known_hosts(file, duplicated).has_value());
    EXPECT_EQ(load_known_hosts(file).value(), duplicated);
    // check_host_key accepts ed because the first h:22 pin is ed. Trust follows the same first
    // pin, so ed is accepted and rsa is refused despite the later rsa pin.
    EXPECT_FALSE(check_host_key(duplicated, "h", 22, ed).has_value());
    // Trust looks at the first pin only.
    EXPECT_TRUE(trust_host_key(file, "h", 22, ed).has_value());
    EXPECT_FALSE(trust_host_key(file, "h", 22, rsa).has_value());

    // Forget removes every h:22 pin, the later duplicate too, while the other entries keep their
    // order.
    EXPECT_EQ(forget_host_key(file, "h", 22).value(), true);
    EXPECT_EQ(load_known_hosts(file).value(), (KnownHosts{{{"other", 22, rsa}, {"last", 1, ecdsa}}}));
}

TEST_F(TrustStoreFile, MalformedFileIsNeverReplacedOrTreatedAsEmpty) {
    // With a truncated file, load fails with a parse error, and trust and forget return that same
    // error instead of starting from an empty store. The file's bytes stay as written.
    write_file(file, "{\"entries\": [", 0600);
    const auto loaded = load_known_hosts(file);
    ASSERT_FALSE(loaded.has_value());
    EXPECT_NE(loaded.error().find("parse error"), std::string::npos) << loaded.error();
    EXPECT_EQ(trust_host_key(file, "h", 22, ed).error(), loaded.error());
    EXPECT_EQ(forget_host_key(file, "h", 22).error(), loaded.error());
    EXPECT_EQ(read_file(file), "{\"entries\": [");
}

}  // namespace
}  // namespace remote::ssh
