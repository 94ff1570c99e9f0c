#pragma once
// The snapshot file beside the store's database: the merged document as Document::snapshot()
// wrote it, so that a start reads the state at once instead of replaying a long change log.
// The file starts with a magic line and ends with the SHA-256 of what lies between; it is
// written to a temporary file and renamed into place, so a reader sees an old or a new
// snapshot, never part of one.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace remote::platform {

inline constexpr std::string_view kSnapshotMagic = "VRSNAP1\n";
inline constexpr std::string_view kSnapshotSuffix = ".snapshot";
// A snapshot is a few bytes per character and entry of the library; anything larger is not one.
inline constexpr std::size_t kMaxSnapshotBytes = std::size_t{1} << 31;

// "<database>.snapshot".
std::filesystem::path snapshot_path(const std::filesystem::path& database);

// The snapshot's body. nullopt when there is no file; an error when it is not a regular file,
// cannot be read, or is damaged (wrong magic, size or checksum).
[[nodiscard]] std::expected<std::optional<std::vector<std::uint8_t>>, std::string> read_snapshot(
    const std::filesystem::path& path);

// Replaces the snapshot with `body` (mode 0600, never through a link).
[[nodiscard]] std::expected<void, std::string> write_snapshot(const std::filesystem::path& path,
                                                              std::span<const std::uint8_t> body);

}  // namespace remote::platform
