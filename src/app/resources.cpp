#include "app/resources.h"

#include <algorithm>
#include <cstdlib>

#include "actions/remote_action.h"
#include "app/session_supervisor.h"
#include "doc/text.h"
#include "library/profile_document.h"
#include "session/session.h"
#include "ssh/ssh_session.h"

namespace remote::app {

namespace {

constexpr std::string_view kOperationType = "remote.operation";

platform::EncodedAction encode(const actions::RemoteOperation& op) {
    auto encoded = actions::encode_operation(op);
    // Only the text of a caller's argument can fail to encode, never an example.
    if (!encoded) return {};
    return *encoded;
}

// An operation specification: its example payload, and a builder that fills the named
// argument in (through `make`) and checks the result's type.
template <typename Make>
platform::ActionSpecification operation(std::string id, std::string label, actions::OperationClass cls,
                                        const actions::RemoteOperation& example, Make make,
                                        std::optional<platform::InputDescription> input = std::nullopt) {
    platform::ActionSpecification spec;
    spec.id = std::move(id);
    spec.label = std::move(label);
    spec.payload = encode(example);
    spec.operation_class = static_cast<std::uint8_t>(cls);
    spec.input = platform::derive_input(spec.payload, std::move(input));
    spec.build = [make](const platform::InvocationArguments& args) -> std::expected<platform::EncodedAction, std::string> {
        auto encoded = actions::encode_operation(make(args));
        if (!encoded) return std::unexpected(encoded.error());
        return platform::enforce_operation_type(std::move(*encoded), kOperationType);
    };
    return spec;
}

template <typename Make>
platform::ActionSpecification action(std::string id, std::string label, const actions::RemoteAction& example, Make make,
                                     std::optional<platform::InputDescription> input = std::nullopt) {
    platform::ActionSpecification spec;
    spec.id = std::move(id);
    spec.label = std::move(label);
    spec.payload = actions::encode_action(example);
    spec.input = platform::derive_input(spec.payload, std::move(input));
    spec.build = [make](const platform::InvocationArguments& args) -> std::expected<platform::EncodedAction, std::string> {
        return actions::encode_action(make(args));
    };
    return spec;
}

std::optional<platform::UnavailableReason> connect_unavailable(const doc::ConnectionProfile& profile) {
    const auto availability = session::availability(profile);
    const auto code = session::availability_code(availability);
    if (!code) return std::nullopt;
    std::string message = session::availability_message(availability, profile.kind);
    if (availability == session::TransportAvailability::InvalidProfile) {
        if (auto check = doc::check_kind_and_auth(profile.kind, profile.auth, profile.host)) message = *check;
    }
    return platform::UnavailableReason{*code, std::move(message)};
}

platform::ResourceDescription connection_resource(const doc::ConnectionProfile& profile) {
    using actions::OperationClass;
    const auto id = profile.id;
    platform::ResourceDescription r;
    r.id = "remote.connection:" + id.to_string();
    r.kind = "remote.connection";
    r.label = doc::trim(profile.name).empty() ? profile.host : profile.name;

    r.actions.push_back(operation("open", "Open connection settings", OperationClass::View, actions::EditConnection{id},
                                  [id](const auto&) { return actions::EditConnection{id}; }));
    auto connect = operation("connect", "Connect", OperationClass::Effect, actions::Connect{id},
                             [id](const auto&) { return actions::Connect{id}; });
    connect.description = "Open a live session to this saved connection. " +
                          session::availability_message(session::availability(profile), profile.kind);
    connect.contract = {"network", "session"};
    connect.unavailable = connect_unavailable(profile);
    r.actions.push_back(std::move(connect));
    r.actions.push_back(action(
        "rename", "Rename connection", actions::RenameConnection{id, profile.name},
        [id](const platform::InvocationArguments& args) {
            return actions::RenameConnection{id, platform::read_text_argument(args, "value")};
        },
        platform::InputDescription{"value", "New name", "connection name"}));
    const bool favourite = profile.favorite;
    r.actions.push_back(action("favorite", favourite ? "Remove from favourites" : "Add to favourites",
                               actions::SetFavorite{id, !favourite},
                               [id, favourite](const auto&) { return actions::SetFavorite{id, !favourite}; }));
    auto remove = action("delete", "Delete connection", actions::DeleteConnection{id},
                         [id](const auto&) { return actions::DeleteConnection{id}; });
    remove.destructive = true;
    r.actions.push_back(std::move(remove));
    return r;
}

platform::ResourceDescription session_resource(RemoteApp& app, const doc::ConnectionProfile& profile) {
    using actions::OperationClass;
    const auto id = profile.id;
    platform::ResourceDescription r;
    r.id = "remote.session:" + id.to_string();
    r.kind = "remote.session";
    r.label = profile.name + " session";

    auto disconnect = operation("disconnect", "Disconnect session", OperationClass::Effect, actions::Disconnect{id},
                                [id](const auto&) { return actions::Disconnect{id}; });
    disconnect.contract = {"network", "session"};
    r.actions.push_back(std::move(disconnect));

    auto send = operation(
        "send-text", "Send text to session", OperationClass::Effect, actions::SendText{id, ""},
        [id](const platform::InvocationArguments& args) {
            return actions::SendText{id, platform::read_text_argument(args, "text")};
        },
        platform::InputDescription{"text", "Send text to session", "command or text"});
    send.description = "Text to deliver to the connected SSH terminal";
    send.contract = {"remote-input", "session"};
    const auto* ssh = ssh_handle(app);
    if (ssh == nullptr || ssh::ssh_status(*ssh).state != ssh::SshStatus::State::Connected) {
        send.unavailable = platform::UnavailableReason{"terminal_not_connected", "Text input requires a connected SSH terminal"};
    }
    r.actions.push_back(std::move(send));

    if (const auto problem = session_host_key_problem(app, id)) {
        if (const auto* unpinned = std::get_if<ssh::HostKeyProblem::Unpinned>(&problem->reason)) {
            const auto observed = unpinned->observed;
            auto trust = operation("trust-host-key", "Trust SSH host key", OperationClass::Effect,
                                   actions::TrustSshHostKey{id, observed},
                                   [id, observed](const auto&) { return actions::TrustSshHostKey{id, observed}; });
            trust.description = "Explicitly trust " + observed.algorithm + " " + observed.fingerprint +
                                " for this device only after out-of-band verification.";
            trust.contract = {"ssh", "host-key", "device-private"};
            r.actions.push_back(std::move(trust));
        } else if (std::holds_alternative<ssh::HostKeyProblem::Changed>(problem->reason)) {
            auto forget = operation("forget-host-key", "Forget SSH host key", OperationClass::Effect,
                                    actions::ForgetSshHostKey{id}, [id](const auto&) { return actions::ForgetSshHostKey{id}; });
            forget.description = "Remove this device's stale SSH host-key pin; reconnect to inspect a replacement key.";
            forget.contract = {"ssh", "host-key", "device-private"};
            r.actions.push_back(std::move(forget));
        }
    }
    return r;
}

}  // namespace

std::vector<platform::ResourceDescription> resources(RemoteApp& app, const platform::Document& doc) {
    using actions::OperationClass;
    std::vector<platform::ResourceDescription> out;
    platform::ResourceDescription collection;
    collection.id = "remote.connections";
    collection.kind = "remote.connection-list";
    collection.label = "Remote connections";
    collection.actions.push_back(operation("open", "Show connections", OperationClass::View, actions::ShowConnections{},
                                           [](const auto&) { return actions::ShowConnections{}; }));
    collection.actions.push_back(operation("new", "New connection", OperationClass::View, actions::NewConnectionForm{},
                                           [](const auto&) { return actions::NewConnectionForm{}; }));
    for (const auto& profile : library::load_profiles(doc)) collection.children.push_back(connection_resource(profile));
    out.push_back(std::move(collection));

    if (app.active_connection) {
        const auto it = std::find_if(app.profiles.begin(), app.profiles.end(),
                                     [&](const auto& p) { return p.id == *app.active_connection; });
        if (it != app.profiles.end()) out.push_back(session_resource(app, *it));
    }
    return out;
}

}  // namespace remote::app
