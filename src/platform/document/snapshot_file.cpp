/*
 * Reads and writes the snapshot file, laid out as a magic, the body, and a 32-byte BLAKE2b
 * checksum of the body alone. read_snapshot takes the size from fstat, then reads the three parts
 * in order into separate buffers. A missing file or the earlier magic yields no snapshot; any
 * other mismatch is an error. write_snapshot writes the same layout to a fresh "<path>.tmp", syncs
 * it and renames it over the target, so a failure leaves the old snapshot in place. Both loop over
 * short transfers and retry on EINTR.
 */
#include "platform/document/snapshot_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <sodium.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "platform/crypto.h"
#include "platform/os_error.h"
#include "platform/result.h"
#include "platform/unique_fd.h"

namespace remote::platform {

namespace {

using Checksum = std::array<std::uint8_t, 32>;

// Unkeyed libsodium generic hash with a 32-byte output, the same length that read_snapshot
// reserves for the trailer.
Checksum checksum(std::span<const std::uint8_t> body) {
    init_crypto();
    Checksum sum{};
    crypto_generichash(sum.data(), sum.size(), body.data(), body.size(), nullptr, 0);
    return sum;
}

// Loops until every byte is written, advancing past partial writes; an interrupted call is retried
// rather than reported.
[[nodiscard]] std::expected<void, std::string> write_all(int fd, const void* data, std::size_t size,
                                                         const std::filesystem::path& path) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(fmt::format("cannot write {}: {}", path.string(), os_error_text(errno)));
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return {};
}

}  // namespace

// Appends the suffix to the whole name instead of replacing the extension, so "document.db"
// becomes "document.db.snapshot".
std::filesystem::path snapshot_path(const std::filesystem::path& database) {
    return std::filesystem::path(database.string() + std::string(kSnapshotSuffix));
}

std::expected<std::optional<std::vector<std::uint8_t>>, std::string> read_snapshot(const std::filesystem::path& path) {
    // O_NONBLOCK keeps the open from hanging on a FIFO, which fstat then rejects; O_NOFOLLOW makes
    // a symlink fail the open.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) {
        // No file is not an error: the caller replays the change log.
        if (errno == ENOENT) return std::optional<std::vector<std::uint8_t>>{};
        return std::unexpected(fmt::format("cannot open {}: {}", path.string(), os_error_text(errno)));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return std::unexpected(fmt::format("{} is not a regular file", path.string()));
    const auto size = static_cast<std::size_t>(st.st_size);
    // The smallest valid file is the magic plus the checksum, with an empty body; with an 8-byte
    // magic, a 40-byte file gives a 0-byte body.
    if (size < kSnapshotMagic.size() + 32 || size > kMaxSnapshotBytes)
        return std::unexpected(fmt::format("{} is damaged: wrong size", path.string()));
    // Read straight into its three parts, so that the body (megabytes for a large library) is
    // held once and never copied.
    std::array<std::uint8_t, kSnapshotMagic.size()> magic{};
    std::vector<std::uint8_t> body(size - kSnapshotMagic.size() - 32);
    Checksum stored{};
    const auto read_exactly = [&](std::uint8_t* into, std::size_t n) -> std::expected<void, std::string> {
        std::size_t got = 0;
        while (got < n) {
            const ssize_t r = ::read(fd.get(), into + got, n - got);
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) return std::unexpected(fmt::format("cannot read {}: {}", path.string(), os_error_text(errno)));
            // End of file before n bytes means the file shrank after fstat.
            if (r == 0) return std::unexpected(fmt::format("{} is damaged: shorter than its size", path.string()));
            got += static_cast<std::size_t>(r);
        }
        return {};
    };
    REMOTE_TRY(read_exactly(magic.data(), magic.size()));
    // The earlier format ends the read before its body is touched.
    if (std::memcmp(magic.data(), kOldSnapshotMagic.data(), kOldSnapshotMagic.size()) == 0)
        return std::optional<std::vector<std::uint8_t>>{};
    if (std::memcmp(magic.data(), kSnapshotMagic.data(), kSnapshotMagic.size()) != 0)
        return std::unexpected(fmt::format("{} is not a snapshot", path.string()));
    REMOTE_TRY(read_exactly(body.data(), body.size()));
    REMOTE_TRY(read_exactly(stored.data(), stored.size()));
    // The checksum covers only the body, so a damaged magic is caught by the comparison above
    // instead.
    if (checksum(body) != stored)
        return std::unexpected(fmt::format("{} is damaged: checksum mismatch", path.string()));
    return std::optional<std::vector<std::uint8_t>>(std::move(body));
}

std::expected<void, std::string> write_snapshot(const std::filesystem::path& path, std::span<const std::uint8_t> body) {
    const std::filesystem::path tmp(path.string() + ".tmp");
    ::unlink(tmp.c_str());  // a leftover of an interrupted write, or a link someone put there
    // O_EXCL fails if anything reappears at tmp between the unlink and this open.
    UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) return std::unexpected(fmt::format("cannot create {}: {}", tmp.string(), os_error_text(errno)));
    const Checksum sum = checksum(body);
    // Each step runs only if the one before succeeded, so the first error is the one returned.
    auto written = write_all(fd.get(), kSnapshotMagic.data(), kSnapshotMagic.size(), tmp);
    if (written) written = write_all(fd.get(), body.data(), body.size(), tmp);
    if (written) written = write_all(fd.get(), sum.data(), sum.size(), tmp);
    // Syncing before the rename means the name never points at data not yet on disk.
    if (written && ::fsync(fd.get()) != 0)
        written = std::unexpected(fmt::format("cannot write {}: {}", tmp.string(), os_error_text(errno)));
    fd.reset();
    if (written && ::rename(tmp.c_str(), path.c_str()) != 0)
        written = std::unexpected(fmt::format("cannot replace {}: {}", path.string(), os_error_text(errno)));
    // On any failure the target is never renamed over, and the partial temporary file is removed.
    if (!written) ::unlink(tmp.c_str());
    return written;
}

}  // namespace remote::platform
