/*
 * Checks host_key_identity, which yields a fingerprint and an algorithm name for an SSH key. The
 * identity is compared with ssh-keygen's own output for freshly generated keys of each type, from
 * both the public and the private file, and malformed key blobs and a null key must be refused.
 * Keys loaded through libssh are held in KeyPtr, which frees them with ssh_key_free.
 */
#include "ssh/host_key.h"
#include "support/support.h"

#include <memory>

namespace remote::ssh {
namespace {

using namespace remote::test;

using KeyPtr = std::unique_ptr<ssh_key_struct, decltype(&ssh_key_free)>;

// Splits on whitespace: in ssh-keygen -l output the second word is the fingerprint, and the first
// word of a .pub line is the algorithm name.
std::vector<std::string> words(const std::string& line) {
    std::vector<std::string> out;
    std::istringstream in(line);
    for (std::string word; in >> word;) out.push_back(word);
    return out;
}

// Real keys made by ssh-keygen: the identity must match what ssh-keygen itself prints,
// whether libssh read the public or the private half.
TEST(HostKeyIdentity, MatchesSshKeygenForRealKeys) {
    TempDir root;
    const std::vector<std::pair<std::string, std::string>> kinds = {
        {"ed25519", "-t ed25519"},       {"ecdsa256", "-t ecdsa -b 256"}, {"ecdsa384", "-t ecdsa -b 384"},
        {"ecdsa521", "-t ecdsa -b 521"}, {"rsa", "-t rsa -b 2048"},
    };
    const std::map<std::string, std::string> algorithm = {
        {"ed25519", "ssh-ed25519"},
        {"ecdsa256", "ecdsa-sha2-nistp256"},
        {"ecdsa384", "ecdsa-sha2-nistp384"},
        {"ecdsa521", "ecdsa-sha2-nistp521"},
        {"rsa", "ssh-rsa"},
    };
    for (const auto& [name, options] : kinds) {
        SCOPED_TRACE(name);
        const auto key_file = root / name;
        // An empty passphrase lets the private key be imported below with no passphrase or
        // callback.
        run("ssh-keygen -q " + options + " -N '' -C test -f '" + key_file.string() + "'");
        const auto printed = words(run("ssh-keygen -l -E sha256 -f '" + key_file.string() + ".pub'"));
        // These ASSERTs keep the indexing below within bounds.
        ASSERT_GE(printed.size(), 2u);
        const auto pub_line = words(read_file(key_file.string() + ".pub"));
        ASSERT_GE(pub_line.size(), 2u);

        ssh_key raw = nullptr;
        ASSERT_EQ(ssh_pki_import_pubkey_file((key_file.string() + ".pub").c_str(), &raw), SSH_OK);
        const KeyPtr pub(raw, &ssh_key_free);
        const auto identity = host_key_identity(pub.get());
        ASSERT_TRUE(identity.has_value()) << identity.error();
        EXPECT_EQ(identity->fingerprint, printed[1]);
        EXPECT_EQ(identity->algorithm, algorithm.at(name));
        EXPECT_EQ(identity->algorithm, pub_line[0]);

        // raw is cleared because pub already owns the previous key, so a failed import must not
        // leave that pointer behind.
        raw = nullptr;
        ASSERT_EQ(ssh_pki_import_privkey_file(key_file.c_str(), nullptr, nullptr, nullptr, &raw), SSH_OK);
        const KeyPtr priv(raw, &ssh_key_free);
        // The private half must give exactly the same identity; value() throws if it gives none.
        EXPECT_EQ(host_key_identity(priv.get()).value(), *identity);
    }
}

// Each blob starts with a four-byte length and then the algorithm name; the cases cover too few
// bytes for the length, a zero length, a length past the end, and a control character in the name.
TEST(HostKeyIdentity, RefusesBlobsWithoutAnAlgorithmName) {
    const std::vector<std::pair<const char*, std::vector<std::uint8_t>>> cases = {
        {"empty", {}},
        {"short length", {0, 0, 0}},
        {"zero-length name", {0, 0, 0, 0, 1, 2}},
        {"name longer than blob", {0, 0, 0, 9, 's', 's', 'h'}},
        {"huge length", {0xff, 0xff, 0xff, 0xff, 's'}},
        {"control character in name", {0, 0, 0, 3, 's', '\n', 'h'}},
    };
    for (const auto& [name, blob] : cases) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(host_key_identity(std::span<const std::uint8_t>(blob)).has_value());
    }
    // A null key handle must also yield no identity.
    EXPECT_FALSE(host_key_identity(ssh_key{nullptr}).has_value());
}

}  // namespace
}  // namespace remote::ssh
