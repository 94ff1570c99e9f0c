/*
 * Keeps host key pins in a private JSON trust file and checks presented keys against them.
 * Decoding validates the parsed document member by member through small helpers that prefix each
 * failure with its location, such as entries[2].identity. Encoding writes the reverse with a fixed
 * member order. Each file operation loads the whole store, edits it in memory, and encodes and
 * replaces the file only when something changed. The check works on an already loaded store and
 * never touches the file.
 */
#include "ssh/known_hosts.h"

#include "platform/private_store.h"
#include "platform/result.h"
#include "platform/strict_json.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <exception>
#include <limits>
#include <vector>

namespace remote::ssh {
namespace {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

std::string duplicate_member(const std::string& name) {
    // The repeated name is JSON-quoted for the message, with bad UTF-8 replaced rather than
    // thrown, so even an odd key still yields error text.
    return fmt::format("duplicate member {}", Json(name).dump(-1, ' ', false, Json::error_handler_t::replace));
}

[[nodiscard]] std::unexpected<std::string> malformed(std::string_view where, std::string_view what) {
    return std::unexpected(fmt::format("{}: {}", where, what));
}

// The returned pointer points into object and is valid only while the parsed document lives. where
// names the object in messages, as in entries[0]: missing member "host".
[[nodiscard]] std::expected<const Json*, std::string> member(const Json& object, std::string_view where,
                                                             const char* name, Json::value_t type,
                                                             std::string_view type_name) {
    const auto found = object.find(name);
    if (found == object.end()) return malformed(where, fmt::format("missing member \"{}\"", name));
    if (found->type() != type) return malformed(where, fmt::format("member \"{}\" must be {}", name, type_name));
    return &*found;
}

[[nodiscard]] std::expected<std::string, std::string> string_member(const Json& object, std::string_view where,
                                                                    const char* name) {
    REMOTE_TRY_ASSIGN(auto value, member(object, where, name, Json::value_t::string, "a string"));
    return (value)->get<std::string>();
}

[[nodiscard]] std::expected<std::uint16_t, std::string> port_member(const Json& object, std::string_view where) {
    const auto found = object.find("port");
    if (found == object.end()) return malformed(where, "missing member \"port\"");
    if (!found->is_number()) return malformed(where, "member \"port\" must be a number");
    // Only an unsigned JSON integer passes. A negative value parses as signed and 22.0 as a float,
    // so both get the range message, as does 70000.
    if (!found->is_number_unsigned() || found->get<std::uint64_t>() > std::numeric_limits<std::uint16_t>::max())
        return malformed(where, "member \"port\" must be an integer from 0 to 65535");
    return static_cast<std::uint16_t>(found->get<std::uint64_t>());
}

[[nodiscard]] std::expected<KnownHostEntry, std::string> decode_entry(const Json& value, std::string_view where) {
    if (!value.is_object()) return malformed(where, "must be an object");
    REMOTE_TRY_ASSIGN(auto host, string_member(value, where, "host"));
    REMOTE_TRY_ASSIGN(auto port, port_member(value, where));
    // identity points into value, so its members are read before value goes away.
    REMOTE_TRY_ASSIGN(auto identity, member(value, where, "identity", Json::value_t::object, "an object"));
    const std::string identity_where = fmt::format("{}.identity", where);
    REMOTE_TRY_ASSIGN(auto algorithm, string_member(*identity, identity_where, "algorithm"));
    REMOTE_TRY_ASSIGN(auto fingerprint, string_member(*identity, identity_where, "fingerprint"));
    return KnownHostEntry{std::move(host), port, HostKeyIdentity{std::move(algorithm), std::move(fingerprint)}};
}

}  // namespace

std::expected<std::string, std::string> encode_known_hosts(const KnownHosts& store) {
    try {
        // ordered_json keeps insertion order, which is what fixes the host, port, identity member
        // order in the output.
        OrderedJson entries = OrderedJson::array();
        for (const auto& entry : store.entries) {
            OrderedJson identity = OrderedJson::object();
            identity["algorithm"] = entry.identity.algorithm;
            identity["fingerprint"] = entry.identity.fingerprint;
            OrderedJson item = OrderedJson::object();
            item["host"] = entry.host;
            item["port"] = entry.port;
            item["identity"] = std::move(identity);
            entries.push_back(std::move(item));
        }
        OrderedJson root = OrderedJson::object();
        root["entries"] = std::move(entries);
        // Strict: a text that is not UTF-8 is an error, never silently altered.
        return root.dump(2, ' ', false, OrderedJson::error_handler_t::strict);
    } catch (const std::exception& error) {
        // A strict dump throws on host or identity text that is not UTF-8, and that exception
        // becomes the error string here.
        return std::unexpected(error.what());
    }
}

std::expected<KnownHosts, std::string> decode_known_hosts(std::string_view text) {
    // duplicate_member words the failure when any object repeats a key.
    REMOTE_TRY_ASSIGN(auto parsed, platform::parse_strict_json(text, duplicate_member));
    const Json& root = parsed;

    if (!root.is_object()) return malformed("trust file", "must be a JSON object");
    REMOTE_TRY_ASSIGN(auto entries, member(root, "trust file", "entries", Json::value_t::array, "an array"));

    KnownHosts store;
    store.entries.reserve((entries)->size());
    for (std::size_t i = 0; i < (entries)->size(); ++i) {
        // The first bad entry aborts the whole decode, and no partial store is returned.
        REMOTE_TRY_ASSIGN(auto entry, decode_entry((*entries)[i], fmt::format("entries[{}]", i)));
        store.entries.push_back(std::move(entry));
    }
    return store;
}

std::expected<KnownHosts, std::string> load_known_hosts(const std::filesystem::path& file) {
    REMOTE_TRY_ASSIGN(auto store, platform::open_private_store(file));
    REMOTE_TRY_ASSIGN(auto contents, platform::read_private_store(store));
    // read_private_store reports an absent file as an empty optional, which becomes a store with
    // no pins.
    if (!contents) return KnownHosts{};
    return decode_known_hosts(*contents);
}

std::expected<void, std::string> save_known_hosts(const std::filesystem::path& file, const KnownHosts& known) {
    REMOTE_TRY_ASSIGN(auto store, platform::open_private_store(file));
    REMOTE_TRY_ASSIGN(auto text, encode_known_hosts(known));
    // A failed replace returns before the privacy check. A failing check after a successful
    // replace is still reported as the error.
    if (auto replaced = platform::replace_private_store(store, text); !replaced) return replaced;
    return platform::check_private_file(file);
}

std::expected<void, std::string> trust_host_key(const std::filesystem::path& file, std::string_view host,
                                                std::uint16_t port, const HostKeyIdentity& identity) {
    REMOTE_TRY_ASSIGN(auto store, load_known_hosts(file));
    // find_if stops at the first pin for this host and port, so a later duplicate is never
    // compared.
    const auto pinned = std::ranges::find_if(
        store.entries, [&](const KnownHostEntry& entry) { return entry.host == host && entry.port == port; });
    if (pinned == store.entries.end()) {
        store.entries.push_back(KnownHostEntry{std::string(host), port, identity});
        return save_known_hosts(file, store);
    }
    if (pinned->identity == identity) return {};
    // A conflicting pin is never overwritten here; forget_host_key has to remove it first.
    return std::unexpected("a different trusted host key already exists; forget it before retrusting");
}

std::expected<bool, std::string> forget_host_key(const std::filesystem::path& file, std::string_view host,
                                                 std::uint16_t port) {
    REMOTE_TRY_ASSIGN(auto store, load_known_hosts(file));
    // erase_if removes every matching pin, duplicates included, and returns how many went, so zero
    // means no write is needed.
    const auto removed = std::erase_if(
        store.entries, [&](const KnownHostEntry& entry) { return entry.host == host && entry.port == port; });
    if (removed == 0) return false;
    REMOTE_TRY(save_known_hosts(file, store));
    return true;
}

std::optional<HostKeyProblem> check_host_key(const KnownHosts& store, std::string_view host, std::uint16_t port,
                                             const HostKeyIdentity& presented) {
    const auto pinned = std::ranges::find_if(
        store.entries, [&](const KnownHostEntry& entry) { return entry.host == host && entry.port == port; });
    // StoreUnavailable is never produced here, only Unpinned or Changed, with the pinned identity
    // first in Changed.
    if (pinned == store.entries.end()) return HostKeyProblem{HostKeyProblem::Unpinned{presented}};
    if (pinned->identity == presented) return std::nullopt;
    return HostKeyProblem{HostKeyProblem::Changed{pinned->identity, presented}};
}

}  // namespace remote::ssh
