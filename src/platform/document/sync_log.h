#pragma once
// The change log files of the sync folder. Each replica appends its own changes to
// "<actor hex>.changes" there and reads everyone else's. A file starts with a magic line; each
// record is a 4-byte little-endian length, the encoded change, and its SHA-256, which doubles
// as the record's checksum. A file-sync tool may deliver a file piecewise, so a record that is
// short or does not match its checksum yet is simply not read until it does.
#include <sys/types.h>

#include <algorithm>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/document/change.h"
#include "platform/unique_fd.h"

namespace remote::platform {

inline constexpr std::string_view kSyncLogMagic = "VRSYNC1\n";
inline constexpr std::string_view kSyncLogSuffix = ".changes";
inline constexpr std::size_t kRecordOverhead = 4 + 32;

// The record bytes for one change.
std::vector<std::uint8_t> sync_log_record(const EncodedChange& change);

struct LogScan {
    // Complete records whose change decodes; kept encoded (the decoded form takes many times
    // the bytes).
    std::vector<EncodedChange> changes;
    std::size_t consumed = 0;  // bytes of complete records (and the magic) read
    // Set when reading stopped before the end: a torn or not yet complete record (`waiting`),
    // or bytes that can never become a record (a foreign file, a length over the limit).
    std::optional<std::string> problem;
    bool waiting = false;
    std::vector<std::string> skipped;  // complete records whose change did not decode
};

// Reads records from `data`, which starts at file offset `offset` (0: the magic comes first).
LogScan scan_sync_log(std::span<const std::uint8_t> data, std::size_t offset);

// How much of a log is read at once: at least one record of the largest size.
inline constexpr std::size_t kSyncLogReadChunk = std::max<std::size_t>(8u << 20, kMaxChangeBytes + kRecordOverhead);

// Whether a file name in the sync folder is a replica log ("<32 hex digits>.changes").
bool is_sync_log_name(const std::string& name);

// The author a log's name says its changes have ("<author hex>.changes").
std::string sync_log_author(const std::string& name);

// What opening our own log repaired: the bytes after its last whole record, copied aside.
struct OwnLogRepair {
    std::filesystem::path aside;  // the copy, next to the log
    std::size_t offset = 0;       // where the log was cut
    std::size_t bytes = 0;        // how many bytes followed there
    std::size_t kept = 0;         // how many of them the copy holds (at most kMaxSetAsideBytes)
    std::string why;              // what was wrong at `offset`
};

// At most this much of a damaged tail is kept aside: enough for any record, without doubling
// whatever a stray program appended.
inline constexpr std::size_t kMaxSetAsideBytes = 64u << 20;

// The name of the copy of a damaged tail of log `log_name`: "<log name>.damaged-<UTC time>"
// (never a log name, so no replica reads it).
std::string set_aside_name(const std::string& log_name, std::int64_t unix_seconds);

// This replica's own log: appends records (no other writer touches this file). It is opened
// without following a link and without blocking, and only a regular file is used.
class OwnSyncLog {
public:
    // Opens or creates (mode 0600) the log; returns it and the hashes it already holds. The
    // file is read in chunks. Whatever follows the last whole record (a torn record left by a
    // killed process, bytes another program appended, a header that is not ours) is copied to
    // a private file next to the log and cut off, so that new records follow a complete one;
    // `repair` then says so. Our changes that were in the cut part are still in the database.
    [[nodiscard]] static std::expected<OwnSyncLog, std::string> open(const std::filesystem::path& path,
                                                                     std::vector<ChangeHash>* present,
                                                                     std::optional<OwnLogRepair>* repair = nullptr);
    // Appends records with one write, after checking that the path still names the file that
    // was opened (same inode, one link) and that it ends where our last record did: a log
    // deleted or replaced is never written through, nor one another program wrote to.
    [[nodiscard]] std::expected<void, std::string> append(std::span<const EncodedChange> changes);

private:
    OwnSyncLog() = default;
    UniqueFd fd_;
    std::filesystem::path path_;
    dev_t dev_ = 0;
    ino_t ino_ = 0;
    std::size_t end_ = 0;  // where our last record ends
};

}  // namespace remote::platform
