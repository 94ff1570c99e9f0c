/*
 * Turns host entries read from an SSH configuration into a plan of profile upserts, and carries
 * entries and plans as JSON. plan_import first screens each entry with entry_problem and sends
 * failures to the rejected list as text. For the rest it looks in the library for an SSH profile
 * with the same name and a case-insensitively equal host, which decides between a fresh profile
 * and an update. entries_from_json is the strict inverse of entries_json, and plan_json groups the
 * planned names by change_name.
 */
#include "ssh_config/import_plan.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "platform/utf8.h"

namespace remote::ssh_config {

namespace {

using nlohmann::json;

// Equal only when the lengths match and every byte matches after std::tolower, so "Web" and "wEB"
// compare equal.
bool same_host(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

// Text shown on a terminal and stored for other devices: valid UTF-8 without control characters.
bool plain_text(std::string_view text) {
    // Bytes 0x00-0x1f and 0x7f are refused even inside valid UTF-8; bytes from 0x80 up pass when
    // they form valid sequences.
    return platform::utf8::is_valid(text) &&
           std::none_of(text.begin(), text.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; });
}

}  // namespace

std::optional<std::string> entry_problem(const HostEntry& entry) {
    if (!plain_text(entry.alias)) return "(an alias that is not plain text): skipped";
    if (!plain_text(entry.host) || !plain_text(entry.user)) return entry.alias + ": its host or user is not plain text";
    // Runs the entry through the same validation as a profile draft, with port 2222 given as the
    // text "2222", so an entry passes only if a profile made by hand with those values would.
    const doc::ProfileDraft draft{entry.alias,
                                  entry.host,
                                  std::to_string(entry.port),
                                  entry.user,
                                  "",
                                  doc::AuthMethod::PublicKey,
                                  doc::ConnectionKind::Ssh};
    if (const auto problems = doc::validate(draft); !problems.empty()) {
        // Only the first problem is reported, prefixed by the alias.
        return fmt::format("{}: {}", entry.alias, problems.front());
    }
    return std::nullopt;
}

ImportPlan plan_import(const std::vector<HostEntry>& entries, const std::vector<doc::ConnectionProfile>& library) {
    ImportPlan plan;
    for (const auto& entry : entries) {
        if (auto problem = entry_problem(entry)) {
            plan.rejected.push_back(std::move(*problem));
            continue;
        }
        // The name must match exactly, while the host comparison ignores case. Entries are
        // compared only with the library and not with each other, so two new entries with one
        // alias both come out as Add.
        const auto existing = std::find_if(library.begin(), library.end(), [&](const doc::ConnectionProfile& p) {
            return p.kind == doc::ConnectionKind::Ssh && p.name == entry.alias && same_host(p.host, entry.host);
        });
        PlannedProfile planned;
        if (existing != library.end()) {
            // Keeps the library's own name and host spelling; only port and user come from the
            // entry.
            planned.upsert = {existing->id, existing->name, existing->host, entry.port,
                              entry.user,   existing->kind, existing->auth, existing->group};
            const bool same = existing->port == entry.port && existing->user == entry.user;
            planned.change = same ? Change::Unchanged : Change::Update;
        } else {
            planned.upsert = {
                doc::Uuid::new_v4(),        entry.alias, entry.host, entry.port, entry.user, doc::ConnectionKind::Ssh,
                doc::AuthMethod::PublicKey, ""};
        }
        plan.profiles.push_back(std::move(planned));
    }
    return plan;
}

std::string_view change_name(Change change) {
    switch (change) {
    case Change::Add: return "add";
    case Change::Update: return "update";
    case Change::Unchanged: return "unchanged";
    }
    // Reached only for a value outside the enumeration.
    return "add";
}

json entries_json(const std::vector<HostEntry>& entries) {
    json out = json::array();
    for (const auto& e : entries)
        out.push_back({{"alias", e.alias}, {"host", e.host}, {"user", e.user}, {"port", e.port}});
    return out;
}

std::expected<std::vector<HostEntry>, std::string> entries_from_json(const json& value) {
    if (!value.is_array()) return std::unexpected("the entries must be an array");
    if (value.size() > kMaxHosts) return std::unexpected(fmt::format("more than {} entries", kMaxHosts));
    std::vector<HostEntry> out;
    for (const auto& item : value) {
        const auto text = [&](const char* name) -> const json* {
            const auto it = item.find(name);
            return it != item.end() && it->is_string() ? &*it : nullptr;
        };
        // A non-object is refused before find is called on it, the four-member count refuses extra
        // keys, and a negative or fractional port fails is_number_unsigned; the first bad entry
        // fails the whole array.
        if (!item.is_object() || item.size() != 4 || !text("alias") || !text("host") || !text("user") ||
            !item.contains("port") || !item["port"].is_number_unsigned() || item["port"].get<std::uint64_t>() == 0 ||
            item["port"].get<std::uint64_t>() > 65535) {
            return std::unexpected("an entry must be {\"alias\",\"host\",\"user\": texts, \"port\": 1-65535}");
        }
        out.push_back({item["alias"].get<std::string>(), item["host"].get<std::string>(),
                       item["user"].get<std::string>(), static_cast<std::uint16_t>(item["port"].get<std::uint64_t>())});
    }
    return out;
}

json plan_json(const ImportPlan& plan) {
    json out = {
        {"add", json::array()}, {"update", json::array()}, {"unchanged", json::array()}, {"rejected", plan.rejected}};
    for (const auto& p : plan.profiles) out[std::string(change_name(p.change))].push_back(p.upsert.name);
    return out;
}

}  // namespace remote::ssh_config
