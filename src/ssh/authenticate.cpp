#include "ssh/authenticate.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

#include "platform/big_endian.h"
#include "platform/os_error.h"
#include "platform/result.h"
#include "platform/unique_fd.h"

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

}  // namespace

std::expected<ssh_key, std::string> load_private_key(const std::filesystem::path& path,
                                                     const platform::Secret* passphrase) {
    REMOTE_TRY_ASSIGN(auto text, read_key_file(path));
    ssh_key key = nullptr;
    const int rc =
        ssh_pki_import_privkey_base64(text.c_str(), passphrase ? passphrase->c_str() : nullptr, nullptr, nullptr, &key);
    if (rc == SSH_OK && key != nullptr) return key;
    if (looks_encrypted(text.c_str())) {
        return std::unexpected(std::string(passphrase
                                               ? "wrong passphrase or damaged key"
                                               : "the key is encrypted and REMOTE_SSH_KEY_PASSPHRASE is not set"));
    }
    return std::unexpected(std::string("not a private key this client can read"));
}

std::expected<void, std::string> authenticate(ssh_session session, const SshCredentials& credentials) {
    int rc = SSH_AUTH_ERROR;
    if (const auto* password = std::get_if<SshCredentials::Password>(&credentials.method)) {
        rc = ssh_userauth_password(session, nullptr, password->password.c_str());
    } else {
        const auto& public_key = std::get<SshCredentials::PublicKey>(credentials.method);
        REMOTE_TRY_ASSIGN_MAP(
            const ssh_key key, platform::error_context("load key " + public_key.key_path.string()),
            load_private_key(public_key.key_path, public_key.passphrase ? &*public_key.passphrase : nullptr));
        rc = ssh_userauth_publickey(session, nullptr, key);
        ssh_key_free(key);
    }
    switch (rc) {
    case SSH_AUTH_SUCCESS: return {};
    case SSH_AUTH_DENIED:
    case SSH_AUTH_PARTIAL: return std::unexpected(std::string("Authentication failed"));
    default: return std::unexpected(std::string(ssh_get_error(session)));
    }
}

}  // namespace remote::ssh
