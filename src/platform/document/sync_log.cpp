/*
 * Frames, reads and appends the replica change logs of the sync folder. sync_log_record builds one
 * record, and scan_sync_log walks a buffer of records until one is short, out of range or fails
 * its hash. OwnSyncLog::open runs that scan over its own log chunk by chunk to find where the last
 * whole record ends. It has copy_tail_aside save whatever follows to a dated private file, then
 * cuts it off, so new records always follow a complete one. The device, inode and end offset kept
 * by open are what append checks before each write.
 */
#include "platform/document/sync_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <utility>

#include "platform/os_error.h"

namespace remote::platform {

namespace {

constexpr const char* kOtherLinks = "has other hard links; not written through them";
constexpr const char* kDeleted = "was deleted";
constexpr const char* kIncompleteRecord = "incomplete record";

// write() may take fewer bytes than asked, so this loops; EINTR retries, and a zero return becomes
// "short write" rather than spinning forever.
[[nodiscard]] std::expected<void, std::string> write_all(int fd, const std::uint8_t* data, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, data + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::unexpected(n < 0 ? os_error_text(errno) : std::string("short write"));
        done += static_cast<std::size_t>(n);
    }
    return {};
}

// Copies bytes [from, size) of `fd` (at most kMaxSetAsideBytes) into a new private file next to
// `log`, flushed to disk before the caller cuts them off. Returns the copy and the bytes kept.
[[nodiscard]] std::expected<std::pair<std::filesystem::path, std::size_t>, std::string> copy_tail_aside(
    int fd, const std::filesystem::path& log, std::size_t from, std::size_t size) {
    // The name carries the current UTC second; on EEXIST it tries "<base>.1" up to "<base>.99", so
    // two repairs in the same second keep separate copies. O_EXCL|O_NOFOLLOW never opens an
    // existing file or link.
    const std::string base = set_aside_name(log.filename().string(), std::time(nullptr));
    for (int attempt = 0; attempt < 100; ++attempt) {
        const auto aside = log.parent_path() / (attempt == 0 ? base : fmt::format("{}.{}", base, attempt));
        UniqueFd out(::open(aside.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!out) {
            if (errno == EEXIST) continue;
            return std::unexpected(
                fmt::format("cannot set the damaged part aside in {}: {}", aside.string(), os_error_text(errno)));
        }
        // The copy is capped: a 100 MiB tail keeps 64 MiB. The buffer is at most 1 MiB, so memory
        // stays bounded whatever the tail's size.
        const std::size_t keep = std::min(size - from, kMaxSetAsideBytes);
        std::vector<std::uint8_t> buf(std::min<std::size_t>(keep, 1u << 20));
        std::string error;
        for (std::size_t done = 0; done < keep && error.empty();) {
            const ssize_t n =
                ::pread(fd, buf.data(), std::min(buf.size(), keep - done), static_cast<off_t>(from + done));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                error = n < 0 ? os_error_text(errno) : "the log shrank while it was read";
                break;
            }
            if (auto w = write_all(out.get(), buf.data(), static_cast<std::size_t>(n)); !w) error = w.error();
            done += static_cast<std::size_t>(n);
        }
        // The copy is flushed before returning because the caller truncates the log next; a crash
        // between the two must not lose both.
        if (error.empty() && ::fsync(out.get()) != 0) error = os_error_text(errno);
        if (!error.empty()) {
            ::unlink(aside.c_str());
            return std::unexpected(fmt::format("cannot set the damaged part aside in {}: {}", aside.string(), error));
        }
        return std::pair{aside, keep};
    }
    return std::unexpected("cannot set the damaged part aside: no free name next to the log");
}

}  // namespace

// Layout is a 4-byte little-endian length, the body, then the 32-byte hash: a 5-byte change gives
// 41 bytes starting 05 00 00 00.
std::vector<std::uint8_t> sync_log_record(const EncodedChange& change) {
    std::vector<std::uint8_t> out;
    out.reserve(change.bytes.size() + kRecordOverhead);
    const auto n = static_cast<std::uint32_t>(change.bytes.size());
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
    out.insert(out.end(), change.bytes.begin(), change.bytes.end());
    out.insert(out.end(), change.hash.begin(), change.hash.end());
    return out;
}

