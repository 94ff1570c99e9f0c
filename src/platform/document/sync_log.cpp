#include "platform/document/sync_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace remote::platform {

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
            scan.problem = "incomplete record";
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
            scan.problem = "incomplete record";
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
        auto decoded = decode_change(body);
        if (decoded) {
            ReceivedChange rc;
            rc.encoded.hash = hash;
            rc.encoded.bytes.assign(body.begin(), body.end());
            rc.change = std::move(*decoded);
            scan.changes.push_back(std::move(rc));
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

std::expected<OwnSyncLog, std::string> OwnSyncLog::open(const std::filesystem::path& path,
                                                        std::vector<ChangeHash>* present) {
    auto fail = [&](const std::string& why) {
        return std::unexpected(fmt::format("sync log {}: {}", path.string(), why));
    };
    OwnSyncLog log;
    log.path_ = path;
    log.fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (log.fd_ < 0) return fail(std::strerror(errno));
    struct stat st {};
    if (::fstat(log.fd_, &st) != 0) return fail(std::strerror(errno));
    std::vector<std::uint8_t> data(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    while (got < data.size()) {
        const ssize_t n = ::pread(log.fd_, data.data() + got, data.size() - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return fail(n < 0 ? std::strerror(errno) : "shrank while read");
        got += static_cast<std::size_t>(n);
    }
    if (data.empty()) {
        if (::write(log.fd_, kSyncLogMagic.data(), kSyncLogMagic.size()) !=
            static_cast<ssize_t>(kSyncLogMagic.size()))
            return fail(std::strerror(errno));
        return log;
    }
    LogScan scan = scan_sync_log(data, 0);
    if (scan.problem && !scan.waiting) return fail(*scan.problem + "; left untouched");
    if (present)
        for (const auto& c : scan.changes) present->push_back(c.encoded.hash);
    if (scan.consumed < data.size()) {
        // Our own process was killed mid-append: drop the partial record so new ones follow a
        // complete one. A short header is rewritten.
        if (::ftruncate(log.fd_, static_cast<off_t>(scan.consumed)) != 0) return fail(std::strerror(errno));
        if (scan.consumed == 0 &&
            ::write(log.fd_, kSyncLogMagic.data(), kSyncLogMagic.size()) != static_cast<ssize_t>(kSyncLogMagic.size()))
            return fail(std::strerror(errno));
    }
    return log;
}

OwnSyncLog::OwnSyncLog(OwnSyncLog&& o) noexcept : fd_(std::exchange(o.fd_, -1)), path_(std::move(o.path_)) {}
OwnSyncLog& OwnSyncLog::operator=(OwnSyncLog&& o) noexcept {
    if (this != &o) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(o.fd_, -1);
        path_ = std::move(o.path_);
    }
    return *this;
}
OwnSyncLog::~OwnSyncLog() {
    if (fd_ >= 0) ::close(fd_);
}

std::expected<void, std::string> OwnSyncLog::append(std::span<const EncodedChange> changes) {
    std::vector<std::uint8_t> buf;
    for (const auto& c : changes) {
        auto r = sync_log_record(c);
        buf.insert(buf.end(), r.begin(), r.end());
    }
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return std::unexpected(fmt::format("sync log {}: {}", path_.string(), std::strerror(errno)));
    std::size_t done = 0;
    while (done < buf.size()) {
        const ssize_t n = ::write(fd_, buf.data() + done, buf.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const std::string why = n < 0 ? std::strerror(errno) : "short write";
            // Leave no torn record behind for the other replicas.
            if (::ftruncate(fd_, st.st_size) != 0) {}
            return std::unexpected(fmt::format("sync log {}: {}", path_.string(), why));
        }
        done += static_cast<std::size_t>(n);
    }
    return {};
}

}  // namespace remote::platform
