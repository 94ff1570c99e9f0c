#include "ssh/authenticate.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "platform/big_endian.h"
#include "platform/environment.h"
#include "platform/os_error.h"
#include "platform/result.h"
#include "platform/unique_fd.h"
#include "platform/utf8.h"

namespace remote::ssh {
namespace {

// Private key files are a few KiB; anything far larger is not one, and is not read whole.
constexpr std::size_t max_key_file_bytes = 1 << 20;

// The key file's text, NUL-terminated.
[[nodiscard]] std::expected<platform::Secret, std::string> read_key_file(const std::filesystem::path& path) {
    platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!fd) return std::unexpected(platform::os_error_text(errno));
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return std::unexpected(platform::os_error_text(errno));
    if (!S_ISREG(info.st_mode)) return std::unexpected(std::string("not a regular file"));
    if (static_cast<std::uint64_t>(info.st_size) > max_key_file_bytes) {
        return std::unexpected(std::string("file is too large for a private key"));
    }
    // Sized once (one byte more than the file, to notice growth), so the secret text is
    // never copied by a growing buffer.
    const std::size_t room = static_cast<std::size_t>(info.st_size) + 1;
    platform::Secret out = platform::Secret::zeroed(room);
    std::size_t used = 0;
    for (;;) {
        const ssize_t got = ::read(fd.get(), out.data() + used, room - used);
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(platform::os_error_text(errno));
        }
        if (got == 0) break;
        used += static_cast<std::size_t>(got);
        if (used == room) return std::unexpected(std::string("file changed while it was read"));
    }
    return out;  // zero from `used` on
}

// Whether the key text is one that needs a passphrase: a PEM key marked encrypted, or an
// OpenSSH key whose cipher is not "none".
bool looks_encrypted(std::string_view text) {
    if (text.find("ENCRYPTED") != std::string_view::npos) return true;
    constexpr std::string_view begin = "-----BEGIN OPENSSH PRIVATE KEY-----";
    constexpr std::string_view end = "-----END OPENSSH PRIVATE KEY-----";
    const auto start = text.find(begin);
    const auto stop = text.find(end);
    if (start == std::string_view::npos || stop == std::string_view::npos || stop < start) return false;
    const std::string_view body = text.substr(start + begin.size(), stop - start - begin.size());
    // The header is "openssh-key-v1\0" then the cipher name as an SSH string: the first
    // 64 bytes are enough, so only a short prefix of the Base64 is decoded.
    std::string prefix;
    for (const char c : body) {
        if (c == '\n' || c == '\r' || c == ' ' || c == '\t') continue;
        prefix.push_back(c);
        if (prefix.size() == 88) break;
    }
    prefix.resize(prefix.size() / 4 * 4);
    unsigned char header[66] = {};
    std::size_t length = 0;
    const bool decoded = sodium_base642bin(header, sizeof header, prefix.data(), prefix.size(), nullptr, &length,
                                           nullptr, sodium_base64_VARIANT_ORIGINAL) == 0;
    platform::wipe(prefix.data(), prefix.size());
    constexpr std::string_view magic{"openssh-key-v1\0", 15};
    if (!decoded || length < magic.size() + 4 ||
        std::string_view(reinterpret_cast<char*>(header), magic.size()) != magic) {
        return false;
    }
    const unsigned char* p = header + magic.size();
    const std::size_t name_length = platform::load_be<std::uint32_t>(p);
    if (name_length > length - magic.size() - 4) return false;
    return std::string_view(reinterpret_cast<const char*>(p + 4), name_length) != "none";
}

// The agent answers a list request with one message; a few hundred keys fit in far less.
constexpr std::size_t max_agent_answer = 256 * 1024;
// How long the agent may take to answer.
constexpr int agent_timeout_seconds = 2;
// Methods a server may chain (a password, then a one-time code...) before we give up.
constexpr int max_factors = 4;
// Wrong passphrases for one key before it counts as not usable.
constexpr int max_passphrase_asks = 3;

