#include "platform/document/sync_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/os_error.h"

namespace remote::platform {

namespace {

constexpr const char* kOtherLinks = "has other hard links; not written through them";
constexpr const char* kDeleted = "was deleted";
constexpr const char* kIncompleteRecord = "incomplete record";

}  // namespace

std::vector<std::uint8_t> sync_log_record(const EncodedChange& change) {
    std::vector<std::uint8_t> out;
    out.reserve(change.bytes.size() + kRecordOverhead);
    const auto n = static_cast<std::uint32_t>(change.bytes.size());
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
    out.insert(out.end(), change.bytes.begin(), change.bytes.end());
    out.insert(out.end(), change.hash.begin(), change.hash.end());
    return out;
}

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
        if (len == 0 || len > kMaxChangeBytes) {
            scan.problem = fmt::format("record length {} out of range", len);
            break;
        }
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
        if (auto decoded = check_change(body); decoded) {
            scan.changes.push_back(EncodedChange{hash, {body.begin(), body.end()}});
        } else {
            scan.skipped.push_back(fmt::format("change {}: {}", to_hex(hash), decoded.error()));
        }
        pos += 4 + len + 32;
        scan.consumed = pos;
    }
    return scan;
}

bool is_sync_log_name(const std::string& name) {
    if (name.size() != 32 + kSyncLogSuffix.size() || !name.ends_with(kSyncLogSuffix)) return false;
    for (std::size_t i = 0; i < 32; ++i) {
        const char c = name[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

std::string sync_log_author(const std::string& name) {
    return name.substr(0, 32);
}

std::expected<OwnSyncLog, std::string> OwnSyncLog::open(const std::filesystem::path& path,
                                                        std::vector<ChangeHash>* present) {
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
    if (st.st_nlink != 1) return fail(kOtherLinks);
    log.dev_ = st.st_dev;
    log.ino_ = st.st_ino;
    const auto size = static_cast<std::size_t>(st.st_size);
    if (size == 0) {
        if (::write(fd, kSyncLogMagic.data(), kSyncLogMagic.size()) != static_cast<ssize_t>(kSyncLogMagic.size()))
            return fail(os_error_text(errno));
        return log;
    }
    // Read in chunks: the file's size is whatever is on disk, not what memory can hold.
    std::size_t offset = 0;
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
            if (n == 0) break;
            got += static_cast<std::size_t>(n);
        }
        buf.resize(got);
        LogScan scan = scan_sync_log(buf, start);
        if (scan.problem && !scan.waiting) return fail(*scan.problem + "; left untouched");
        if (present)
            for (const auto& c : scan.changes) present->push_back(c.hash);
        offset += scan.consumed;
        // A record cut by the chunk's end is read again from its start by the next chunk.
        const bool more = start + got < size;
        if (scan.problem) {
            if (more && scan.consumed > 0) continue;
            break;
        }
        if (scan.consumed == 0 || !more) break;
    }
    if (offset < size) {
        // Our own process was killed mid-append: drop the partial record so new ones follow a
        // complete one. A short header is rewritten.
        if (::ftruncate(fd, static_cast<off_t>(offset)) != 0) return fail(os_error_text(errno));
        if (offset == 0 &&
            ::write(fd, kSyncLogMagic.data(), kSyncLogMagic.size()) != static_cast<ssize_t>(kSyncLogMagic.size()))
            return fail(os_error_text(errno));
    }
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
    if (::lstat(path_.c_str(), &at) != 0) return fail(errno == ENOENT ? kDeleted : os_error_text(errno));
    if (at.st_dev != dev_ || at.st_ino != ino_) return fail("was replaced");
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
    return {};
}

}  // namespace remote::platform
