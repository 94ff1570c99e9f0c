/*
 * Tests how SSH credentials are assembled from environment variables: a password, a named key file
 * with an optional passphrase, or agent use plus default key candidates under HOME. Each case sets
 * or unsets REMOTE_SSH_PASSWORD, REMOTE_SSH_KEY, REMOTE_SSH_KEY_PASSPHRASE and SSH_AUTH_SOCK,
 * calls ssh_credentials, and checks which variant alternative comes back and what it holds.
 * Further tests cover the candidate paths, the login-name fallback and the UTF-8 validator that
 * makes malformed values count as unset.
 */
#include "ssh/credentials.h"
#include "platform/environment.h"
#include "support/support.h"

namespace remote::ssh {
namespace {

using namespace remote::test;

// Used wherever a case needs a variable that is set but must be treated as unset.
const std::string not_utf8 = "caf\xc3";  // a truncated two-byte sequence

// Aggregate initialisation fills fields in order, so a case may stop after method and the trailing
// expectations default to none and false.
struct CredentialCase {
    const char* name;
    bool public_key;
    std::optional<std::string> password, key, passphrase, agent_socket;
    // Expected, by method: the password (none: asked for), the named key, or the agent flag
    // with the usual keys; the passphrase for either kind of key.
    enum class Method { Password, NamedKey, AgentAndKeys } method;
    // Holds the password for the Password method and the passphrase for either key method; none
    // means the secret is to be asked for later.
    std::optional<std::string> expect_secret = {};
    std::optional<std::string> expect_key = {};
    bool expect_agent = false;
};

TEST(SshCredentials, FromTheEnvironmentWithWhatIsMissingAskedLater) {
    using Method = CredentialCase::Method;
    // With public_key false the Password method is chosen even when a key and an agent socket are
    // set; with a key named, the password variable is ignored and the file need not exist.
    const std::vector<CredentialCase> cases = {
        {"password unset: asked", false, {}, {}, {}, {}, Method::Password},
        {"password empty is a password", false, "", {}, {}, {}, Method::Password, ""},
        {"password", false, "s3cret pass", {}, {}, {}, Method::Password, "s3cret pass"},
        {"password not UTF-8 counts as unset", false, not_utf8, {}, {}, {}, Method::Password},
        {"password flag ignores keys", false, {}, "/k", {}, "/agent", Method::Password},
        {"key named, need not exist",
         true,
         "pw",
         "/nonexistent/key",
         {},
         "/agent",
         Method::NamedKey,
         {},
         "/nonexistent/key"},
        {"key named relative, verbatim", true, {}, "keys/../k", "", {}, Method::NamedKey, "", "keys/../k"},
        {"passphrase not UTF-8 counts as unset", true, {}, "/k", not_utf8, {}, Method::NamedKey, {}, "/k"},
        {"no key named, no agent", true, "pw", {}, {}, {}, Method::AgentAndKeys},
        {"no key named, agent", true, {}, {}, "phrase", "/run/agent.sock", Method::AgentAndKeys, "phrase", {}, true},
        {"key not UTF-8 counts as unset", true, {}, not_utf8, {}, "/a", Method::AgentAndKeys, {}, {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEnv env;
        // HOME is fixed so that default_key_candidates gives a known list, which AgentAndKeys must
        // carry unchanged.
        env.set("HOME", "/home/someone");
        // An absent optional unsets the variable, which keeps "no variable" distinct from an empty
        // string.
        auto put = [&](const char* var, const std::optional<std::string>& value) {
            if (value)
                env.set(var, *value);
            else
                env.unset(var);
        };
        put("REMOTE_SSH_PASSWORD", c.password);
        put("REMOTE_SSH_KEY", c.key);
        put("REMOTE_SSH_KEY_PASSPHRASE", c.passphrase);
        put("SSH_AUTH_SOCK", c.agent_socket);

        // Candidates are computed inside the same ScopedEnv, so they see the HOME set above.
        const auto candidates = default_key_candidates();
        const auto credentials = ssh_credentials(c.public_key, candidates);
        // Every case is expected to succeed; on failure the error is printed.
        ASSERT_TRUE(credentials.has_value()) << credentials.error();
        // Secrets are revealed to plain strings so they compare directly with the expectations; no
        // secret stays nullopt.
        const auto shown = [](const std::optional<platform::Secret>& secret) -> std::optional<std::string> {
            if (!secret) return std::nullopt;
            return std::string(secret->reveal());
        };
        switch (c.method) {
        case CredentialCase::Method::Password: {
            // get_if yields null when the variant holds another alternative, so the ASSERT checks
            // which method was chosen before its fields are read.
            const auto* password = std::get_if<SshCredentials::Password>(&credentials->method);
            ASSERT_NE(password, nullptr);
            EXPECT_EQ(shown(password->password), c.expect_secret);
            break;
        }
        case CredentialCase::Method::NamedKey: {
            const auto* key = std::get_if<SshCredentials::PublicKey>(&credentials->method);
            ASSERT_NE(key, nullptr);
            // The path is kept verbatim: "keys/../k" is not normalised or made absolute.
            EXPECT_EQ(key->key_path, fs::path(*c.expect_key));
            EXPECT_EQ(shown(key->passphrase), c.expect_secret);
            break;
        }
        case CredentialCase::Method::AgentAndKeys: {
            const auto* usual = std::get_if<SshCredentials::AgentAndKeys>(&credentials->method);
            ASSERT_NE(usual, nullptr);
            // The agent flag follows SSH_AUTH_SOCK alone: in the "/a" case it is true even though
            // the key variable was ignored as not UTF-8.
            EXPECT_EQ(usual->agent, c.expect_agent);
            EXPECT_EQ(usual->candidates, candidates);
            EXPECT_EQ(shown(usual->passphrase), c.expect_secret);
            break;
        }
        }
    }
}

// The candidates come in a fixed order, and shown_key_path abbreviates to ~ only paths under HOME.
TEST(SshCredentials, DefaultKeyCandidatesFollowHome) {
    ScopedEnv env;
    env.set("HOME", "/h");
    EXPECT_EQ(default_key_candidates(),
              (std::vector<fs::path>{"/h/.ssh/id_ed25519", "/h/.ssh/id_ecdsa", "/h/.ssh/id_rsa"}));
    EXPECT_EQ(shown_key_path("/h/.ssh/id_rsa"), "~/.ssh/id_rsa");
    EXPECT_EQ(shown_key_path("/elsewhere/id_rsa"), "/elsewhere/id_rsa");
    // HOME is used as raw path bytes with no UTF-8 check, unlike the credential variables.
    env.set("HOME", "/h\xff");  // a path, whatever its bytes
    EXPECT_EQ(default_key_candidates().front(), fs::path("/h\xff/.ssh/id_ed25519"));
    // With HOME unset, the candidates become relative paths.
    env.unset("HOME");
    EXPECT_EQ(default_key_candidates(), (std::vector<fs::path>{".ssh/id_ed25519", ".ssh/id_ecdsa", ".ssh/id_rsa"}));
}

// The profile's user wins; an empty one falls back to USER, and then to "root" when USER is unset
// or not UTF-8.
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

// The validator must reject well-formed byte patterns that encode forbidden values (overlong
// forms, surrogates, values above the top code point), not only truncated or stray bytes.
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
