#include "actions/remote_action.h"

#include <fmt/format.h>

#include <exception>
#include <limits>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/strict_json.h"
#include "platform/log.h"

namespace remote::actions {

namespace {

using json = nlohmann::json;
using ordered = nlohmann::ordered_json;
template <typename T>
using Result = std::expected<T, std::string>;

template <class... Fs>
struct Overload : Fs... {
    using Fs::operator()...;
};

// ---- Encoding ----

ordered uuid_json(const doc::Uuid& id) { return id.to_string(); }

ordered tagged(std::string_view variant, ordered fields) {
    ordered out = ordered::object();
    out[std::string(variant)] = std::move(fields);
    return out;
}

ordered action_json(const RemoteAction& action) {
    return std::visit(
        Overload{
            [](const UpsertConnection& a) {
                ordered f = ordered::object();
                f["id"] = uuid_json(a.id);
                f["name"] = a.name;
                f["host"] = a.host;
                f["port"] = a.port;
                f["user"] = a.user;
                f["kind"] = std::string(doc::kind_variant_name(a.kind));
                f["auth"] = std::string(doc::auth_variant_name(a.auth));
                f["group"] = a.group;
                return tagged("UpsertConnection", std::move(f));
            },
            [](const RenameConnection& a) {
                ordered f = ordered::object();
                f["id"] = uuid_json(a.id);
                f["name"] = a.name;
                return tagged("RenameConnection", std::move(f));
            },
            [](const SetFavorite& a) {
                ordered f = ordered::object();
                f["id"] = uuid_json(a.id);
                f["favorite"] = a.favorite;
                return tagged("SetFavorite", std::move(f));
            },
            [](const DeleteConnection& a) {
                ordered f = ordered::object();
                f["id"] = uuid_json(a.id);
                return tagged("DeleteConnection", std::move(f));
            },
        },
        action);
}

ordered connection_only(std::string_view variant, const doc::Uuid& id) {
    ordered f = ordered::object();
    f["connection_id"] = uuid_json(id);
    return tagged(variant, std::move(f));
}

ordered operation_json(const RemoteOperation& operation) {
    return std::visit(
        Overload{
            [](const ShowConnections&) { return ordered("ShowConnections"); },
            [](const NewConnectionForm&) { return ordered("NewConnectionForm"); },
            [](const EditConnection& o) { return connection_only("EditConnection", o.connection_id); },
            [](const Connect& o) { return connection_only("Connect", o.connection_id); },
            [](const Disconnect& o) { return connection_only("Disconnect", o.connection_id); },
            [](const SendText& o) {
                ordered f = ordered::object();
                f["connection_id"] = uuid_json(o.connection_id);
                f["text"] = o.text;
                return tagged("SendText", std::move(f));
            },
            [](const TrustSshHostKey& o) {
                ordered observed = ordered::object();
                observed["algorithm"] = o.observed.algorithm;
                observed["fingerprint"] = o.observed.fingerprint;
                ordered f = ordered::object();
                f["connection_id"] = uuid_json(o.connection_id);
                f["observed"] = std::move(observed);
                return tagged("TrustSshHostKey", std::move(f));
            },
            [](const ForgetSshHostKey& o) { return connection_only("ForgetSshHostKey", o.connection_id); },
        },
        operation);
}

// ---- Decoding ----

// The one variant an externally tagged value names, and its content (null for a bare string).
struct Tagged {
    std::string name;
    const json* fields = nullptr;
};

Result<Tagged> read_tag(const json& value) {
    if (value.is_string()) return Tagged{value.get_ref<const std::string&>(), nullptr};
    if (value.is_object()) {
        if (value.size() != 1)
            return std::unexpected(fmt::format("expected an object with one member naming the variant, found {} members",
                                               value.size()));
        auto it = value.begin();
        return Tagged{it.key(), &it.value()};
    }
    return std::unexpected(
        fmt::format("invalid type: {}, expected a variant name or an object with one member", platform::json_type_name(value)));
}

// The member object of a variant with fields.
Result<const json*> variant_fields(const Tagged& tag) {
    if (!tag.fields)
        return std::unexpected(fmt::format("invalid type: string, expected the fields of variant `{}`", tag.name));
    if (!tag.fields->is_object())
        return std::unexpected(fmt::format("invalid type: {}, expected the fields of variant `{}` as an object",
                                           platform::json_type_name(*tag.fields), tag.name));
    return tag.fields;
}

Result<void> unit_variant(const Tagged& tag) {
    if (tag.fields)
        return std::unexpected(fmt::format("invalid type: object, expected the string \"{}\"", tag.name));
    return {};
}

Result<const json*> member(const json& fields, std::string_view name) {
    auto it = fields.find(name);
    if (it == fields.end()) return std::unexpected(fmt::format("missing field `{}`", name));
    return &*it;
}

Result<std::string> string_member(const json& fields, std::string_view name) {
    auto value = member(fields, name);
    if (!value) return std::unexpected(value.error());
    if (!(*value)->is_string())
        return std::unexpected(
            fmt::format("invalid type: {} in `{}`, expected a string", platform::json_type_name(**value), name));
    return (*value)->get_ref<const std::string&>();
}

Result<bool> bool_member(const json& fields, std::string_view name) {
    auto value = member(fields, name);
    if (!value) return std::unexpected(value.error());
    if (!(*value)->is_boolean())
        return std::unexpected(
            fmt::format("invalid type: {} in `{}`, expected a boolean", platform::json_type_name(**value), name));
    return (*value)->get<bool>();
}

Result<std::uint16_t> port_member(const json& fields, std::string_view name) {
    auto value = member(fields, name);
    if (!value) return std::unexpected(value.error());
    const json& v = **value;
    if (v.is_number_unsigned()) {
        auto n = v.get<std::uint64_t>();
        if (n <= std::numeric_limits<std::uint16_t>::max()) return static_cast<std::uint16_t>(n);
        return std::unexpected(fmt::format("invalid value: {} in `{}`, expected an integer 0..65535", n, name));
    }
    if (v.is_number_integer())  // only negative numbers reach here
        return std::unexpected(
            fmt::format("invalid value: {} in `{}`, expected an integer 0..65535", v.get<std::int64_t>(), name));
    return std::unexpected(
        fmt::format("invalid type: {} in `{}`, expected an integer 0..65535", platform::json_type_name(v), name));
}

Result<doc::Uuid> uuid_member(const json& fields, std::string_view name) {
    auto text = string_member(fields, name);
    if (!text) return std::unexpected(text.error());
    auto id = doc::Uuid::parse(*text);
    if (!id) return std::unexpected(fmt::format("invalid UUID in `{}`: \"{}\"", name, *text));
    return *id;
}

Result<doc::ConnectionKind> kind_member(const json& fields, std::string_view name) {
    auto text = string_member(fields, name);
    if (!text) return std::unexpected(text.error());
    if (auto kind = doc::parse_kind_variant(*text)) return *kind;
    return std::unexpected(
        fmt::format("unknown variant `{}` in `{}`, expected one of `Ssh`, `Vnc`, `Rdp`, `Velto`", *text, name));
}

Result<doc::AuthMethod> auth_member(const json& fields, std::string_view name) {
    auto text = string_member(fields, name);
    if (!text) return std::unexpected(text.error());
    if (auto auth = doc::parse_auth_variant(*text)) return *auth;
    return std::unexpected(fmt::format(
        "unknown variant `{}` in `{}`, expected one of `Password`, `PublicKey`, `DeviceIdentity`", *text, name));
}

Result<ssh::HostKeyIdentity> identity_member(const json& fields, std::string_view name) {
    auto value = member(fields, name);
    if (!value) return std::unexpected(value.error());
    if (!(*value)->is_object())
        return std::unexpected(
            fmt::format("invalid type: {} in `{}`, expected an object", platform::json_type_name(**value), name));
    auto algorithm = string_member(**value, "algorithm");
    if (!algorithm) return std::unexpected(algorithm.error());
    auto fingerprint = string_member(**value, "fingerprint");
    if (!fingerprint) return std::unexpected(fingerprint.error());
    return ssh::HostKeyIdentity{std::move(*algorithm), std::move(*fingerprint)};
}

// Runs the readers in field order and stops at the first failure.
#define REMOTE_TRY(var, expr)                                  \
    auto var##_result = (expr);                                \
    if (!var##_result) return std::unexpected(var##_result.error()); \
    auto var = std::move(*var##_result)

Result<RemoteAction> action_from(const json& value) {
    auto tag = read_tag(value);
    if (!tag) return std::unexpected(tag.error());
    const std::string& name = tag->name;
    if (name == "UpsertConnection") {
        REMOTE_TRY(f, variant_fields(*tag));
        REMOTE_TRY(id, uuid_member(*f, "id"));
        REMOTE_TRY(conn_name, string_member(*f, "name"));
        REMOTE_TRY(host, string_member(*f, "host"));
        REMOTE_TRY(port, port_member(*f, "port"));
        REMOTE_TRY(user, string_member(*f, "user"));
        REMOTE_TRY(kind, kind_member(*f, "kind"));
        REMOTE_TRY(auth, auth_member(*f, "auth"));
        REMOTE_TRY(group, string_member(*f, "group"));
        return UpsertConnection{id, std::move(conn_name), std::move(host), port, std::move(user), kind, auth,
                                std::move(group)};
    }
    if (name == "RenameConnection") {
        REMOTE_TRY(f, variant_fields(*tag));
        REMOTE_TRY(id, uuid_member(*f, "id"));
        REMOTE_TRY(new_name, string_member(*f, "name"));
        return RenameConnection{id, std::move(new_name)};
    }
    if (name == "SetFavorite") {
        REMOTE_TRY(f, variant_fields(*tag));
        REMOTE_TRY(id, uuid_member(*f, "id"));
        REMOTE_TRY(favorite, bool_member(*f, "favorite"));
        return SetFavorite{id, favorite};
    }
    if (name == "DeleteConnection") {
        REMOTE_TRY(f, variant_fields(*tag));
        REMOTE_TRY(id, uuid_member(*f, "id"));
        return DeleteConnection{id};
    }
    return std::unexpected(fmt::format(
        "unknown variant `{}`, expected one of `UpsertConnection`, `RenameConnection`, `SetFavorite`, "
        "`DeleteConnection`",
        name));
}

template <typename Op>
Result<RemoteOperation> connection_operation(const Tagged& tag) {
    REMOTE_TRY(f, variant_fields(tag));
    REMOTE_TRY(id, uuid_member(*f, "connection_id"));
    return Op{id};
}

Result<RemoteOperation> operation_from(const json& value) {
    auto tag = read_tag(value);
    if (!tag) return std::unexpected(tag.error());
    const std::string& name = tag->name;
    if (name == "ShowConnections") {
        if (auto unit = unit_variant(*tag); !unit) return std::unexpected(unit.error());
        return ShowConnections{};
    }
    if (name == "NewConnectionForm") {
        if (auto unit = unit_variant(*tag); !unit) return std::unexpected(unit.error());
        return NewConnectionForm{};
    }
    if (name == "EditConnection") return connection_operation<EditConnection>(*tag);
    if (name == "Connect") return connection_operation<Connect>(*tag);
    if (name == "Disconnect") return connection_operation<Disconnect>(*tag);
    if (name == "SendText") {
        REMOTE_TRY(f, variant_fields(*tag));
        REMOTE_TRY(id, uuid_member(*f, "connection_id"));
        REMOTE_TRY(text, string_member(*f, "text"));
        return SendText{id, std::move(text)};
    }
    if (name == "TrustSshHostKey") {
        REMOTE_TRY(f, variant_fields(*tag));
        REMOTE_TRY(id, uuid_member(*f, "connection_id"));
        REMOTE_TRY(observed, identity_member(*f, "observed"));
        return TrustSshHostKey{id, std::move(observed)};
    }
    if (name == "ForgetSshHostKey") return connection_operation<ForgetSshHostKey>(*tag);
    return std::unexpected(fmt::format(
        "unknown variant `{}`, expected one of `ShowConnections`, `NewConnectionForm`, `EditConnection`, `Connect`, "
        "`Disconnect`, `SendText`, `TrustSshHostKey`, `ForgetSshHostKey`",
        name));
}

#undef REMOTE_TRY

}  // namespace

std::string_view variant_name(const RemoteAction& action) {
    static constexpr std::string_view names[] = {"UpsertConnection", "RenameConnection", "SetFavorite",
                                                 "DeleteConnection"};
    return names[action.index()];
}

std::string_view variant_name(const RemoteOperation& operation) {
    static constexpr std::string_view names[] = {"ShowConnections", "NewConnectionForm", "EditConnection",
                                                 "Connect",         "Disconnect",        "SendText",
                                                 "TrustSshHostKey", "ForgetSshHostKey"};
    return names[operation.index()];
}

platform::EncodedAction encode_action(const RemoteAction& action) {
    try {
        return {std::string(kActionTypeId), action_json(action).dump(-1, ' ', false, ordered::error_handler_t::replace)};
    } catch (const std::exception&) {
        platform::fatal("RemoteAction is always serializable");
    }
}

std::expected<platform::EncodedAction, std::string> encode_operation(const RemoteOperation& operation) {
    try {
        return platform::EncodedAction{std::string(kOperationTypeId), operation_json(operation).dump()};
    } catch (const std::exception& ex) {
        return std::unexpected(fmt::format("encode {}: {}", variant_name(operation), ex.what()));
    }
}

std::expected<RemoteAction, std::string> decode_action_payload(std::string_view payload) {
    auto value = platform::parse_strict_json(payload);
    if (!value) return std::unexpected(value.error());
    return action_from(*value);
}

std::expected<RemoteOperation, std::string> decode_operation_payload(std::string_view payload) {
    auto value = platform::parse_strict_json(payload);
    if (!value) return std::unexpected(value.error());
    return operation_from(*value);
}

std::expected<std::optional<RemoteAction>, std::string> decode_action(std::string_view type_id,
                                                                      std::string_view payload) {
    if (type_id != kActionTypeId) return std::nullopt;
    auto action = decode_action_payload(payload);
    if (!action) return std::unexpected(action.error());
    return std::optional<RemoteAction>(std::move(*action));
}

std::expected<std::optional<RemoteOperation>, std::string> decode_operation(std::string_view type_id,
                                                                            std::string_view payload) {
    if (type_id != kOperationTypeId) return std::nullopt;
    auto operation = decode_operation_payload(payload);
    if (!operation) return std::unexpected(operation.error());
    return std::optional<RemoteOperation>(std::move(*operation));
}

OperationClass operation_class(const RemoteOperation& operation) {
    return std::visit(Overload{
                          [](const ShowConnections&) { return OperationClass::View; },
                          [](const NewConnectionForm&) { return OperationClass::View; },
                          [](const EditConnection&) { return OperationClass::View; },
                          [](const Connect&) { return OperationClass::Effect; },
                          [](const Disconnect&) { return OperationClass::Effect; },
                          [](const SendText&) { return OperationClass::Effect; },
                          [](const TrustSshHostKey&) { return OperationClass::Effect; },
                          [](const ForgetSshHostKey&) { return OperationClass::Effect; },
                      },
                      operation);
}

std::string payload_label(std::string_view payload) {
    auto value = platform::parse_strict_json(payload);
    if (value) {
        if (value->is_string()) return platform::humanize_identifier(value->get_ref<const std::string&>());
        if (value->is_object() && value->size() == 1) return platform::humanize_identifier(value->begin().key());
    }
    return "Update";
}

std::string action_label(const RemoteAction& action) { return payload_label(encode_action(action).payload); }

}  // namespace remote::actions