// Only offset 0 checks the magic. Comparing just the bytes present means a 3-byte file matching
// the magic's start is "waiting", not foreign.
LogScan scan_sync_log(std::span<const std::uint8_t> data, std::size_t offset) {
    LogScan scan;
    std::size_t pos = 0;
    if (offset == 0) {
        const std::size_t n = std::min(data.size(), kSyncLogMagic.size());
        if (std::memcmp(data.data(), kSyncLogMagic.data(), n) != 0) {
            scan.problem = "not a change log (bad magic)";
            return scan;
        }
        if (n < kSyncLogMagic.size()) {
            scan.waiting = true;
            scan.problem = "incomplete header";
            return scan;
        }
        pos = n;
        scan.consumed = pos;
    }
    while (pos < data.size()) {
        if (data.size() - pos < 4) {
            scan.waiting = true;
            scan.problem = kIncompleteRecord;
            break;
        }
        std::uint32_t len = 0;
        for (int i = 0; i < 4; ++i) len |= std::uint32_t{data[pos + i]} << (8 * i);
        // A zero or oversized length can never become a record, so `waiting` stays false and
        // callers treat it as lasting damage.
        if (len == 0 || len > kMaxChangeBytes) {
            scan.problem = fmt::format("record length {} out of range", len);
            break;
        }
        // pos + 4 <= size was checked above, so this subtraction cannot wrap.
        if (data.size() - pos - 4 < std::size_t{len} + 32) {
            scan.waiting = true;
            scan.problem = kIncompleteRecord;
            break;
        }
        const auto body = data.subspan(pos + 4, len);
        ChangeHash hash;
        std::memcpy(hash.data(), data.data() + pos + 4 + len, 32);
        if (hash_change(body) != hash) {
            // Possibly a record a sync tool is still writing into place; look again later.
            scan.waiting = true;
            scan.problem = "record does not match its checksum";
            break;
        }
        // A record whose hash matches but whose change does not decode is still consumed and only
        // reported in `skipped`, so reading goes on past it.
        if (auto decoded = check_change(body); decoded) {
            scan.changes.push_back(EncodedChange{hash, {body.begin(), body.end()}});
        } else {
            scan.skipped.push_back(fmt::format("change {}: {}", to_hex(hash), decoded.error()));
        }
        pos += 4 + len + 32;
        // consumed moves only past whole records, so a caller resuming at offset + consumed always
        // lands on a record boundary.
        scan.consumed = pos;
    }
    return scan;
}

// For "x.changes" this gives "x.changes.damaged-YYYYMMDDTHHMMSSZ", which fails is_sync_log_name
// and so is never read as a log.
std::string set_aside_name(const std::string& log_name, std::int64_t unix_seconds) {
    const std::time_t t = static_cast<std::time_t>(unix_seconds);
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
    return log_name + ".damaged-" + stamp;
}

