#pragma once
// The snapshot file beside the store's database: the merged document as Document::snapshot()
// wrote it, so that a start reads the state at once instead of replaying a long change log.
// The file starts with a magic line and ends with a 32-byte BLAKE2b checksum of what lies
// between (it guards against damage, and is read at every start: this hash costs less than
// half of SHA-256's time); it is written to a temporary file and renamed into place, so a
// reader sees an old or a new snapshot, never part of one.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace remote::platform {

inline constexpr std::string_view kSnapshotMagic = "VRSNAP2\n";
// The magic of the earlier format (checksummed with SHA-256): read as no snapshot, and replaced
// by the next one written.
inline constexpr std::string_view kOldSnapshotMagic = "VRSNAP1\n";
inline constexpr std::string_view kSnapshotSuffix = ".snapshot";
// A snapshot is a few bytes per character and entry of the library; anything larger is not one.
inline constexpr std::size_t kMaxSnapshotBytes = std::size_t{1} << 31;

// "<database>.snapshot".
std::filesystem::path snapshot_path(const std::filesystem::path& database);

// The snapshot's body. nullopt when there is no file or one of the earlier format; an error
// when it is not a regular file, cannot be read, or is damaged (wrong magic, size or checksum).
[[nodiscard]] std::expected<std::optional<std::vector<std::uint8_t>>, std::string> read_snapshot(
    const std::filesystem::path& path);

// Replaces the snapshot with `body` (mode 0600, never through a link).
[[nodiscard]] std::expected<void, std::string> write_snapshot(const std::filesystem::path& path,
                                                              std::span<const std::uint8_t> body);

}  // namespace remote::platform
