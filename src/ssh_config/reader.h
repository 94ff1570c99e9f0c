#pragma once
// Reading the user's OpenSSH client configuration for import: which concrete host aliases it
// names and, for each, the host, user and port that configuration gives it. The file is
// outside input: every size is bounded, Include is followed only to a bounded depth and a
// loop is refused, and nothing in it is ever run (ProxyCommand, LocalCommand, Match exec and
// every other keyword but Host, Match, Include, HostName, User and Port are ignored).
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace remote::ssh_config {

// A configuration is a few kilobytes; these leave room for generated ones.
inline constexpr std::size_t kMaxFileBytes = 256 * 1024;
inline constexpr std::size_t kMaxTotalBytes = 4 * 1024 * 1024;  // all files together
inline constexpr std::size_t kMaxFiles = 128;
inline constexpr std::size_t kMaxLineBytes = 4096;
inline constexpr std::size_t kMaxIncludeDepth = 16;  // as deep as the client itself goes
inline constexpr std::size_t kMaxHosts = 2048;
// Host patterns in all: resolving every alias tries each, so this bounds that work too.
inline constexpr std::size_t kMaxPatterns = 8192;

// One concrete alias as the client would resolve it.
struct HostEntry {
    std::string alias;
    std::string host;  // HostName with %h and %% expanded, else the alias
    std::string user;  // empty when the configuration names none
    std::uint16_t port = 22;
    friend bool operator==(const HostEntry&, const HostEntry&) = default;
};

struct ConfigRead {
    std::vector<HostEntry> hosts;              // each alias once, in the order first named
    std::size_t skipped_patterns = 0;          // wildcard ('*', '?') and negated ('!') Host patterns
    std::size_t skipped_match = 0;             // Match blocks
    std::vector<std::filesystem::path> files;  // every file read, in order
};

// Reads `file` and what it includes. A relative Include is taken from `ssh_dir` (~/.ssh),
// a leading "~/" from `home`. Errors name the file and line.
[[nodiscard]] std::expected<ConfigRead, std::string> read_config(const std::filesystem::path& file,
                                                                 const std::filesystem::path& ssh_dir,
                                                                 const std::filesystem::path& home);

}  // namespace remote::ssh_config