bool is_sync_log_name(const std::string& name) {
    // Exactly 32 lowercase hex digits, then the suffix; uppercase digits or extra characters make
    // the name no log.
    if (name.size() != 32 + kSyncLogSuffix.size() || !name.ends_with(kSyncLogSuffix)) return false;
    for (std::size_t i = 0; i < 32; ++i) {
        const char c = name[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

std::string sync_log_author(const std::string& name) {
    // Takes the first 32 characters; meaningful only for names is_sync_log_name accepted.
    return name.substr(0, 32);
}

std::expected<OwnSyncLog, std::string> OwnSyncLog::open(const std::filesystem::path& path,
                                                        std::vector<ChangeHash>* present,
                                                        std::optional<OwnLogRepair>* repair) {
    auto fail = [&](const std::string& why) {
        return std::unexpected(fmt::format("sync log {}: {}", path.string(), why));
    };
    OwnSyncLog log;
    log.path_ = path;
    // No link is followed and nothing waits: a FIFO or device in its place is refused below.
    log.fd_.reset(::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
    if (!log.fd_) {
        if (errno == ELOOP) return fail("is a symbolic link; not written through it");
        return fail(os_error_text(errno));
    }
    const int fd = log.fd_.get();
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail(os_error_text(errno));
    if (!S_ISREG(st.st_mode)) return fail("not a regular file; not used");
    // A file with other hard links is refused, since writing would change the file behind those
    // other names too.
    if (st.st_nlink != 1) return fail(kOtherLinks);
    log.dev_ = st.st_dev;
    log.ino_ = st.st_ino;
    const auto size = static_cast<std::size_t>(st.st_size);
    // A new or empty log gets the magic at once; a short write here fails the open.
    if (size == 0) {
        if (::write(fd, kSyncLogMagic.data(), kSyncLogMagic.size()) != static_cast<ssize_t>(kSyncLogMagic.size()))
            return fail(os_error_text(errno));
        log.end_ = kSyncLogMagic.size();
        return log;
    }
    // Read in chunks: the file's size is whatever is on disk, not what memory can hold.
    std::size_t offset = 0;
    std::string why;  // what stopped the reading before the end
    std::vector<std::uint8_t> buf;
    while (offset < size) {
        const std::size_t start = offset;
        const std::size_t want = std::min(size - start, kSyncLogReadChunk);
        buf.resize(want);
        std::size_t got = 0;
        while (got < want) {
            const ssize_t n = ::pread(fd, buf.data() + got, want - got, static_cast<off_t>(start + got));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return fail(os_error_text(errno));
            // A zero read means the file shrank below its stat size; the chunk is scanned as far
            // as it got.
            if (n == 0) break;
            got += static_cast<std::size_t>(n);
        }
        buf.resize(got);
        LogScan scan = scan_sync_log(buf, start);
        if (present)
            for (const auto& c : scan.changes) present->push_back(c.hash);
        offset += scan.consumed;
        // A record cut by the chunk's end is read again from its start by the next chunk.
        const bool more = start + got < size;
        if (scan.problem) {
            // A record cut by the chunk end, after at least one whole record, resumes from offset
            // in the next chunk. Since a chunk holds the largest record, waiting with nothing
            // consumed cannot be a chunk cut, so it is kept as the problem.
            if (scan.waiting && more && scan.consumed > 0) continue;
            why = *scan.problem;
            break;
        }
        // Nothing consumed without a problem means an empty read; stopping here avoids looping at
        // the same offset.
        if (scan.consumed == 0 || !more) break;
    }
    if (offset < size) {
        if (why.empty()) why = "the file ended before its size";
        auto aside = copy_tail_aside(fd, path, offset, size);
        if (!aside) return fail(fmt::format("{} at byte {}; {}; left untouched", why, offset, aside.error()));
        if (::ftruncate(fd, static_cast<off_t>(offset)) != 0) return fail(os_error_text(errno));
        // Cutting at zero removed even the magic, so a fresh one is written for the log to start
        // valid.
        if (offset == 0 &&
            ::write(fd, kSyncLogMagic.data(), kSyncLogMagic.size()) != static_cast<ssize_t>(kSyncLogMagic.size()))
            return fail(os_error_text(errno));
        if (repair) *repair = OwnLogRepair{aside->first, offset, size - offset, aside->second, why};
    }
    // end_ comes from a second fstat, so it reflects the cut and the rewritten magic.
    if (::fstat(fd, &st) != 0) return fail(os_error_text(errno));
    log.end_ = static_cast<std::size_t>(st.st_size);
    return log;
}

std::expected<void, std::string> OwnSyncLog::append(std::span<const EncodedChange> changes) {
    auto fail = [&](const std::string& why) {
        return std::unexpected(fmt::format("sync log {}: {}", path_.string(), why));
    };
    struct stat st {};
    if (::fstat(fd_.get(), &st) != 0) return fail(os_error_text(errno));
    if (st.st_nlink == 0) return fail(kDeleted);
    if (st.st_nlink != 1) return fail(kOtherLinks);
    struct stat at {};
    // lstat does not follow links, so a symlink or new file put at the path shows a different
    // inode and is refused.
    if (::lstat(path_.c_str(), &at) != 0) return fail(errno == ENOENT ? kDeleted : os_error_text(errno));
    if (at.st_dev != dev_ || at.st_ino != ino_) return fail("was replaced");
    // Bytes we did not write would sit between our records; opening it again sets them aside.
    if (static_cast<std::size_t>(st.st_size) != end_) return fail("was written to by another program");
    // All records are joined into one buffer so the batch goes out through a single write loop.
    std::vector<std::uint8_t> buf;
    for (const auto& c : changes) {
        auto r = sync_log_record(c);
        buf.insert(buf.end(), r.begin(), r.end());
    }
    std::size_t done = 0;
    while (done < buf.size()) {
        const ssize_t n = ::write(fd_.get(), buf.data() + done, buf.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const std::string why = n < 0 ? os_error_text(errno) : "short write";
            // Leave no torn record behind for the other replicas.
            if (::ftruncate(fd_.get(), st.st_size) != 0) {}
            return fail(why);
        }
        done += static_cast<std::size_t>(n);
    }
    // end_ advances only after every byte is written, keeping the next append's size check exact.
    end_ += buf.size();
    return {};
}

}  // namespace remote::platform
