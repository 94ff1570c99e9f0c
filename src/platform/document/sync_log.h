#pragma once
// The change log files of the sync folder. Each replica appends its own changes to
// "<actor hex>.changes" there and reads everyone else's. A file starts with a magic line; each
// record is a 4-byte little-endian length, the encoded change, and its SHA-256, which doubles
// as the record's checksum. A file-sync tool may deliver a file piecewise, so a record that is
// short or does not match its checksum yet is simply not read until it does.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/document/change.h"

namespace remote::platform {

inline constexpr std::string_view kSyncLogMagic = "VRSYNC1\n";
inline constexpr std::string_view kSyncLogSuffix = ".changes";
inline constexpr std::size_t kRecordOverhead = 4 + 32;

// The record bytes for one change.
std::vector<std::uint8_t> sync_log_record(const EncodedChange& change);

struct LogScan {
    std::vector<ReceivedChange> changes;  // complete records, decoded
    std::size_t consumed = 0;             // bytes of complete records (and the magic) read
    // Set when reading stopped before the end: a torn or not yet complete record (`waiting`),
    // or bytes that can never become a record (a foreign file, a length over the limit).
    std::optional<std::string> problem;
    bool waiting = false;
    std::vector<std::string> skipped;     // complete records whose change did not decode
};

// Reads records from `data`, which starts at file offset `offset` (0: the magic comes first).
LogScan scan_sync_log(std::span<const std::uint8_t> data, std::size_t offset);

// Whether a file name in the sync folder is a replica log ("<32 hex digits>.changes").
bool is_sync_log_name(const std::string& name);

// This replica's own log: appends records, and on opening cuts a torn tail left by a killed
// process (no other writer touches this file).
class OwnSyncLog {
public:
    // Opens or creates (mode 0600) the log; returns it and the hashes it already holds.
    static std::expected<OwnSyncLog, std::string> open(const std::filesystem::path& path,
                                                       std::vector<ChangeHash>* present);
    OwnSyncLog(OwnSyncLog&&) noexcept;
    OwnSyncLog& operator=(OwnSyncLog&&) noexcept;
    ~OwnSyncLog();
    // Appends records with one write.
    std::expected<void, std::string> append(std::span<const EncodedChange> changes);

private:
    OwnSyncLog() = default;
    int fd_ = -1;
    std::filesystem::path path_;
};

}  // namespace remote::platform
