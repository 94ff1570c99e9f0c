/*
 * Keeps the device's Ed25519 key pair, persisted as a 32-byte seed in hex after a fixed header
 * line in a private file. Reading parses only the exact form encode_seed writes. Creating writes a
 * temporary file and links it into place, so a second process never sees a partial file. A caller
 * that loses the race reads the winner's file on its next attempt. Every seed and file text that
 * is handled is wiped once it has been used.
 */
#include "device/identity.h"

#include "platform/crypto.h"
#include "platform/os_error.h"
#include "platform/private_store.h"
#include "platform/result.h"
#include "platform/secret.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

namespace remote::device {
namespace {

// Every step of making the identity file fails with the same words.
constexpr const char* kCannotCreateIdentity = "cannot create device identity";

// The file name is joined to the trust store's directory by device_identity_path.
constexpr std::string_view identity_file_name = "device-identity";
constexpr std::string_view file_header = "velto-device-identity-v1\n";
constexpr mode_t private_file_mode = 0600;

// Reads errno, so it must be called right after the failing system call.
[[nodiscard]] std::unexpected<std::string> last_error(std::string_view what) {
    return std::unexpected(fmt::format("{}: {}", what, platform::os_error_text(errno)));
}

// The result is the header plus 64 hex digits plus a newline, which is file_header.size() + 65
// bytes, the size decode_seed requires.
std::string encode_seed(const std::array<std::uint8_t, 32>& seed) {
    std::string text(file_header);
    // 65 bytes leaves room for the NUL that sodium_bin2hex writes, and that NUL is not appended.
    char hex[65];
    sodium_bin2hex(hex, sizeof hex, seed.data(), seed.size());
    text.append(hex, 64);
    text.push_back('\n');
    platform::wipe(hex, sizeof hex);
    return text;
}

// Takes the text by non-const reference because it wipes the caller's copy on every path, both
// success and failure.
[[nodiscard]] std::expected<DeviceIdentity, std::string> decode_seed(std::string& text) {
    const auto wipe = [&] { platform::wipe(text.data(), text.size()); };
    if (text.size() != file_header.size() + 65 || !text.starts_with(file_header) || text.back() != '\n') {
        wipe();
        return std::unexpected("device identity file is damaged");
    }
    std::array<std::uint8_t, 32> seed{};
    std::size_t length = 0;
    const char* hex = text.data() + file_header.size();
    bool lower = true;
    // sodium_hex2bin accepts capital letters, so they are rejected here to keep only lower-case
    // text, the form encode_seed writes.
    for (int i = 0; i < 64; ++i) lower = lower && !(hex[i] >= 'A' && hex[i] <= 'F');
    // A null ignore set makes any non-hex byte an error, and `length` must come out as exactly 32
    // bytes.
    const bool ok = lower && sodium_hex2bin(seed.data(), seed.size(), hex, 64, nullptr, &length, nullptr) == 0 &&
                    length == seed.size();
    wipe();
    if (!ok) return std::unexpected("device identity file is damaged");
    DeviceIdentity identity = DeviceIdentity::from_seed(seed);
    platform::wipe(seed.data(), seed.size());
    return identity;
}

// Loops until every byte is written, because write may take only part of the buffer. An
// interrupted call is retried.
[[nodiscard]] std::expected<void, std::string> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return last_error("cannot write device identity");
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

// Writes the new identity under a temporary name and links it to its final name, which
// fails when the name exists: so the file is never seen half written and never replaced.
// False when another process created it first.
[[nodiscard]] std::expected<bool, std::string> create_exclusively(const platform::PrivateStore& store,
                                                                  std::string_view bytes) {
    // The process id together with this per-process counter keeps temporary names distinct across
    // processes and across threads of one process.
    static std::atomic<unsigned> counter{0};
    const int directory = store.directory.get();
    const std::string temporary = fmt::format(".device-identity-{}-{}.tmp", ::getpid(), counter.fetch_add(1));
    // O_EXCL and O_NOFOLLOW refuse an existing file or a symbolic link under the temporary name.
    platform::UniqueFd fd(::openat(directory, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                   private_file_mode));
    if (!fd) return last_error(kCannotCreateIdentity);
    auto result = [&]() -> std::expected<bool, std::string> {
        // The mode given to openat is reduced by the umask, so fchmod sets exactly 0600.
        if (::fchmod(fd.get(), private_file_mode) != 0) return last_error(kCannotCreateIdentity);
        REMOTE_TRY(write_all(fd.get(), bytes));
        // Flushed before the link, so the name never points at data not yet on disk.
        if (::fsync(fd.get()) != 0) return last_error(kCannotCreateIdentity);
        if (::linkat(directory, temporary.c_str(), directory, store.name.c_str(), 0) != 0) {
            if (errno == EEXIST) return false;
            return last_error(kCannotCreateIdentity);
        }
        return true;
    }();
    ::unlinkat(directory, temporary.c_str(), 0);
    return result;
}

}  // namespace

// The seed is used once and wiped. Nothing is written to disk.
DeviceIdentity DeviceIdentity::generate() {
    platform::init_crypto();
    std::array<std::uint8_t, 32> seed{};
    randombytes_buf(seed.data(), seed.size());
    DeviceIdentity identity = from_seed(seed);
    platform::wipe(seed.data(), seed.size());
    return identity;
}

DeviceIdentity DeviceIdentity::from_seed(const std::array<std::uint8_t, 32>& seed) {
    platform::init_crypto();
    DeviceIdentity identity;
    // Fills the public half into the endpoint id and the 64-byte secret key in one step.
    crypto_sign_seed_keypair(identity.id_.key.data(), identity.secret_.data(), seed.data());
    return identity;
}

DeviceIdentity::DeviceIdentity(const DeviceIdentity& other) : id_(other.id_), secret_(other.secret_) {}

DeviceIdentity& DeviceIdentity::operator=(const DeviceIdentity& other) {
    id_ = other.id_;
    secret_ = other.secret_;
    return *this;
}

DeviceIdentity::~DeviceIdentity() {
    platform::wipe(secret_.data(), secret_.size());
}

// Produces a detached 64-byte signature. The message itself is not included.
Signature DeviceIdentity::sign(std::span<const std::uint8_t> message) const {
    Signature signature{};
    crypto_sign_detached(signature.data(), nullptr, message.data(), message.size(), secret_.data());
    return signature;
}

bool verify_signature(const doc::EndpointId& signer, std::span<const std::uint8_t> message,
                      const Signature& signature) {
    // Initialises the library here because a verifier may never have made a DeviceIdentity.
    platform::init_crypto();
    return crypto_sign_verify_detached(signature.data(), message.data(), message.size(), signer.key.data()) == 0;
}

std::expected<std::filesystem::path, std::string> device_identity_path() {
    REMOTE_TRY_ASSIGN(auto trust, platform::known_hosts_path());
    return trust.parent_path() / identity_file_name;
}

// Fails with a labelled error if the store cannot be opened or read. A damaged file is reported,
// not replaced.
std::expected<DeviceIdentity, std::string> load_or_create_identity(const std::filesystem::path& file) {
    const auto labelled = [](std::string error) {
        return std::unexpected(fmt::format("device identity file {}", error));
    };
    auto store = platform::open_private_store(file);
    if (!store) return labelled(std::move(store.error()));
    // Two attempts: the second reads the file another process created meanwhile.
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto existing = platform::read_private_store(*store);
        if (!existing) return labelled(std::move(existing.error()));
        // An existing file is always decoded and never overwritten, even when decoding fails.
        if (*existing) return decode_seed(**existing);

        std::array<std::uint8_t, 32> seed{};
        randombytes_buf(seed.data(), seed.size());
        std::string text = encode_seed(seed);
        auto created = create_exclusively(*store, text);
        platform::wipe(text.data(), text.size());
        if (!created) {
            platform::wipe(seed.data(), seed.size());
            return std::unexpected(std::move(created.error()));
        }
        // False means another process linked its file first. The fresh seed is wiped and the next
        // pass reads that file.
        if (*created) {
            DeviceIdentity identity = DeviceIdentity::from_seed(seed);
            platform::wipe(seed.data(), seed.size());
            return identity;
        }
        platform::wipe(seed.data(), seed.size());
    }
    // Reached only when both passes found no file yet lost the link race, meaning the winner's
    // file was removed between the two steps.
    return std::unexpected("device identity file vanished while it was being created");
}

// Each call reads the identity file again, or creates it if it is missing.
std::expected<std::string, std::string> own_endpoint_id_text() {
    REMOTE_TRY_ASSIGN(auto path, device_identity_path());
    REMOTE_TRY_ASSIGN(auto identity, load_or_create_identity(path));
    return identity.endpoint_id().to_string();
}

}  // namespace remote::device
