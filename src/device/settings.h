#pragma once
// This device's settings file: what a desktop user cannot give per launch. It lives at
// $XDG_CONFIG_HOME/velto/remote/settings.conf (else ~/.config/velto/remote/settings.conf),
// is never replicated, and environment variables always win over it.
//
// The format is one `key = value` per line; blank lines and lines starting with '#' are
// skipped; spaces around the key and the value are dropped. Known keys:
//   relay = host:port      the device relay (VELTO_RELAY overrides it)
// An unknown key, a repeated key or a malformed value is an error naming the file and line.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "device/stream.h"

namespace remote::device {

// A settings file is a handful of lines; anything larger is refused unread.
inline constexpr std::size_t kMaxSettingsBytes = 64 * 1024;
inline constexpr std::size_t kMaxSettingsLine = 1024;

struct DeviceSettings {
    std::optional<HostPort> relay;
};

// Parses the text of a settings file; `file` only names it in errors ("FILE:LINE: ...").
[[nodiscard]] std::expected<DeviceSettings, std::string> parse_settings(std::string_view text, std::string_view file);

// Where the settings file is, or nothing when neither XDG_CONFIG_HOME (absolute) nor HOME is set.
[[nodiscard]] std::optional<std::filesystem::path> settings_path();

// Reads and parses the file at `path`; a missing file is empty settings.
[[nodiscard]] std::expected<DeviceSettings, std::string> load_settings(const std::filesystem::path& path);

// The relay a client connects to: VELTO_RELAY when set, else the settings file's `relay`.
// When neither gives one the error names both ways.
[[nodiscard]] std::expected<HostPort, std::string> relay_address();

}  // namespace remote::device
