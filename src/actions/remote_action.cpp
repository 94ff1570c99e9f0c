/*
 * Converts RemoteAction and RemoteOperation values to and from externally tagged JSON: a variant
 * with no fields is its bare name, any other is an object with one member, the name, holding its
 * fields. Each alternative has one row built by `row`, pairing its wire name with an encoder over
 * `write_fields` and a decoder over `read_fields`. `to_json` picks the row by the value's variant
 * index. `from_json` first reads the tag with `read_tag`, then searches the rows by name. The
 * public functions wrap these with the type ids, strict parsing and dump settings.
 */
#include "actions/remote_action.h"

#include <fmt/format.h>

#include <cstddef>
#include <exception>
#include <limits>
#include <type_traits>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "platform/log.h"
#include "platform/result.h"
#include "platform/strict_json.h"

namespace remote::actions {

namespace {

using json = nlohmann::json;
using ordered = nlohmann::ordered_json;
template <typename T>
using Result = std::expected<T, std::string>;

// ---- Reading the tag and the fields ----

// The one variant an externally tagged value names, and its content (null for a bare string).
struct Tagged {
    std::string name;
    const json* fields = nullptr;
};

[[nodiscard]] Result<Tagged> read_tag(const json& value) {
    // A bare string such as "ShowConnections" is the unit form, so `fields` stays null and only
    // `unit_variant` accepts it.
    if (value.is_string()) return Tagged{value.get_ref<const std::string&>(), nullptr};
    if (value.is_object()) {
        // An empty object and an object with two members both fail here; the strict parser has
        // already refused duplicate names, so `size()` counts distinct members.
        if (value.size() != 1)
            return std::unexpected(
                fmt::format("expected an object with one member naming the variant, found {} members", value.size()));
        auto it = value.begin();
        return Tagged{it.key(), &it.value()};
    }
    return std::unexpected(fmt::format("invalid type: {}, expected a variant name or an object with one member",
                                       platform::json_type_name(value)));
}

// The member object of a variant with fields.
[[nodiscard]] Result<const json*> variant_fields(const Tagged& tag) {
    if (!tag.fields)
        return std::unexpected(fmt::format("invalid type: string, expected the fields of variant `{}`", tag.name));
    if (!tag.fields->is_object())
        return std::unexpected(fmt::format("invalid type: {}, expected the fields of variant `{}` as an object",
                                           platform::json_type_name(*tag.fields), tag.name));
    return tag.fields;
}

[[nodiscard]] Result<void> unit_variant(const Tagged& tag) {
    // The object form of a variant without fields, even `{"ShowConnections":{}}`, is refused: unit
    // variants must travel as their bare name.
    if (tag.fields) return std::unexpected(fmt::format("invalid type: object, expected the string \"{}\"", tag.name));
    return {};
}

[[nodiscard]] Result<const json*> member(const json& fields, std::string_view name) {
    auto it = fields.find(name);
    // Members the variant does not read are never looked up, so unknown extra members pass without
    // error.
    if (it == fields.end()) return std::unexpected(fmt::format("missing field `{}`", name));
    return &*it;
}

[[nodiscard]] Result<std::string> string_member(const json& fields, std::string_view name) {
    REMOTE_TRY_ASSIGN(const json* value, member(fields, name));
    if (!value->is_string())
        return std::unexpected(
            fmt::format("invalid type: {} in `{}`, expected a string", platform::json_type_name(*value), name));
    return value->get_ref<const std::string&>();
}

[[nodiscard]] Result<bool> bool_member(const json& fields, std::string_view name) {
    REMOTE_TRY_ASSIGN(const json* value, member(fields, name));
    if (!value->is_boolean())
        return std::unexpected(
            fmt::format("invalid type: {} in `{}`, expected a boolean", platform::json_type_name(*value), name));
    return value->get<bool>();
}

[[nodiscard]] Result<std::uint16_t> port_member(const json& fields, std::string_view name) {
    REMOTE_TRY_ASSIGN(const json* value, member(fields, name));
    const json& v = *value;
    const auto out_of_range = [&](auto n) {
        return std::unexpected(fmt::format("invalid value: {} in `{}`, expected an integer 0..65535", n, name));
    };
    // nlohmann stores a non-negative integer as unsigned, so 22 takes this branch and 70000 fails
    // the range test with "invalid value: 70000".
    if (v.is_number_unsigned()) {
        auto n = v.get<std::uint64_t>();
        if (n <= std::numeric_limits<std::uint16_t>::max()) return static_cast<std::uint16_t>(n);
        return out_of_range(n);
    }
    // `is_number_integer` is also true for unsigned numbers, which is why the unsigned test must
    // come first; a float such as 22.0 falls through to the type error.
    if (v.is_number_integer()) return out_of_range(v.get<std::int64_t>());  // only negative numbers reach here
    return std::unexpected(
        fmt::format("invalid type: {} in `{}`, expected an integer 0..65535", platform::json_type_name(v), name));
}

[[nodiscard]] Result<doc::Uuid> uuid_member(const json& fields, std::string_view name) {
    // A non-string UUID fails in `string_member` with a type error; only text that `Uuid::parse`
    // refuses reaches the "invalid UUID" message.
    REMOTE_TRY_ASSIGN(const std::string text, string_member(fields, name));
    auto id = doc::Uuid::parse(text);
    if (!id) return std::unexpected(fmt::format("invalid UUID in `{}`: \"{}\"", name, text));
    return *id;
}

[[nodiscard]] Result<doc::ConnectionKind> kind_member(const json& fields, std::string_view name) {
    REMOTE_TRY_ASSIGN(const std::string text, string_member(fields, name));
    if (auto kind = doc::parse_kind_variant(text)) return *kind;
    return std::unexpected(
        fmt::format("unknown variant `{}` in `{}`, expected one of `Ssh`, `Vnc`, `Rdp`, `Velto`", text, name));
}

[[nodiscard]] Result<doc::AuthMethod> auth_member(const json& fields, std::string_view name) {
    REMOTE_TRY_ASSIGN(const std::string text, string_member(fields, name));
    if (auto auth = doc::parse_auth_variant(text)) return *auth;
    return std::unexpected(fmt::format(
        "unknown variant `{}` in `{}`, expected one of `Password`, `PublicKey`, `DeviceIdentity`", text, name));
}

[[nodiscard]] Result<ssh::HostKeyIdentity> identity_member(const json& fields, std::string_view name) {
    REMOTE_TRY_ASSIGN(const json* value, member(fields, name));
    if (!value->is_object())
        return std::unexpected(
            fmt::format("invalid type: {} in `{}`, expected an object", platform::json_type_name(*value), name));
    // The identity's own members are read with the same helpers, so an error names `algorithm` or
    // `fingerprint` without the enclosing `observed`.
    REMOTE_TRY_ASSIGN(auto algorithm, string_member(*value, "algorithm"));
    REMOTE_TRY_ASSIGN(auto fingerprint, string_member(*value, "fingerprint"));
    return ssh::HostKeyIdentity{std::move(algorithm), std::move(fingerprint)};
}

// ---- One row per variant ----
//
// Each variant has a writer of its fields and a reader of them; a variant with no fields is
// written as its bare name. The tables below pair them with the variant's name, in the order
// of the std::variant, so a new variant is its record, its two functions and one row.

ordered uuid_json(const doc::Uuid& id) {
    // UUIDs go out as text, the form `uuid_member` reads back.
    return id.to_string();
}

// A variant whose only field is the connection it acts on.
template <typename T>
concept ConnectionOnly = std::is_same_v<T, EditConnection> || std::is_same_v<T, Connect> ||
    std::is_same_v<T, Disconnect> || std::is_same_v<T, ForgetSshHostKey>;

ordered write_fields(const UpsertConnection& a) {
    // `ordered` keeps insertion order, so members are written in the order set here, which is also
    // the order `read_fields` checks them.
    ordered f = ordered::object();
    f["id"] = uuid_json(a.id);
    f["name"] = a.name;
    f["host"] = a.host;
    f["port"] = a.port;
    f["user"] = a.user;
    // Kind and auth are written by variant name, the spelling `kind_member` and `auth_member`
    // expect, not the display label.
    f["kind"] = std::string(doc::kind_variant_name(a.kind));
    f["auth"] = std::string(doc::auth_variant_name(a.auth));
    f["group"] = a.group;
    return f;
}
ordered write_fields(const RenameConnection& a) {
    ordered f = ordered::object();
    f["id"] = uuid_json(a.id);
    f["name"] = a.name;
    return f;
}
ordered write_fields(const SetFavorite& a) {
    ordered f = ordered::object();
    f["id"] = uuid_json(a.id);
    f["favorite"] = a.favorite;
    return f;
}
ordered write_fields(const DeleteConnection& a) {
    ordered f = ordered::object();
    f["id"] = uuid_json(a.id);
    return f;
}
ordered write_fields(const ConnectionOnly auto& o) {
    ordered f = ordered::object();
    f["connection_id"] = uuid_json(o.connection_id);
    return f;
}
ordered write_fields(const SendText& o) {
    ordered f = ordered::object();
    f["connection_id"] = uuid_json(o.connection_id);
    f["text"] = o.text;
    return f;
}
ordered write_fields(const TrustSshHostKey& o) {
    ordered observed = ordered::object();
    observed["algorithm"] = o.observed.algorithm;
    observed["fingerprint"] = o.observed.fingerprint;
    ordered f = ordered::object();
    f["connection_id"] = uuid_json(o.connection_id);
    f["observed"] = std::move(observed);
    return f;
}

// Reads the fields in declaration order and stops at the first failure.
template <typename T>
[[nodiscard]] Result<T> read_fields(const json& f);

template <>
[[nodiscard]] Result<UpsertConnection> read_fields(const json& f) {
    REMOTE_TRY_ASSIGN(auto id, uuid_member(f, "id"));
    REMOTE_TRY_ASSIGN(auto name, string_member(f, "name"));
    REMOTE_TRY_ASSIGN(auto host, string_member(f, "host"));
    REMOTE_TRY_ASSIGN(auto port, port_member(f, "port"));
    REMOTE_TRY_ASSIGN(auto user, string_member(f, "user"));
    REMOTE_TRY_ASSIGN(auto kind, kind_member(f, "kind"));
    REMOTE_TRY_ASSIGN(auto auth, auth_member(f, "auth"));
    REMOTE_TRY_ASSIGN(auto group, string_member(f, "group"));
    return UpsertConnection{id, std::move(name), std::move(host), port, std::move(user), kind, auth, std::move(group)};
}
template <>
[[nodiscard]] Result<RenameConnection> read_fields(const json& f) {
    REMOTE_TRY_ASSIGN(auto id, uuid_member(f, "id"));
    REMOTE_TRY_ASSIGN(auto name, string_member(f, "name"));
    return RenameConnection{id, std::move(name)};
}
template <>
[[nodiscard]] Result<SetFavorite> read_fields(const json& f) {
    REMOTE_TRY_ASSIGN(auto id, uuid_member(f, "id"));
    REMOTE_TRY_ASSIGN(auto favorite, bool_member(f, "favorite"));
    return SetFavorite{id, favorite};
}
template <>
[[nodiscard]] Result<DeleteConnection> read_fields(const json& f) {
    REMOTE_TRY_ASSIGN(auto id, uuid_member(f, "id"));
    return DeleteConnection{id};
}
template <ConnectionOnly T>
[[nodiscard]] Result<T> read_fields(const json& f) {
    REMOTE_TRY_ASSIGN(auto id, uuid_member(f, "connection_id"));
    return T{id};
}
template <>
[[nodiscard]] Result<SendText> read_fields(const json& f) {
    REMOTE_TRY_ASSIGN(auto id, uuid_member(f, "connection_id"));
    REMOTE_TRY_ASSIGN(auto text, string_member(f, "text"));
    return SendText{id, std::move(text)};
}
template <>
[[nodiscard]] Result<TrustSshHostKey> read_fields(const json& f) {
    REMOTE_TRY_ASSIGN(auto id, uuid_member(f, "connection_id"));
    REMOTE_TRY_ASSIGN(auto observed, identity_member(f, "observed"));
    return TrustSshHostKey{id, std::move(observed)};
}

template <typename Variant>
struct VariantRow {
    std::size_t index;      // of the alternative in Variant
    std::string_view name;  // the variant name on the wire
    // The externally tagged JSON of a value holding this alternative.
    ordered (*encode)(const Variant& value, std::string_view name);
    // The alternative from the tagged value that names it.
    Result<Variant> (*decode)(const Tagged& tag);
    // Action rows take the default Effect; `operation_class` only ever reads the operation table.
    OperationClass operation_class;  // what the framework's contracts call it (operations only)
};

template <typename Variant, typename T, std::size_t I = 0>
constexpr std::size_t index_of() {
    if constexpr (std::is_same_v<std::variant_alternative_t<I, Variant>, T>)
        return I;
    else
        return index_of<Variant, T, I + 1>();
}

template <typename Variant, typename T>
constexpr VariantRow<Variant> row(std::string_view name, OperationClass operation_class = OperationClass::Effect) {
    return {
        index_of<Variant, T>(),
        name,
        [](const Variant& value, std::string_view n) -> ordered {
            // Empty records carry no fields, so they encode as the bare name, for example
            // "NewConnectionForm".
            if constexpr (std::is_empty_v<T>) {
                return ordered(n);
            } else {
                ordered out = ordered::object();
                out[std::string(n)] = write_fields(std::get<T>(value));
                return out;
            }
        },
        [](const Tagged& tag) -> Result<Variant> {
            // The decoder mirrors the encoder: empty records accept only the string form, others
            // need an object of fields.
            if constexpr (std::is_empty_v<T>) {
                REMOTE_TRY(unit_variant(tag));
                return T{};
            } else {
                REMOTE_TRY_ASSIGN(const json* fields, variant_fields(tag));
                REMOTE_TRY_ASSIGN(T value, read_fields<T>(*fields));
                return value;
            }
        },
        operation_class,
    };
}

constexpr VariantRow<RemoteAction> kActionRows[] = {
    row<RemoteAction, UpsertConnection>("UpsertConnection"),
    row<RemoteAction, RenameConnection>("RenameConnection"),
    row<RemoteAction, SetFavorite>("SetFavorite"),
    row<RemoteAction, DeleteConnection>("DeleteConnection"),
};

constexpr VariantRow<RemoteOperation> kOperationRows[] = {
    row<RemoteOperation, ShowConnections>("ShowConnections", OperationClass::View),
    row<RemoteOperation, NewConnectionForm>("NewConnectionForm", OperationClass::View),
    row<RemoteOperation, EditConnection>("EditConnection", OperationClass::View),
    row<RemoteOperation, Connect>("Connect", OperationClass::Effect),
    row<RemoteOperation, Disconnect>("Disconnect", OperationClass::Effect),
    row<RemoteOperation, SendText>("SendText", OperationClass::Effect),
    row<RemoteOperation, TrustSshHostKey>("TrustSshHostKey", OperationClass::Effect),
    row<RemoteOperation, ForgetSshHostKey>("ForgetSshHostKey", OperationClass::Effect),
};

// Every alternative has its row, at its own index.
template <typename Variant, std::size_t N>
constexpr bool complete(const VariantRow<Variant> (&rows)[N]) {
    if (N != std::variant_size_v<Variant>) return false;
    for (std::size_t i = 0; i < N; ++i)
        if (rows[i].index != i) return false;
    return true;
}
static_assert(complete(kActionRows));
static_assert(complete(kOperationRows));

template <typename Variant, std::size_t N>
const VariantRow<Variant>& row_of(const VariantRow<Variant> (&rows)[N], const Variant& value) {
    // Direct indexing with no name lookup, which the two static assertions make line up with the
    // variant.
    return rows[value.index()];
}

template <typename Variant, std::size_t N>
ordered to_json(const VariantRow<Variant> (&rows)[N], const Variant& value) {
    const auto& r = row_of(rows, value);
    return r.encode(value, r.name);
}

template <typename Variant, std::size_t N>
[[nodiscard]] Result<Variant> from_json(const VariantRow<Variant> (&rows)[N], const json& value) {
    REMOTE_TRY_ASSIGN(const Tagged tag, read_tag(value));
    // A linear search by wire name; the first row whose name matches decodes the value.
    for (const auto& r : rows)
        if (r.name == tag.name) return r.decode(tag);
    std::string expected;
    // Builds the list of every name in table order, for example "`UpsertConnection`,
    // `RenameConnection`, `SetFavorite`, `DeleteConnection`" for actions.
    for (const auto& r : rows) expected += fmt::format("{}`{}`", expected.empty() ? "" : ", ", r.name);
    return std::unexpected(fmt::format("unknown variant `{}`, expected one of {}", tag.name, expected));
}

}  // namespace

std::string_view variant_name(const RemoteAction& action) {
    return row_of(kActionRows, action).name;
}
std::string_view variant_name(const RemoteOperation& operation) {
    return row_of(kOperationRows, operation).name;
}

platform::EncodedAction encode_action(const RemoteAction& action) {
    try {
        // The replace handler writes U+FFFD for invalid UTF-8 instead of throwing, and compact
        // output with ensure_ascii off leaves other text as UTF-8, so the catch below is not
        // expected to run.
        return {std::string(kActionTypeId),
                to_json(kActionRows, action).dump(-1, ' ', false, ordered::error_handler_t::replace)};
    } catch (const std::exception&) {
        platform::fatal("RemoteAction is always serializable");
    }
}

std::expected<platform::EncodedAction, std::string> encode_operation(const RemoteOperation& operation) {
    try {
        // The default dump throws on invalid UTF-8, and the catch turns that into an error
        // prefixed with the variant name, such as "encode SendText: …".
        return platform::EncodedAction{std::string(kOperationTypeId), to_json(kOperationRows, operation).dump()};
    } catch (const std::exception& ex) {
        return std::unexpected(fmt::format("encode {}: {}", variant_name(operation), ex.what()));
    }
}

std::expected<RemoteAction, std::string> decode_action_payload(std::string_view payload) {
    // Syntax, trailing data and duplicate members are refused here before any variant is examined.
    REMOTE_TRY_ASSIGN(const json value, platform::parse_strict_json(payload));
    return from_json(kActionRows, value);
}

std::expected<RemoteOperation, std::string> decode_operation_payload(std::string_view payload) {
    REMOTE_TRY_ASSIGN(const json value, platform::parse_strict_json(payload));
    return from_json(kOperationRows, value);
}

std::expected<std::optional<RemoteAction>, std::string> decode_action(std::string_view type_id,
                                                                      std::string_view payload) {
    // A foreign type id is not an error: the empty optional tells the caller the request belongs
    // to another handler.
    if (type_id != kActionTypeId) return std::nullopt;
    REMOTE_TRY_ASSIGN(auto action, decode_action_payload(payload));
    return std::optional<RemoteAction>(std::move(action));
}

std::expected<std::optional<RemoteOperation>, std::string> decode_operation(std::string_view type_id,
                                                                            std::string_view payload) {
    if (type_id != kOperationTypeId) return std::nullopt;
    REMOTE_TRY_ASSIGN(auto operation, decode_operation_payload(payload));
    return std::optional<RemoteOperation>(std::move(operation));
}

OperationClass operation_class(const RemoteOperation& operation) {
    return row_of(kOperationRows, operation).operation_class;
}

std::string action_label(const RemoteAction& action) {
    // For example "SetFavorite" becomes "Set favorite".
    return platform::humanize_identifier(variant_name(action));
}

}  // namespace remote::actions