struct PrivateKeyDeleter {
    void operator()(ssh_key key) const { ssh_key_free(key); }
};
using OwnedKey = std::unique_ptr<std::remove_pointer_t<ssh_key>, PrivateKeyDeleter>;

bool write_all(int fd, const unsigned char* bytes, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::send(fd, bytes, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool read_all(int fd, unsigned char* bytes, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::recv(fd, bytes, size, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// What one login step came to, for the methods that go on after a refusal.
enum class Step { Done, Partial, Refused };

// How long one wait for the server's reply to a login request lasts before the connection is
// looked at again. A server that stops taking attempts hangs up instead of replying, and
// libssh notices that only once its wait is over.
constexpr std::chrono::milliseconds reply_slice{250};

// One login request and the server's reply, within the connect deadline: libssh waits in
// slices and picks up the same request again until the reply is there or the server is gone.
template <typename Call>
[[nodiscard]] std::expected<int, std::string> request(ssh_session session, const LoginPrompter& prompter, Call call) {
    for (;;) {
        REMOTE_TRY(prompter.next_step(reply_slice));
        const int rc = call();
        if (rc != SSH_AUTH_AGAIN) return rc;
        if (ssh_is_connected(session) == 0) return SSH_AUTH_ERROR;
    }
}

[[nodiscard]] std::expected<Step, std::string> step_result(ssh_session session, std::expected<int, std::string> rc) {
    if (!rc) return std::unexpected(std::move(rc.error()));
    switch (*rc) {
    case SSH_AUTH_SUCCESS: return Step::Done;
    case SSH_AUTH_PARTIAL: return Step::Partial;
    case SSH_AUTH_DENIED: return Step::Refused;
    default: return std::unexpected(std::string(ssh_get_error(session)));
    }
}

// A failure once the server has refused at least once and then hung up: it stops taking
// attempts, and the refusal is what the person needs to hear.
std::string after_refusal(ssh_session session, std::string error) {
    return ssh_is_connected(session) == 0 ? std::string(auth_failed_text) : std::move(error);
}

// A key file's private half, or why it cannot be used.
struct Unlocked {
    OwnedKey key;         // none when the file cannot be used
    std::string problem;  // then why
};

// The key's private half, asking for its passphrase when the environment gave none and the
// key is encrypted, again after a wrong one. The error is the person's cancel or silence.
[[nodiscard]] std::expected<Unlocked, std::string> unlock_key(const std::filesystem::path& path,
                                                              const platform::Secret* given,
                                                              const LoginPrompter& prompter) {
    auto key = load_private_key(path, given);
    if (key) return Unlocked{OwnedKey(*key), {}};
    if (given != nullptr || key.error() != key_needs_passphrase_text) return Unlocked{nullptr, key.error()};
    std::string retry;
    for (int ask = 0; ask < max_passphrase_asks; ++ask) {
        REMOTE_TRY_ASSIGN(const platform::Secret passphrase,
                          prompter.ask("Passphrase for " + shown_key_path(path), retry, "passphrase " + path.string()));
        key = load_private_key(path, &passphrase);
        if (key) return Unlocked{OwnedKey(*key), {}};
        if (key.error() != wrong_passphrase_text) break;
        retry = "Wrong passphrase";
    }
    return Unlocked{nullptr, key.error()};
}

// One key file: its public half offered first when it lies beside it, so that a key the
// server would refuse costs no passphrase. `outcome` says how it went.
[[nodiscard]] std::expected<Step, std::string> try_key_file(ssh_session session, const std::filesystem::path& path,
                                                            const platform::Secret* passphrase,
                                                            const LoginPrompter& prompter, std::string& outcome) {
    const std::filesystem::path public_path = path.string() + ".pub";
    ssh_key raw_public = nullptr;
    if (ssh_pki_import_pubkey_file(public_path.c_str(), &raw_public) == SSH_OK && raw_public != nullptr) {
        const OwnedKey public_key(raw_public);
        REMOTE_TRY_ASSIGN(const Step offered, step_result(session, request(session, prompter, [&] {
                                                              return ssh_userauth_try_publickey(session, nullptr,
                                                                                                public_key.get());
                                                          })));
        if (offered == Step::Refused) {
            outcome = "refused";
            return Step::Refused;
        }
    }
    REMOTE_TRY_ASSIGN(Unlocked unlocked, unlock_key(path, passphrase, prompter));
    if (!unlocked.key) {
        outcome = std::move(unlocked.problem);
        return Step::Refused;
    }
    REMOTE_TRY_ASSIGN(const Step step, step_result(session, request(session, prompter, [&] {
                                                       return ssh_userauth_publickey(session, nullptr,
                                                                                     unlocked.key.get());
                                                   })));
    outcome = step == Step::Refused ? "refused" : "accepted";
    return step;
}

// The password, asked for until it is taken or the server stops taking attempts.
[[nodiscard]] std::expected<Step, std::string> ask_password(ssh_session session, std::string_view where,
                                                            const LoginPrompter& prompter) {
    std::string retry;
    for (int ask = 0; ask < max_secret_asks; ++ask) {
        REMOTE_TRY_ASSIGN(const platform::Secret password,
                          prompter.ask("Password for " + std::string(where), retry, "password"));
        auto step = step_result(session, request(session, prompter, [&] {
                                    return ssh_userauth_password(session, nullptr, password.c_str());
                                }));
        if (!step) return std::unexpected(after_refusal(session, step.error()));
        if (*step != Step::Refused) return *step;
        if ((ssh_userauth_list(session, nullptr) & SSH_AUTH_METHOD_PASSWORD) == 0) break;
        retry = std::string(auth_failed_text);
    }
    return Step::Refused;
}

// The server's own questions (a one-time code, a second factor), each shown as it words
// them, asked again after a refusal until the server stops taking attempts.
[[nodiscard]] std::expected<Step, std::string> answer_questions(ssh_session session, const LoginPrompter& prompter) {
    std::string retry;
    for (int round = 0; round < max_secret_asks; ++round) {
        REMOTE_TRY_ASSIGN(int rc,
                          request(session, prompter, [&] { return ssh_userauth_kbdint(session, nullptr, nullptr); }));
        // One exchange can hold several questions and be followed by more; libssh bounds how
        // many prompts one message may carry, and we bound the exchanges.
        for (int exchange = 0; rc == SSH_AUTH_INFO && exchange < max_secret_asks; ++exchange) {
            const int count = ssh_userauth_kbdint_getnprompts(session);
            const std::string instruction = shown_prompt(ssh_userauth_kbdint_getinstruction(session));
            for (int i = 0; i < count; ++i) {
                char echo = 0;
                const char* asked = ssh_userauth_kbdint_getprompt(session, static_cast<unsigned>(i), &echo);
                std::string prompt = shown_prompt(asked != nullptr ? asked : "");
                if (!instruction.empty()) prompt = instruction + " " + prompt;
                REMOTE_TRY_ASSIGN(const platform::Secret answer, prompter.ask(std::move(prompt), retry, {}));
                retry.clear();
                if (ssh_userauth_kbdint_setanswer(session, static_cast<unsigned>(i), answer.c_str()) != 0) {
                    return std::unexpected(std::string(ssh_get_error(session)));
                }
            }
            REMOTE_TRY_ASSIGN(
                rc, request(session, prompter, [&] { return ssh_userauth_kbdint(session, nullptr, nullptr); }));
        }
        if (rc == SSH_AUTH_INFO) return Step::Refused;
        auto step = step_result(session, rc);
        if (!step) return std::unexpected(after_refusal(session, step.error()));
        if (*step != Step::Refused) return *step;
        if ((ssh_userauth_list(session, nullptr) & SSH_AUTH_METHOD_INTERACTIVE) == 0) break;
        retry = std::string(auth_failed_text);
    }
    return Step::Refused;
}

// The password or the server's questions, whichever the server takes now; after a partial
// success (a server that wants a second factor) whatever it asks for next.
[[nodiscard]] std::expected<Step, std::string> ask_person(ssh_session session, std::string_view where,
                                                          const LoginPrompter& prompter,
                                                          std::vector<std::string>& tried) {
    for (int factor = 0; factor < max_factors; ++factor) {
        const int methods = ssh_userauth_list(session, nullptr);
        std::expected<Step, std::string> step = Step::Refused;
        if (methods & SSH_AUTH_METHOD_PASSWORD) {
            tried.emplace_back("password");
            step = ask_password(session, where, prompter);
        } else if (methods & SSH_AUTH_METHOD_INTERACTIVE) {
            tried.emplace_back("keyboard-interactive");
            step = answer_questions(session, prompter);
        }
        if (!step || *step != Step::Partial) return step;
    }
    return Step::Refused;
}

[[nodiscard]] std::expected<void, std::string> finish(std::expected<Step, std::string> step) {
    if (!step) return std::unexpected(std::move(step.error()));
    if (*step == Step::Done) return {};
    return std::unexpected(std::string(auth_failed_text));
}

[[nodiscard]] std::expected<void, std::string> agent_and_keys(ssh_session session,
                                                              const SshCredentials::AgentAndKeys& method,
                                                              std::string_view where, const LoginPrompter& prompter) {
    std::vector<std::string> tried;
    const auto failed = [&] {
        if (tried.empty()) return std::string(auth_failed_text);
        return fmt::format("{}: tried {}", auth_failed_text, fmt::join(tried, ", "));
    };

    if (method.agent && (ssh_userauth_list(session, nullptr) & SSH_AUTH_METHOD_PUBLICKEY)) {
        const auto socket = platform::environment_path("SSH_AUTH_SOCK");
        const auto count = socket ? agent_identity_count(*socket) : std::nullopt;
        if (count != std::optional<std::size_t>(0)) {
            REMOTE_TRY_ASSIGN(const int rc,
                              request(session, prompter, [&] { return ssh_userauth_agent(session, nullptr); }));
            tried.push_back(count ? fmt::format("agent ({} key{})", *count, *count == 1 ? "" : "s")
                                  : std::string("agent"));
            if (rc == SSH_AUTH_SUCCESS) return {};
            if (rc == SSH_AUTH_ERROR && ssh_is_connected(session) == 0) {
                return std::unexpected(std::string(ssh_get_error(session)));
            }
        } else {
            tried.emplace_back("agent (no keys)");
        }
    }
    const platform::Secret* passphrase = method.passphrase ? &*method.passphrase : nullptr;
    for (const auto& path : method.candidates) {
        if ((ssh_userauth_list(session, nullptr) & SSH_AUTH_METHOD_PUBLICKEY) == 0) break;
        struct stat info {};
        if (::stat(path.c_str(), &info) != 0) continue;
        std::string outcome;
        auto step = try_key_file(session, path, passphrase, prompter, outcome);
        if (!step) return std::unexpected(after_refusal(session, step.error()));
        tried.push_back(shown_key_path(path) + ": " + outcome);
        if (*step == Step::Done) return {};
        if (*step == Step::Partial) break;
    }
    auto step = ask_person(session, where, prompter, tried);
    // A server that hangs up after the last refusal still hears what was tried.
    if (!step) return std::unexpected(step.error() == auth_failed_text ? failed() : std::move(step.error()));
    if (*step == Step::Done) return {};
    return std::unexpected(failed());
}

}  // namespace

std::expected<ssh_key, std::string> load_private_key(const std::filesystem::path& path,
                                                     const platform::Secret* passphrase) {
    REMOTE_TRY_ASSIGN(auto text, read_key_file(path));
    ssh_key key = nullptr;
    const int rc =
        ssh_pki_import_privkey_base64(text.c_str(), passphrase ? passphrase->c_str() : nullptr, nullptr, nullptr, &key);
    if (rc == SSH_OK && key != nullptr) return key;
    if (looks_encrypted(text.c_str())) {
        return std::unexpected(std::string(passphrase ? wrong_passphrase_text : key_needs_passphrase_text));
    }
    return std::unexpected(std::string("not a private key this client can read"));
}

std::expected<void, std::string> authenticate(ssh_session session, const SshCredentials& credentials,
                                              std::string_view where, const LoginPrompter& prompter) {
    if (const auto* password = std::get_if<SshCredentials::Password>(&credentials.method)) {
        if (password->password) {
            return finish(step_result(session, request(session, prompter, [&] {
                                          return ssh_userauth_password(session, nullptr, password->password->c_str());
                                      })));
        }
        // The "none" request asks the server which methods it takes.
        REMOTE_TRY_ASSIGN(
            const Step probed,
            step_result(session, request(session, prompter, [&] { return ssh_userauth_none(session, nullptr); })));
        if (probed == Step::Done) return {};
        std::vector<std::string> tried;
        return finish(ask_person(session, where, prompter, tried));
    }
    if (const auto* named = std::get_if<SshCredentials::PublicKey>(&credentials.method)) {
        REMOTE_TRY_ASSIGN(Unlocked unlocked,
                          unlock_key(named->key_path, named->passphrase ? &*named->passphrase : nullptr, prompter));
        if (!unlocked.key) return std::unexpected("load key " + named->key_path.string() + ": " + unlocked.problem);
        return finish(step_result(session, request(session, prompter, [&] {
                                      return ssh_userauth_publickey(session, nullptr, unlocked.key.get());
                                  })));
    }
    REMOTE_TRY_ASSIGN(
        const Step probed,
        step_result(session, request(session, prompter, [&] { return ssh_userauth_none(session, nullptr); })));
    if (probed == Step::Done) return {};
    return agent_and_keys(session, std::get<SshCredentials::AgentAndKeys>(credentials.method), where, prompter);
}

std::optional<std::size_t> agent_identity_count(const std::filesystem::path& socket_path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = socket_path.string();
    if (path.empty() || path.size() >= sizeof address.sun_path) return std::nullopt;
    std::memcpy(address.sun_path, path.data(), path.size());
    platform::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return std::nullopt;
    const timeval limit{agent_timeout_seconds, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return std::nullopt;
    // SSH_AGENTC_REQUEST_IDENTITIES (11); the answer is SSH_AGENT_IDENTITIES_ANSWER (12)
    // followed by the number of keys.
    constexpr unsigned char request[] = {0, 0, 0, 1, 11};
    if (!write_all(fd.get(), request, sizeof request)) return std::nullopt;
    unsigned char length_bytes[4];
    if (!read_all(fd.get(), length_bytes, sizeof length_bytes)) return std::nullopt;
    const std::size_t length = platform::load_be<std::uint32_t>(length_bytes);
    if (length < 5 || length > max_agent_answer) return std::nullopt;
    unsigned char head[5];
    if (!read_all(fd.get(), head, sizeof head) || head[0] != 12) return std::nullopt;
    return platform::load_be<std::uint32_t>(head + 1);
}

std::string shown_prompt(std::string_view server_text) {
    const std::string valid = platform::utf8::lossy(server_text);
    std::string out;
    std::size_t chars = 0;
    for (std::size_t pos = 0; pos < valid.size() && chars < max_prompt_chars; ++chars) {
        char32_t c = platform::utf8::next(valid, pos);
        if (c < 0x20 || c == 0x7f || (c >= 0x80 && c < 0xa0)) c = U' ';
        platform::utf8::append(out, c);
    }
    // Trailing spaces of "Password: " and the like are no part of what is shown.
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

}  // namespace remote::ssh
