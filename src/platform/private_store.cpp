#include "platform/private_store.h"

#include "platform/environment.h"
#include "platform/os_error.h"
#include "platform/result.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <system_error>

#include <fmt/format.h>

namespace remote::platform {
namespace {

constexpr std::string_view store_label = "SSH host-key store";
constexpr std::string_view not_private = " must not be accessible to group or other users";
constexpr mode_t group_or_other = 0077;
constexpr mode_t private_file_mode = 0600;
constexpr mode_t private_directory_mode = 0700;
// Temporary names are unique per process and call; this only bounds the retries when a
// stale one from an earlier crash happens to carry the same name.
constexpr int max_temporary_attempts = 64;

std::string system_error(int error) {
    return os_error_text(error);
}

[[nodiscard]] std::unexpected<std::string> last_error() {
    return std::unexpected(system_error(errno));
}

[[nodiscard]] std::expected<void, std::string> check_store_file_status(const struct stat& info) {
    if (!S_ISREG(info.st_mode)) return std::unexpected(fmt::format("{} must be a regular file", store_label));
    if ((info.st_mode & group_or_other) != 0) return std::unexpected(fmt::format("{}{}", store_label, not_private));
    return {};
}

[[nodiscard]] std::expected<UniqueFd, std::string> open_private_directory(const std::filesystem::path& directory,
                                                                          std::string_view label) {
    // O_PATH opens the entry itself, a symbolic link included, whatever its permissions;
    // fstat then tells what it is.
    UniqueFd fd(::open(directory.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return last_error();
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return last_error();
    if (!S_ISDIR(info.st_mode)) return std::unexpected(fmt::format("{} must be a real directory", label));
    if ((info.st_mode & group_or_other) != 0) return std::unexpected(fmt::format("{}{}", label, not_private));
    return fd;
}

[[nodiscard]] std::expected<void, std::string> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return last_error();
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

std::string temporary_name() {
    static std::atomic<unsigned long> counter{0};
    return fmt::format(".remote-trust-{}-{}.tmp", ::getpid(), counter.fetch_add(1));
}

// Creates the store directory (and its missing ancestors) and gives it mode 0700
// whatever the umask.
[[nodiscard]] std::expected<void, std::string> create_store_directory(const std::filesystem::path& directory) {
    std::error_code error;
    std::filesystem::create_directories(directory.parent_path(), error);
    if (error) return std::unexpected(os_error_text(error.value()));
    if (::mkdir(directory.c_str(), private_directory_mode) != 0) {
        // Someone else created it meanwhile: it is then an existing directory, only checked.
        if (errno == EEXIST) return {};
        return last_error();
    }
    UniqueFd fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return last_error();
    if (::fchmod(fd.get(), private_directory_mode) != 0) return last_error();
    return {};
}

}  // namespace

std::expected<void, std::string> check_private_directory(const std::filesystem::path& directory,
                                                         std::string_view label) {
    REMOTE_TRY_ASSIGN(auto fd, open_private_directory(directory, label));
    return {};
}

std::expected<PrivateStore, std::string> open_private_store(const std::filesystem::path& file) {
    const std::filesystem::path parent = file.parent_path();
    if (parent.empty()) return std::unexpected("SSH host-key store has no private parent directory");
    REMOTE_TRY_ASSIGN(auto directory, open_private_directory(parent, store_parent_label));

    // "dir/" names the directory itself: look at "." so that it is refused as not a file.
    std::string name = file.has_filename() ? file.filename().string() : std::string(1, '.');

    struct stat info {};
    if (::fstatat(directory.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) return last_error();
    } else {
        REMOTE_TRY(check_store_file_status(info));
    }
    return PrivateStore{std::move(directory), std::move(name)};
}

std::expected<void, std::string> check_private_file(const std::filesystem::path& file) {
    REMOTE_TRY_ASSIGN(auto store, open_private_store(file));
    return {};
}

std::expected<std::optional<std::string>, std::string> read_private_store(const PrivateStore& store) {
    // Non-blocking so that a FIFO put in place of the file cannot stall the open.
    UniqueFd fd(
        ::openat(store.directory.get(), store.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) {
        if (errno == ENOENT) return std::optional<std::string>();
        if (errno == ELOOP) return std::unexpected(fmt::format("{} must be a regular file", store_label));
        return last_error();
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return last_error();
    REMOTE_TRY(check_store_file_status(info));

    std::string contents;
    char buffer[16384];
    for (;;) {
        const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            return last_error();
        }
        if (got == 0) break;
        contents.append(buffer, static_cast<std::size_t>(got));
    }
    return std::optional<std::string>(std::move(contents));
}

std::expected<void, std::string> replace_private_store(const PrivateStore& store, std::string_view bytes) {
    const int directory = store.directory.get();
    std::string temporary;
    UniqueFd fd;
    for (int attempt = 0; attempt < max_temporary_attempts && !fd; ++attempt) {
        temporary = temporary_name();
        fd = UniqueFd(::openat(directory, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                               private_file_mode));
        if (!fd && errno != EEXIST) return last_error();
    }
    if (!fd) return std::unexpected(system_error(EEXIST));

    auto fail = [&](int error) {
        ::unlinkat(directory, temporary.c_str(), 0);
        return std::unexpected(system_error(error));
    };
    // The umask may have taken bits away from 0600.
    if (::fchmod(fd.get(), private_file_mode) != 0) return fail(errno);
    if (auto written = write_all(fd.get(), bytes); !written) {
        ::unlinkat(directory, temporary.c_str(), 0);
        return written;
    }
    if (::fsync(fd.get()) != 0) return fail(errno);
    // Closed here rather than by its owner so that a failed close (a lost write) is reported.
    if (::close(fd.release()) != 0) return fail(errno);
    if (::renameat(directory, temporary.c_str(), directory, store.name.c_str()) != 0) return fail(errno);

    // Make the rename itself durable. The directory is held as an O_PATH descriptor, which
    // cannot be synced, so open it again through itself.
    UniqueFd synced(::openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!synced) return last_error();
    if (::fsync(synced.get()) != 0) return last_error();
    return {};
}

std::expected<std::filesystem::path, std::string> known_hosts_path() {
    if (auto verbatim = environment_path("REMOTE_SSH_KNOWN_HOSTS")) {
        REMOTE_TRY(check_private_file(*verbatim));
        return *verbatim;
    }

    std::filesystem::path state;
    if (auto xdg = environment_path("XDG_STATE_HOME")) {
        state = std::move(*xdg);
    } else if (auto home = environment_path("HOME")) {
        state = *home / ".local" / "state";
    } else {
        return std::unexpected("no private state directory is available for SSH host trust");
    }

    const std::filesystem::path directory = state / "velto" / "remote";
    struct stat info {};
    if (::lstat(directory.c_str(), &info) != 0) {
        if (errno != ENOENT) return last_error();
        REMOTE_TRY(create_store_directory(directory));
    }
    REMOTE_TRY(check_private_directory(directory, store_parent_label));

    std::filesystem::path file = directory / "known-hosts.json";
    REMOTE_TRY(check_private_file(file));
    return file;
}

}  // namespace remote::platform
