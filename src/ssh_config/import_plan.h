#pragma once
// What importing a configuration's hosts does to the library: each alias becomes an SSH
// profile named after it. A profile already there with that name and target is the same
// entry, so importing again updates it (user and port) and never adds a second one.
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "actions/remote_action.h"
#include "doc/profile.h"
#include "ssh_config/reader.h"

namespace remote::ssh_config {

enum class Change : std::uint8_t { Add, Update, Unchanged };

struct PlannedProfile {
    actions::UpsertConnection upsert;
    Change change = Change::Add;
};

struct ImportPlan {
    std::vector<PlannedProfile> profiles;
    std::vector<std::string> rejected;  // "alias: why", for entries no profile can hold
};

// Matches each entry against the SSH profiles in `library` (same name and, ignoring case, the
// same host). A new profile gets a fresh id and public-key authentication; an updated one
// keeps its id, authentication and group.
[[nodiscard]] ImportPlan plan_import(const std::vector<HostEntry>& entries,
                                     const std::vector<doc::ConnectionProfile>& library);

// Why no profile can hold `entry` (text that is not plain, a field too long, ...), if so.
[[nodiscard]] std::optional<std::string> entry_problem(const HostEntry& entry);

std::string_view change_name(Change change);  // "add", "update", "unchanged"

// The entries as they travel to a running program: [{"alias","host","user","port"}, ...].
nlohmann::json entries_json(const std::vector<HostEntry>& entries);
// Strict reading of that array: at most kMaxHosts entries, each with exactly those members.
[[nodiscard]] std::expected<std::vector<HostEntry>, std::string> entries_from_json(const nlohmann::json& value);

// The plan as the answer a caller prints: {"add":[names],"update":[...],"unchanged":[...],
// "rejected":[...]}.
nlohmann::json plan_json(const ImportPlan& plan);

}  // namespace remote::ssh_config
