#include "library/profile_document.h"

#include <fmt/format.h>

#include <cmath>
#include <map>
#include <memory>
#include <optional>
#include <utility>

#include "platform/result.h"

namespace remote::library {

namespace {

using namespace remote::doc;
using platform::Document;
using platform::ObjId;
using platform::Value;
template <typename T>
using Result = std::expected<T, std::string>;

constexpr std::string_view kConnections = "connections";

template <class... Fs>
struct Overload : Fs... {
    using Fs::operator()...;
};

// Any integer-like value, or a float truncated toward zero, keeps its low 16 bits; anything
// else is 0.
std::uint16_t port_from(const Value& value) {
    return std::visit(
        Overload{
            [](std::int64_t n) { return static_cast<std::uint16_t>(static_cast<std::uint64_t>(n)); },
            [](std::uint64_t n) { return static_cast<std::uint16_t>(n); },
            [](platform::Timestamp t) { return static_cast<std::uint16_t>(static_cast<std::uint64_t>(t.millis)); },
            [](platform::Counter c) { return static_cast<std::uint16_t>(static_cast<std::uint64_t>(c.value)); },
            [](double x) -> std::uint16_t {
                // fmod is exact, so even floats beyond the 64-bit range keep the
                // true low bits of their integer value; NaN and infinities have none.
                if (!std::isfinite(x)) return 0;
                double low = std::fmod(std::trunc(x), 65536.0);
                if (low < 0) low += 65536.0;
                return static_cast<std::uint16_t>(low);
            },
            [](const auto&) -> std::uint16_t { return 0; },
        },
        value);
}

const std::string* as_string(const Value& value) {
    return std::get_if<std::string>(&value);
}

// One walk over the entry's keys rather than a lookup per field: loading the whole library
// reads every entry, so this is the hot path of every document sync.
ConnectionProfile read_profile(const Document& doc, const Uuid& id, ObjId entry) {
    ConnectionProfile p;
    p.id = id;
    p.last_used.clear();
    std::string_view kind, auth, presence;
    doc.for_each(entry, [&](std::string_view key, const Value& value) {
        const std::string* text = as_string(value);
        if (key == "name") {
            if (auto* t = std::get_if<platform::TextRef>(&value)) p.name = doc.text(t->id).value_or(std::string());
        } else if (key == "host") {
            if (text) p.host = *text;
        } else if (key == "port") {
            p.port = port_from(value);
        } else if (key == "user") {
            if (text) p.user = *text;
        } else if (key == "kind") {
            if (text) kind = *text;
        } else if (key == "auth") {
            if (text) auth = *text;
        } else if (key == "last_used") {
            if (text) p.last_used = *text;
        } else if (key == "presence") {
            if (text) presence = *text;
        } else if (key == "group") {
            if (text) p.group = *text;
        } else if (key == "favorite") {
            if (auto* b = std::get_if<bool>(&value)) p.favorite = *b;
        }
    });
    p.kind = parse_stored_kind(kind);
    p.auth = parse_stored_auth(auth);
    p.presence = parse_stored_presence(presence);
    return p;
}

// A write that skips an equal stored value; what it changed does not matter to the caller.
[[nodiscard]] Result<void> put(Document& doc, ObjId map, std::string_view key, Value value) {
    REMOTE_TRY(doc.put_if_changed(map, key, value));
    return {};
}

// The entry's "name" text object, created when the key holds anything else.
[[nodiscard]] Result<ObjId> name_text(Document& doc, ObjId entry) {
    if (auto text = doc.get_text(entry, "name")) return *text;
    return doc.put_object(entry, "name", platform::ObjType::Text);
}

[[nodiscard]] Result<void> splice_name(Document& doc, ObjId entry, std::string_view name) {
    REMOTE_TRY_ASSIGN(ObjId text, name_text(doc, entry));
    REMOTE_TRY(platform::splice_text_diffed(doc, text, name));
    return {};
}

// Replicas that save before they first see each other each make their own "connections" map.
// The root key keeps one of them, but the others stay in the document with every profile saved
// in them, and edits and deletes inside them still apply. So the library is all of those maps,
// folded: a profile lives in the newest map (highest op id) that holds a map at its key, and is
// read and changed there. Reading never writes, so a document that older versions left with
// profiles out of reach shows them again at its next load, and replicas that load it at the
// same time cannot duplicate anything.
[[nodiscard]] std::vector<ObjId> connection_maps(const Document& doc) {
    return doc.root_maps(kConnections);
}

// The profile's entry: the first map at its key in `maps` (newest first).
[[nodiscard]] std::optional<ObjId> find_entry(const Document& doc, const std::vector<ObjId>& maps,
                                              std::string_view key) {
    for (ObjId conns : maps)
        if (auto entry = doc.get_map(conns, key)) return entry;
    return std::nullopt;
}

[[nodiscard]] Result<std::optional<ObjId>> existing_entry(Document& doc, const Uuid& id) {
    REMOTE_TRY(ensure_connections_map(doc));
    return find_entry(doc, connection_maps(doc), id.to_string());
}

[[nodiscard]] Result<void> upsert(Document& doc, const actions::UpsertConnection& a) {
    ConnectionProfile p;
    // The stored entry at the id's own key; only it carries the device-side fields over.
    if (auto entry = find_entry(doc, connection_maps(doc), a.id.to_string())) p = read_profile(doc, a.id, *entry);
    p.id = a.id;
    p.name = a.name;
    p.host = a.host;
    p.port = a.port;
    p.user = a.user;
    p.kind = a.kind;
    p.auth = a.auth;
    p.group = a.group;
    return write_profile(doc, p);
}

class TypedRemoteAction final : public platform::TypedAction {
public:
    explicit TypedRemoteAction(actions::RemoteAction action) : action_(std::move(action)) {}
    [[nodiscard]] std::expected<void, std::string> apply(Document& doc, const platform::ActionContext&) const override {
        return apply_action(doc, action_);
    }

private:
    actions::RemoteAction action_;
};

}  // namespace

std::vector<platform::FieldLimit> field_limits() {
    const std::string conns(kConnections);
    return {
        {conns, "name", kMaxNameChars},
        {conns, "host", kMaxHostChars},
        {conns, "user", kMaxUserChars},
        {conns, "group", kMaxGroupChars},
    };
}

std::vector<ConnectionProfile> load_profiles(const Document& doc) {
    std::vector<ConnectionProfile> profiles;
    const std::vector<ObjId> maps = connection_maps(doc);
    if (maps.size() == 1) {
        // Counted first: a library of thousands grown one profile at a time would copy itself
        // over and over into fresh pages.
        std::size_t entries = 0;
        doc.for_each(maps.front(), [&](std::string_view, const Value& value) {
            entries += std::holds_alternative<platform::MapRef>(value) ? 1 : 0;
        });
        profiles.reserve(entries);
        doc.for_each(maps.front(), [&](std::string_view key, const Value& value) {
            auto* entry = std::get_if<platform::MapRef>(&value);
            if (!entry) return;
            auto id = Uuid::parse(key);
            if (!id) return;
            profiles.push_back(read_profile(doc, *id, entry->id));
        });
        return profiles;
    }
    // Several maps: the first (newest) entry at a key is the profile, as find_entry() has it.
    std::map<std::string, ConnectionProfile, std::less<>> by_key;
    for (ObjId conns : maps) {
        doc.for_each(conns, [&](std::string_view key, const Value& value) {
            auto* entry = std::get_if<platform::MapRef>(&value);
            if (!entry || by_key.contains(key)) return;
            auto id = Uuid::parse(key);
            if (!id) return;
            by_key.emplace(std::string(key), read_profile(doc, *id, entry->id));
        });
    }
    profiles.reserve(by_key.size());
    for (auto& [key, profile] : by_key) profiles.push_back(std::move(profile));
    return profiles;
}

Result<ObjId> ensure_connections_map(Document& doc) {
    if (auto conns = doc.get_map(Document::root(), kConnections)) return *conns;
    return doc.put_object(Document::root(), kConnections, platform::ObjType::Map);
}

Result<void> write_profile(Document& doc, const ConnectionProfile& profile) {
    REMOTE_TRY_ASSIGN(ObjId conns, ensure_connections_map(doc));
    const std::string key = profile.id.to_string();
    std::optional<ObjId> entry = find_entry(doc, connection_maps(doc), key);
    if (!entry) {
        REMOTE_TRY_ASSIGN(entry, doc.put_object(conns, key, platform::ObjType::Map));
    }
    REMOTE_TRY(splice_name(doc, *entry, profile.name));
    REMOTE_TRY(put(doc, *entry, "host", Value{profile.host}));
    REMOTE_TRY(put(doc, *entry, "port", Value{std::int64_t{profile.port}}));
    REMOTE_TRY(put(doc, *entry, "user", Value{profile.user}));
    REMOTE_TRY(put(doc, *entry, "kind", Value{std::string(kind_stored_label(profile.kind))}));
    REMOTE_TRY(put(doc, *entry, "auth", Value{std::string(auth_label(profile.auth))}));
    REMOTE_TRY(put(doc, *entry, "last_used", Value{profile.last_used}));
    REMOTE_TRY(put(doc, *entry, "presence", Value{std::string(presence_stored_label(profile.presence))}));
    REMOTE_TRY(put(doc, *entry, "group", Value{profile.group}));
    REMOTE_TRY(put(doc, *entry, "favorite", Value{profile.favorite}));
    return {};
}

Result<void> set_favorite(Document& doc, const Uuid& id, bool favorite) {
    REMOTE_TRY_ASSIGN(auto entry, existing_entry(doc, id));
    if (!entry) return {};
    return put(doc, *entry, "favorite", Value{favorite});
}

Result<void> rename_connection(Document& doc, const Uuid& id, std::string_view name) {
    REMOTE_TRY_ASSIGN(auto entry, existing_entry(doc, id));
    if (!entry) return {};
    return splice_name(doc, *entry, name);
}

Result<void> delete_connection(Document& doc, const Uuid& id) {
    REMOTE_TRY(ensure_connections_map(doc));
    // Every map that holds the key, so that no older copy shows through once the entry is gone.
    const std::string key = id.to_string();
    for (ObjId conns : connection_maps(doc)) REMOTE_TRY(doc.delete_key(conns, key));
    return {};
}

Result<void> apply_action(Document& doc, const actions::RemoteAction& action) {
    return std::visit(Overload{
                          [&](const actions::UpsertConnection& a) { return upsert(doc, a); },
                          [&](const actions::RenameConnection& a) { return rename_connection(doc, a.id, a.name); },
                          [&](const actions::SetFavorite& a) { return set_favorite(doc, a.id, a.favorite); },
                          [&](const actions::DeleteConnection& a) { return delete_connection(doc, a.id); },
                      },
                      action);
}

void register_remote_action(platform::ActionRegistry& registry) {
    registry.register_type(
        std::string(actions::kActionTypeId),
        [](std::string_view payload) -> std::expected<std::unique_ptr<platform::TypedAction>, platform::ActionError> {
            REMOTE_TRY_ASSIGN_MAP(
                auto action,
                platform::as_action_error(platform::ActionError::Kind::Decode, std::string(actions::kActionTypeId)),
                actions::decode_action_payload(payload));
            return std::make_unique<TypedRemoteAction>(std::move(action));
        });
}

std::expected<platform::DispatchOutcome, platform::ActionError> dispatch_remote_action(
    Document& doc, platform::ActionHost& host, const actions::RemoteAction& action, std::string_view application_id) {
    std::vector<platform::ChangeHash> before;
    if (auto bound = host.journal.typed_action_before())
        before = std::move(*bound);
    else
        before = doc.heads();

    std::string label = actions::action_label(action);
    platform::ActionContext context{
        doc.actor().hex(), std::string(application_id), std::string(kDisplayName), label, {}};
    if (host.context) context = context.enriched_by(*host.context);

    platform::EncodedAction encoded = actions::encode_action(action);
    platform::LocalTransport transport;
    REMOTE_TRY_ASSIGN(auto outcome,
                      platform::dispatch_by_with_context(doc, host.registry, encoded, transport, context));

    host.journal.report_typed_action(doc, before, doc.heads(), std::move(label));
    if (!host.captured_heads) host.captured_heads = std::move(before);
    host.last_action = std::move(encoded);
    return outcome;
}

std::string dispatch_warning(const platform::ActionError& error) {
    return fmt::format("action dispatch failed ({}): {}", error.type_id(), error.text());
}

}  // namespace remote::library
