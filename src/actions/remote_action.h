#pragma once
// Every command of the program as a typed value: replicated library changes (RemoteAction,
// type id "remote.action") and local commands (RemoteOperation, type id "remote.operation"),
// with their externally tagged JSON payloads.
//
//   EncodedAction e = encode_action(SetFavorite{id, true});
//   // e.payload == R"({"SetFavorite":{"id":"…","favorite":true}})"
//   auto op = decode_operation(e.type_id, e.payload);   // ok, nullopt: another type
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "doc/profile.h"
#include "doc/uuid.h"
#include "platform/actions/action.h"
#include "ssh/host_key_identity.h"

namespace remote::actions {

inline constexpr std::string_view kActionTypeId = "remote.action";
inline constexpr std::string_view kOperationTypeId = "remote.operation";

// ---- RemoteAction: changes to the shared library ----

struct UpsertConnection {
    doc::Uuid id;
    std::string name;
    std::string host;
    std::uint16_t port = 0;
    std::string user;
    doc::ConnectionKind kind = doc::ConnectionKind::Ssh;
    doc::AuthMethod auth = doc::AuthMethod::Password;
    std::string group;  // empty: no group
    friend bool operator==(const UpsertConnection&, const UpsertConnection&) = default;
};
struct RenameConnection {
    doc::Uuid id;
    std::string name;
    friend bool operator==(const RenameConnection&, const RenameConnection&) = default;
};
struct SetFavorite {
    doc::Uuid id;
    bool favorite = false;
    friend bool operator==(const SetFavorite&, const SetFavorite&) = default;
};
struct DeleteConnection {
    doc::Uuid id;
    friend bool operator==(const DeleteConnection&, const DeleteConnection&) = default;
};

using RemoteAction = std::variant<UpsertConnection, RenameConnection, SetFavorite, DeleteConnection>;

// ---- RemoteOperation: local commands ----

struct ShowConnections {
    friend bool operator==(const ShowConnections&, const ShowConnections&) = default;
};
struct NewConnectionForm {
    friend bool operator==(const NewConnectionForm&, const NewConnectionForm&) = default;
};
struct EditConnection {
    doc::Uuid connection_id;
    friend bool operator==(const EditConnection&, const EditConnection&) = default;
};
struct Connect {
    doc::Uuid connection_id;
    friend bool operator==(const Connect&, const Connect&) = default;
};
struct Disconnect {
    doc::Uuid connection_id;
    friend bool operator==(const Disconnect&, const Disconnect&) = default;
};
struct SendText {
    doc::Uuid connection_id;
    std::string text;
    friend bool operator==(const SendText&, const SendText&) = default;
};
struct TrustSshHostKey {
    doc::Uuid connection_id;
    ssh::HostKeyIdentity observed;
    friend bool operator==(const TrustSshHostKey&, const TrustSshHostKey&) = default;
};
struct ForgetSshHostKey {
    doc::Uuid connection_id;
    friend bool operator==(const ForgetSshHostKey&, const ForgetSshHostKey&) = default;
};

using RemoteOperation = std::variant<ShowConnections, NewConnectionForm, EditConnection, Connect, Disconnect, SendText,
                                     TrustSshHostKey, ForgetSshHostKey>;

// The framework's operation classes, numbered as its contracts number them.
enum class OperationClass : std::uint8_t { Effect = 1, View = 2 };

// The variant name ("UpsertConnection", "ShowConnections", ...).
std::string_view variant_name(const RemoteAction& action);
std::string_view variant_name(const RemoteOperation& operation);

// Always succeeds. Text that is not valid UTF-8 cannot travel in JSON: each invalid byte is
// written as U+FFFD.
platform::EncodedAction encode_action(const RemoteAction& action);

// Fails (with a one-line text) when a text field is not valid UTF-8.
[[nodiscard]] std::expected<platform::EncodedAction, std::string> encode_operation(const RemoteOperation& operation);

// Strict decoding of a payload: one JSON value and nothing after it but white space; no
// member twice in any object; every member the variant has, of its JSON type; ports 0..65535;
// UUIDs as hyphenated text. Members the variant does not know are ignored.
[[nodiscard]] std::expected<RemoteAction, std::string> decode_action_payload(std::string_view payload);
[[nodiscard]] std::expected<RemoteOperation, std::string> decode_operation_payload(std::string_view payload);

// Decodes an encoded value offered to this enum: nullopt when the type id is another one
// (not an error; the request is not ours), else the value or the decoding error.
[[nodiscard]] std::expected<std::optional<RemoteAction>, std::string> decode_action(std::string_view type_id,
                                                                                    std::string_view payload);
[[nodiscard]] std::expected<std::optional<RemoteOperation>, std::string> decode_operation(std::string_view type_id,
                                                                                          std::string_view payload);

OperationClass operation_class(const RemoteOperation& operation);

// humanize_identifier of the action's variant name ("SetFavorite" → "Set favorite").
std::string action_label(const RemoteAction& action);

}  // namespace remote::actions
