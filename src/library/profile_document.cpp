#include "library/profile_document.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <optional>
#include <utility>

#include "platform/log.h"

namespace remote::library {

namespace {

using namespace remote::doc;
using platform::Document;
using platform::ObjId;
using platform::Value;

constexpr std::string_view kConnections = "connections";

template <class... Fs>
struct Overload : Fs... {
    using Fs::operator()...;
};

// Any integer-like value, or a float truncated toward zero, keeps its low 16 bits; anything
// else is 0.
std::uint16_t port_from(const Value& value) {
    return std::visit(Overload{
                          [](std::int64_t n) { return static_cast<std::uint16_t>(static_cast<std::uint64_t>(n)); },
                          [](std::uint64_t n) { return static_cast<std::uint16_t>(n); },
                          [](platform::Timestamp t) {
                              return static_cast<std::uint16_t>(static_cast<std::uint64_t>(t.millis));
                          },
                          [](platform::Counter c) {
                              return static_cast<std::uint16_t>(static_cast<std::uint64_t>(c.value));
                          },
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

const std::string* as_string(const Value& value) { return std::get_if<std::string>(&value); }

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

// The three conditional puts. A failed write is left for the next sync to show.
void put_string(Document& doc, ObjId map, std::string_view key, std::string_view value) {
    (void)doc.put_if_changed(map, key, Value{std::string(value)});
}
void put_int(Document& doc, ObjId map, std::string_view key, std::int64_t value) {
    (void)doc.put_if_changed(map, key, Value{value});
}
void put_bool(Document& doc, ObjId map, std::string_view key, bool value) {
    (void)doc.put_if_changed(map, key, Value{value});
}

// The entry's "name" text object, created when the key holds anything else.
ObjId name_text(Document& doc, ObjId entry) {
    if (auto text = doc.get_text(entry, "name")) return *text;
    auto created = doc.put_object(entry, "name", platform::ObjType::Text);
    if (!created) platform::fatal("put_object name never fails");
    return *created;
}

void splice_name(Document& doc, ObjId entry, std::string_view name) {
    (void)platform::splice_text_diffed(doc, name_text(doc, entry), name);
}

std::optional<ObjId> existing_entry(Document& doc, const Uuid& id) {
    return doc.get_map(ensure_connections_map(doc), id.to_string());
}

void upsert(Document& doc, const actions::UpsertConnection& a) {
    ConnectionProfile p;
    // The stored entry at the id's own key; only it carries the device-side fields over.
    if (auto conns = doc.get_map(Document::root(), kConnections))
        if (auto entry = doc.get_map(*conns, a.id.to_string())) p = read_profile(doc, a.id, *entry);
    p.id = a.id;
    p.name = a.name;
    p.host = a.host;
    p.port = a.port;
    p.user = a.user;
    p.kind = a.kind;
    p.auth = a.auth;
    p.group = a.group;
    write_profile(doc, p);
}

class TypedRemoteAction final : public platform::TypedAction {
public:
    explicit TypedRemoteAction(actions::RemoteAction action) : action_(std::move(action)) {}
    std::expected<void, std::string> apply(Document& doc, const platform::ActionContext&) const override {
        apply_action(doc, action_);
        return {};
    }

private:
    actions::RemoteAction action_;
};

}  // namespace

std::vector<ConnectionProfile> load_profiles(const Document& doc) {
    std::vector<ConnectionProfile> profiles;
    auto conns = doc.get_map(Document::root(), kConnections);
    if (!conns) return profiles;
    doc.for_each(*conns, [&](std::string_view key, const Value& value) {
        auto* entry = std::get_if<platform::MapRef>(&value);
        if (!entry) return;
        auto id = Uuid::parse(key);
        if (!id) return;
        profiles.push_back(read_profile(doc, *id, entry->id));
    });
    return profiles;
}

ObjId ensure_connections_map(Document& doc) {
    if (auto conns = doc.get_map(Document::root(), kConnections)) return *conns;
    auto created = doc.put_object(Document::root(), kConnections, platform::ObjType::Map);
    if (!created) platform::fatal("put_object connections on root never fails");
    return *created;
}

void write_profile(Document& doc, const ConnectionProfile& profile) {
    ObjId conns = ensure_connections_map(doc);
    std::string key = profile.id.to_string();
    std::optional<ObjId> entry = doc.get_map(conns, key);
    if (!entry) {
        auto created = doc.put_object(conns, key, platform::ObjType::Map);
        if (!created) platform::fatal("put_object connection map never fails");
        entry = *created;
    }
    splice_name(doc, *entry, profile.name);
    put_string(doc, *entry, "host", profile.host);
    put_int(doc, *entry, "port", profile.port);
    put_string(doc, *entry, "user", profile.user);
    put_string(doc, *entry, "kind", kind_stored_label(profile.kind));
    put_string(doc, *entry, "auth", auth_label(profile.auth));
    put_string(doc, *entry, "last_used", profile.last_used);
    put_string(doc, *entry, "presence", presence_stored_label(profile.presence));
    put_string(doc, *entry, "group", profile.group);
    put_bool(doc, *entry, "favorite", profile.favorite);
}

void set_favorite(Document& doc, const Uuid& id, bool favorite) {
    if (auto entry = existing_entry(doc, id)) put_bool(doc, *entry, "favorite", favorite);
}

void rename_connection(Document& doc, const Uuid& id, std::string_view name) {
    if (auto entry = existing_entry(doc, id)) splice_name(doc, *entry, name);
}

void delete_connection(Document& doc, const Uuid& id) {
    (void)doc.delete_key(ensure_connections_map(doc), id.to_string());
}

void apply_action(Document& doc, const actions::RemoteAction& action) {
    std::visit(Overload{
                   [&](const actions::UpsertConnection& a) { upsert(doc, a); },
                   [&](const actions::RenameConnection& a) { rename_connection(doc, a.id, a.name); },
                   [&](const actions::SetFavorite& a) { set_favorite(doc, a.id, a.favorite); },
                   [&](const actions::DeleteConnection& a) { delete_connection(doc, a.id); },
               },
               action);
}

void register_remote_action(platform::ActionRegistry& registry) {
    registry.register_type(
        std::string(actions::kActionTypeId),
        [](std::string_view payload) -> std::expected<std::unique_ptr<platform::TypedAction>, platform::ActionError> {
            auto action = actions::decode_action_payload(payload);
            if (!action)
                return std::unexpected(platform::ActionError(platform::ActionError::Kind::Decode,
                                                             std::string(actions::kActionTypeId), action.error()));
            return std::make_unique<TypedRemoteAction>(std::move(*action));
        });
}

bool dispatch_remote_action(Document& doc, const platform::ActionRegistry& registry, platform::ActionHost& host,
                            const actions::RemoteAction& action, std::string_view application_id,
                            const std::function<void(std::string_view)>& warn) {
    std::vector<platform::ChangeHash> before;
    if (auto bound = host.journal.typed_action_before())
        before = std::move(*bound);
    else
        before = doc.heads();

    std::string label = actions::action_label(action);
    platform::ActionContext context{doc.actor().hex(), std::string(application_id), std::string(kDisplayName), label,
                                    {}};
    if (host.context) context = context.enriched_by(*host.context);

    platform::EncodedAction encoded = actions::encode_action(action);
    platform::LocalTransport transport;
    auto outcome = platform::dispatch_by_with_context(doc, registry, encoded, transport, context);
    if (!outcome) {
        std::string line = fmt::format("action dispatch failed ({}): {}", encoded.type_id, outcome.error().text());
        if (warn)
            warn(line);
        else
            std::fprintf(stderr, "remote: warning: %s\n", line.c_str());
        return false;
    }

    host.journal.report_typed_action(doc, before, doc.heads(), std::move(label));
    if (!host.captured_heads) host.captured_heads = std::move(before);
    host.last_action = std::move(encoded);
    return true;
}

}  // namespace remote::library
