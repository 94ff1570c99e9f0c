#pragma once
// Writing a picture to a file another program named: the automation endpoint's screenshot. The
// name comes from outside, so what is at it is checked before anything is written, and the
// bytes go to a temporary file beside it that is renamed into place: nothing already at the
// name is ever written through, and nothing waits on it.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

namespace remote::platform {

// The files a screenshot must never replace: the document's database (and the files SQLite
// keeps beside it) and everything in the sync folder.
struct ProtectedFiles {
    std::optional<std::filesystem::path> database;
    std::optional<std::filesystem::path> sync_dir;
};

// Writes `png` to the absolute `path`. Allowed: a new file in an existing directory, or an
// existing regular file of this user with one link that already holds a PNG image (one we
// wrote before). Refused with a one-line reason: a symbolic link, a FIFO, a device, a
// directory or any other non-regular file, a file that is not a PNG image, one with other
// hard links, and the protected files.
[[nodiscard]] std::expected<void, std::string> write_screenshot_file(const std::filesystem::path& path,
                                                                     std::span<const std::uint8_t> png,
                                                                     const ProtectedFiles& protect);

}  // namespace remote::platform
