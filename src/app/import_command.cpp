/*
 * Runs the `import ssh-config` command. It parses the arguments, reads the OpenSSH configuration,
 * and sets aside entries that cannot become profiles. The remaining entries go to a running
 * program over the automation socket in size-limited requests. The library document is opened
 * directly only when no program answers the very first request. Both paths yield a plan JSON with
 * "add", "update", "unchanged" and "rejected" name arrays. The locally rejected texts are appended
 * to it and each name is printed with a label. `import_ssh_entries` is the shared step that plans
 * the entries and dispatches one upsert per added or updated profile.
 */
#include "app/import_command.h"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "app/startup.h"
#include "library/profile_document.h"
#include "platform/automation_client.h"
#include "platform/automation_server.h"
#include "platform/document/store.h"
#include "platform/result.h"
#include "platform/strict_json.h"
#include "ssh_config/import_plan.h"

namespace remote::app {

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Printed by --help and appended to every argument error.
constexpr std::string_view kUsage = "import ssh-config [FILE] [--dry-run]";
// Entries go to a running program in requests well under the endpoint's request limit.
constexpr std::size_t kChunkBytes = 32 * 1024;
// The wait for each request's answer, not for the whole import.
constexpr std::chrono::seconds kAnswerTimeout{30};

// An absent file means ~/.ssh/config.
struct Arguments {
    std::optional<fs::path> file;
    bool dry_run = false;
};

// The first argument must be exactly "ssh-config". "--dry-run" may repeat, and any other argument
// starting with "-" (even "-" alone) is an unknown option. A second positional argument fails:
// ["ssh-config","a","b"] gives "give at most one file".
std::expected<Arguments, std::string> parse_arguments(const std::vector<std::string>& args) {
    if (args.empty() || args[0] != "ssh-config") return std::unexpected("the only source is ssh-config");
    Arguments out;
    for (std::size_t i = 1; i < args.size(); ++i) {
        if (args[i] == "--dry-run") {
            out.dry_run = true;
        } else if (args[i].starts_with("-")) {
            return std::unexpected(fmt::format("unknown option '{}'", args[i]));
        } else if (out.file) {
            return std::unexpected("give at most one file");
        } else {
            out.file = args[i];
        }
    }
    return out;
}

// Appends the names under each of the four keys; a key missing from `part`, or not an array there,
// adds nothing.
void merge_plan(json& total, const json& part) {
    for (const char* key : {"add", "update", "unchanged", "rejected"}) {
        if (!part.contains(key) || !part[key].is_array()) continue;
        for (const auto& name : part[key]) total[key].push_back(name);
    }
}

// The entries sent to the running program, a request at a time. Nothing is sent when no
// program answers: nullopt then, and the caller writes to the document itself.
std::expected<std::optional<json>, std::string> import_through_endpoint(
    const std::vector<ssh_config::HostEntry>& entries, bool dry_run) {
    // Without a runtime directory no socket can be found, so the caller writes to the document
    // itself.
    const auto runtime = platform::runtime_directory();
    if (!runtime) return std::nullopt;
    const fs::path socket = platform::automation_socket_path(*runtime);
    json total = {
        {"add", json::array()}, {"update", json::array()}, {"unchanged", json::array()}, {"rejected", json::array()}};
    // `next` is the index of the first entry not yet sent; `first` stays true until some request
    // has been answered.
    std::size_t next = 0;
    bool first = true;
    // The body runs at least once, so with no entries one empty request still goes out and a
    // running program still decides which path is taken.
    do {
        std::vector<ssh_config::HostEntry> chunk;
        std::size_t bytes = 0;
        // Each entry's size is added before it joins the chunk, and the loop stops once the total
        // reaches kChunkBytes. The first entry is always taken, so a chunk can pass the limit by
        // one entry. With 20 KiB entries: 20 KiB < 32 KiB takes a second, 40 KiB stops, giving two
        // entries.
        while (next < entries.size() && (chunk.empty() || bytes < kChunkBytes)) {
            bytes += ssh_config::entries_json({entries[next]}).dump().size();
            chunk.push_back(entries[next++]);
        }
        const platform::ImportCall call{"ssh-config", ssh_config::entries_json(chunk), dry_run};
        auto line =
            platform::exchange_automation_request(socket, platform::encode_automation_request(call), kAnswerTimeout);
        // After an earlier chunk was answered, even "no running program answers" is an error,
        // because part of the entries already went to the program.
        if (!line) {
            // Only a program that is not there at all leaves the document to us.
            if (first && line.error().starts_with("no running program answers")) return std::nullopt;
            return std::unexpected(line.error());
        }
        first = false;
        auto answer = platform::parse_strict_json(*line);
        // A reply that is not an object with a boolean "ok" is malformed.
        if (!answer || !answer->is_object() || !answer->contains("ok") || !(*answer)["ok"].is_boolean())
            return std::unexpected("the program gave a malformed answer");
        if (!(*answer)["ok"].get<bool>()) {
            const auto& error = (*answer)["error"];
            return std::unexpected(error.is_string() ? error.get<std::string>() : "the import failed");
        }
        // An answer without "result" adds nothing to the totals.
        if (answer->contains("result")) merge_plan(total, (*answer)["result"]);
    } while (next < entries.size());
    return total;
}

// The store is opened from the environment, and its errors are prefixed with "cannot open the
// library". Field limits are set before anything is dispatched. The fresh ActionHost has only the
// remote action registered.
std::expected<json, std::string> import_into_document(const std::vector<ssh_config::HostEntry>& entries, bool dry_run) {
    REMOTE_TRY_ASSIGN_MAP(auto store, platform::error_context("cannot open the library"),
                          platform::DocumentStore::open_from_environment());
    platform::Document& doc = store->document();
    doc.set_field_limits(library::field_limits());
    platform::ActionHost host;
    library::register_remote_action(host.registry);
    return import_ssh_entries(doc, host, library::load_profiles(doc), entries, dry_run);
}

// Prints one "label: name" line for each string in plan[key]; other values are skipped.
void print_names(const json& plan, const char* key, std::string_view label) {
    for (const auto& name : plan[key]) {
        if (name.is_string())
            std::printf("%.*s: %s\n", static_cast<int>(label.size()), label.data(), name.get<std::string>().c_str());
    }
}

}  // namespace

