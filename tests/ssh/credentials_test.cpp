#include "ssh/credentials.h"
#include "platform/environment.h"
#include "support/support.h"

namespace remote::ssh {
namespace {

using namespace remote::test;

constexpr const char* no_password = "no SSH password: set REMOTE_SSH_PASSWORD";
constexpr const char* no_key = "no SSH key: set REMOTE_SSH_KEY or add ~/.ssh/id_ed25519";
const std::string not_utf8 = "caf\xc3";  // a truncated two-byte sequence

struct CredentialCase {
    const char* name;
    bool public_key;
    std::optional<std::string> password, key, passphrase;
    // Entries made in ~/.ssh before the call: "f" regular file, "d" directory, "p" FIFO,
    // "l" dangling symbolic link.
    std::map<std::string, std::string> ssh_dir;
    // Expected: an error text, or a password, or a key path ("~/" is the home directory)
    // and passphrase.
    std::optional<std::string> error = {}, expect_password = {}, expect_key = {}, expect_passphrase = {};
};

TEST(SshCredentials, FromTheEnvironment) {
    const std::vector<CredentialCase> cases = {
        {"password unset", false, {}, {}, {}, {}, no_password},
        {"password empty is a password", false, "", {}, {}, {}, {}, ""},
        {"password", false, "s3cret pass", {}, {}, {}, {}, "s3cret pass"},
        {"password not UTF-8 counts as unset", false, not_utf8, {}, {}, {}, no_password},
        {"password flag ignores keys", false, {}, "/k", {}, {{"id_ed25519", "f"}}, no_password},
        {"key named, need not exist",
         true,
         "pw",
         "/nonexistent/key",
         {},
         {{"id_ed25519", "f"}},
         {},
         {},
         "/nonexistent/key"},
        {"key named relative, verbatim", true, {}, "keys/../k", "", {}, {}, {}, "keys/../k", ""},
        {"no key anywhere", true, "pw", {}, {}, {}, no_key},
        {"only ecdsa", true, {}, {}, {}, {{"id_ecdsa", "f"}}, {}, {}, "~/.ssh/id_ecdsa"},
        {"ed25519 wins",
         true,
         {},
         {},
         "phrase",
         {{"id_ecdsa", "f"}, {"id_ed25519", "f"}},
         {},
         {},
         "~/.ssh/id_ed25519",
         "phrase"},
        {"any kind of entry counts", true, {}, {}, {}, {{"id_ed25519", "d"}}, {}, {}, "~/.ssh/id_ed25519"},
        {"a FIFO counts and is not opened", true, {}, {}, {}, {{"id_ed25519", "p"}}, {}, {}, "~/.ssh/id_ed25519"},
        {"dangling link does not count",
         true,
         {},
         {},
         {},
         {{"id_ed25519", "l"}, {"id_ecdsa", "f"}},
         {},
         {},
         "~/.ssh/id_ecdsa"},
        {"key not UTF-8 counts as unset", true, {}, not_utf8, {}, {{"id_ecdsa", "f"}}, {}, {}, "~/.ssh/id_ecdsa"},
        {"passphrase not UTF-8 counts as unset", true, {}, "/k", not_utf8, {}, {}, {}, "/k"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir home;
        make_dir(home / ".ssh", 0700);
        for (const auto& [file, kind] : c.ssh_dir) {
            const auto path = home / ".ssh" / file;
            if (kind == "f") write_file(path, "not read");
            if (kind == "d") make_dir(path, 0700);
            if (kind == "p") ::mkfifo(path.c_str(), 0600);
            if (kind == "l") fs::create_symlink(home / "nowhere", path);
        }
        ScopedEnv env;
        env.set("HOME", home.path().string());
        auto put = [&](const char* var, const std::optional<std::string>& value) {
            if (value)
                env.set(var, *value);
            else
                env.unset(var);
        };
        put("REMOTE_SSH_PASSWORD", c.password);
        put("REMOTE_SSH_KEY", c.key);
        put("REMOTE_SSH_KEY_PASSPHRASE", c.passphrase);

        const auto candidates = default_key_candidates();
        const auto credentials = ssh_credentials(c.public_key, candidates);
        if (c.error) {
            ASSERT_FALSE(credentials.has_value());
            EXPECT_EQ(credentials.error(), *c.error);
        } else if (c.expect_password) {
            ASSERT_TRUE(credentials.has_value()) << credentials.error();
            const auto* password = std::get_if<SshCredentials::Password>(&credentials->method);
            ASSERT_NE(password, nullptr);
            EXPECT_EQ(password->password.reveal(), *c.expect_password);
        } else {
            ASSERT_TRUE(credentials.has_value()) << credentials.error();
            const auto* key = std::get_if<SshCredentials::PublicKey>(&credentials->method);
            ASSERT_NE(key, nullptr);
            const fs::path expected =
                c.expect_key->starts_with("~/") ? home / c.expect_key->substr(2) : fs::path(*c.expect_key);
            EXPECT_EQ(key->key_path, expected);
            ASSERT_EQ(key->passphrase.has_value(), c.expect_passphrase.has_value());
            if (key->passphrase) {
                EXPECT_EQ(key->passphrase->reveal(), *c.expect_passphrase);
            }
        }
    }
}

TEST(SshCredentials, DefaultKeyCandidatesFollowHome) {
    ScopedEnv env;
    env.set("HOME", "/h");
    EXPECT_EQ(default_key_candidates(), (std::vector<fs::path>{"/h/.ssh/id_ed25519", "/h/.ssh/id_ecdsa"}));
    env.set("HOME", "/h\xff");  // a path, whatever its bytes
    EXPECT_EQ(default_key_candidates(), (std::vector<fs::path>{"/h\xff/.ssh/id_ed25519", "/h\xff/.ssh/id_ecdsa"}));
    env.unset("HOME");
    EXPECT_EQ(default_key_candidates(), (std::vector<fs::path>{".ssh/id_ed25519", ".ssh/id_ecdsa"}));

    // Without HOME the candidates are looked up from the working directory.
    TempDir cwd_dir;
    ScopedCwd cwd(cwd_dir.path());
    env.unset("REMOTE_SSH_KEY").unset("REMOTE_SSH_KEY_PASSPHRASE");
    EXPECT_EQ(ssh_credentials(true, default_key_candidates()).error(), no_key);
    make_dir(cwd_dir / ".ssh", 0700);
    write_file(cwd_dir / ".ssh/id_ecdsa", "k");
    const auto credentials = ssh_credentials(true, default_key_candidates());
    ASSERT_TRUE(credentials.has_value());
    EXPECT_EQ(std::get<SshCredentials::PublicKey>(credentials->method).key_path, fs::path(".ssh/id_ecdsa"));
}

TEST(SshCredentials, LoginName) {
    struct Case {
        const char* profile_user;
        std::optional<std::string> user_env;
        const char* expected;
    };
    const std::vector<Case> cases = {
        {"alice", "bob", "alice"}, {"", "bob", "bob"}, {"", std::nullopt, "root"}, {"", not_utf8, "root"}};
    for (const auto& c : cases) {
        ScopedEnv env;
        if (c.user_env)
            env.set("USER", *c.user_env);
        else
            env.unset("USER");
        EXPECT_EQ(ssh_login_name(c.profile_user), c.expected);
    }
}

TEST(Environment, Utf8Validation) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"", true},
        {"plain ascii", true},
        {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x94\x91", true},  // é € and a four-byte character
        {"\xf4\x8f\xbf\xbf", true},                      // U+10FFFF
        {"\xc3", false},                                 // truncated
        {"\x80", false},                                 // stray continuation
        {"\xc0\xaf", false},                             // overlong '/'
        {"\xe0\x80\xaf", false},                         // overlong, three bytes
        {"\xed\xa0\x80", false},                         // surrogate U+D800
        {"\xf4\x90\x80\x80", false},                     // above U+10FFFF
        {"\xff", false},
        {"a\xe2\x82", false},
    };
    for (const auto& [bytes, valid] : cases)
        EXPECT_EQ(platform::is_valid_utf8(bytes), valid) << ::testing::PrintToString(bytes);
}

}  // namespace
}  // namespace remote::ssh
