#pragma once
// `remote import ssh-config [FILE] [--dry-run]`: SSH profiles from the user's OpenSSH client
// configuration. With the window open the entries go to it through the automation endpoint;
// without it they are written straight into the library's document (which another process
// holding it refuses). Either way each profile is one `UpsertConnection` dispatched as the
// form dispatches it, so it replicates like any edit.
#include <expected>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "doc/profile.h"
#include "platform/actions/action_host.h"
#include "platform/app.h"
#include "platform/document/document.h"
#include "ssh_config/reader.h"

namespace remote::app {

// The import command for the launch descriptor.
platform::ProgramCommand import_command();

// Runs the command with the arguments after "import"; returns the exit status (0 done, 1 the
// import failed, 2 a usage error).
int run_import(const std::vector<std::string>& args);

// Plans the entries against `library` and, unless `dry_run`, dispatches each added or updated
// profile to `doc`. The answer is the plan's JSON (ssh_config::plan_json).
[[nodiscard]] std::expected<nlohmann::json, std::string> import_ssh_entries(
    platform::Document& doc, platform::ActionHost& host, const std::vector<doc::ConnectionProfile>& library,
    const std::vector<ssh_config::HostEntry>& entries, bool dry_run);

}  // namespace remote::app