// Unchanged profiles are not dispatched. Dispatching stops at the first failure, and the error
// names that profile; profiles dispatched before it stay in the document. With `dry_run` the plan
// is only computed and returned.
std::expected<json, std::string> import_ssh_entries(platform::Document& doc, platform::ActionHost& host,
                                                    const std::vector<doc::ConnectionProfile>& library,
                                                    const std::vector<ssh_config::HostEntry>& entries, bool dry_run) {
    const auto plan = ssh_config::plan_import(entries, library);
    if (!dry_run) {
        for (const auto& p : plan.profiles) {
            if (p.change == ssh_config::Change::Unchanged) continue;
            auto dispatched = library::dispatch_remote_action(doc, host, p.upsert, kApplicationId);
            if (!dispatched) {
                return std::unexpected(fmt::format("{} (at {}; the hosts after it were not imported)",
                                                   library::dispatch_warning(dispatched.error()), p.upsert.name));
            }
        }
    }
    return ssh_config::plan_json(plan);
}

// Exit codes: 0 for help or a finished import, 2 for argument errors, 1 for every other failure.
int run_import(const std::vector<std::string>& args) {
    if (!args.empty() && (args[0] == "--help" || args[0] == "-h")) {
        std::printf("usage: remote %s\n", std::string(kUsage).c_str());
        return 0;
    }
    const auto fail = [](const std::string& text, int code) {
        std::fprintf(stderr, "remote import: %s\n", text.c_str());
        return code;
    };
    const auto parsed = parse_arguments(args);
    if (!parsed) return fail(parsed.error() + "\nusage: remote " + std::string(kUsage), 2);
    // HOME is required only when no file is named. When it is unset, home_dir is empty and the
    // paths passed to read_config become the relative ".ssh".
    const char* home = std::getenv("HOME");
    if ((home == nullptr || *home == '\0') && !parsed->file) return fail("HOME is not set: name the file to read", 1);
    const fs::path home_dir = home != nullptr ? home : "";
    const fs::path file = parsed->file.value_or(home_dir / ".ssh" / "config");
    const auto read = ssh_config::read_config(file, home_dir / ".ssh", home_dir);
    if (!read) return fail(read.error(), 1);

    // Entries no profile can hold are told here and never sent.
    std::vector<ssh_config::HostEntry> entries;
    std::vector<std::string> rejected;
    for (const auto& entry : read->hosts) {
        if (auto problem = ssh_config::entry_problem(entry)) {
            rejected.push_back(std::move(*problem));
        } else {
            entries.push_back(entry);
        }
    }
    // Each count gets an "s" unless it is exactly 1, e.g. "1 host in 2 files".
    std::printf("%s: %zu host%s in %zu file%s; skipped %zu wildcard or negated pattern%s and %zu Match block%s\n",
                file.string().c_str(), read->hosts.size(), read->hosts.size() == 1 ? "" : "s", read->files.size(),
                read->files.size() == 1 ? "" : "s", read->skipped_patterns, read->skipped_patterns == 1 ? "" : "s",
                read->skipped_match, read->skipped_match == 1 ? "" : "s");

    auto through_endpoint = import_through_endpoint(entries, parsed->dry_run);
    if (!through_endpoint) return fail(through_endpoint.error(), 1);
    json plan;
    // A value means the running program handled the entries; nullopt means no program answered, so
    // the document is written here.
    if (*through_endpoint) {
        plan = std::move(**through_endpoint);
    } else {
        auto direct = import_into_document(entries, parsed->dry_run);
        if (!direct) return fail(direct.error(), 1);
        plan = std::move(*direct);
    }
    // Local rejections are appended after any the plan already lists.
    for (auto& text : rejected) plan["rejected"].push_back(std::move(text));
    const bool dry = parsed->dry_run;
    print_names(plan, "add", dry ? "would add" : "added");
    print_names(plan, "update", dry ? "would update" : "updated");
    print_names(plan, "unchanged", "unchanged");
    print_names(plan, "rejected", "skipped");
    if (dry) std::printf("dry run: the library was not changed\n");
    return 0;
}

// The command's name, its usage line with a description, and a call into run_import with the
// arguments after "import".
platform::ProgramCommand import_command() {
    return {"import", std::string(kUsage) + "   add or update SSH profiles from ~/.ssh/config or FILE",
            [](const std::vector<std::string>& args) { return run_import(args); }};
}

}  // namespace remote::app
