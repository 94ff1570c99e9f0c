#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/unique_fd.h"

namespace remote::platform {

// The label of the trust store's directory in privacy errors.
inline constexpr std::string_view store_parent_label = "SSH host-key store parent";

// The directory exists, is a real directory (not a symbolic link) and is closed to group
// and other users. Errors are the system's text or "<label> must ...".
[[nodiscard]] std::expected<void, std::string> check_private_directory(const std::filesystem::path& directory,
                                                                       std::string_view label);

// The file's parent passes check_private_directory and the file is either missing or a
// regular file (not a symbolic link) closed to group and other users.
[[nodiscard]] std::expected<void, std::string> check_private_file(const std::filesystem::path& file);

// Where the trust file lives: REMOTE_SSH_KNOWN_HOSTS verbatim, else
// $XDG_STATE_HOME/velto/remote/known-hosts.json, else $HOME/.local/state/velto/remote/...
// A missing store directory is created with mode 0700; an existing one is only checked.
[[nodiscard]] std::expected<std::filesystem::path, std::string> known_hosts_path();

// The trust file's checked directory, held open so that every later step works on that
// very directory: a symbolic link swapped in after the check is never followed.
struct PrivateStore {
    UniqueFd directory;  // opened without following a link, checked with fstat
    std::string name;    // the file's name inside it
};

// Runs the checks of check_private_file and keeps the directory open.
[[nodiscard]] std::expected<PrivateStore, std::string> open_private_store(const std::filesystem::path& file);

// The file's whole contents, or nothing when it does not exist. The file is opened
// without following a link and checked again on the opened descriptor before reading.
[[nodiscard]] std::expected<std::optional<std::string>, std::string> read_private_store(const PrivateStore& store);

// Replaces the file with `bytes` at mode 0600, all or nothing: a temporary file is created
// exclusively beside it, written, synced and renamed over it, then the directory is
// synced. On failure the previous file is untouched and the temporary file removed.
[[nodiscard]] std::expected<void, std::string> replace_private_store(const PrivateStore& store, std::string_view bytes);

}  // namespace remote::platform
