#include "app/dispatcher.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "actions/remote_action.h"
#include "app/intents.h"
#include "session/session.h"
#include "ssh/known_hosts.h"
#include "ssh/private_store.h"
#include "ssh/ssh_session.h"
#include "ui/fields.h"
#include "ui/list_view.h"
#include "ui/visible_list.h"

namespace remote::app {

namespace {

constexpr const char* kNoConnection = "saved connection no longer exists";
constexpr const char* kNotActive = "that remote session is no longer active";
constexpr const char* kNeedsTerminal = "text input requires a connected SSH terminal";

const doc::ConnectionProfile* find_profile(const RemoteApp& app, const doc::Uuid& id) {
    const auto it = std::find_if(app.profiles.begin(), app.profiles.end(), [&](const auto& p) { return p.id == id; });
    return it == app.profiles.end() ? nullptr : &*it;
}

// View operations touch no document; the intent handler still takes one.
void apply_view_intent(RemoteApp& app, const UiIntent& intent) {
    platform::Document scratch(platform::random_actor_id());
    apply_intent(app, intent, scratch);
}

// The host-key problem of the current SSH session of `id`.
std::optional<ssh::HostKeyProblem> observed_problem(RemoteApp& app, const doc::Uuid& id) {
    if (app.active_connection != id) return std::nullopt;
    auto* ssh = ssh_handle(app);
    if (ssh == nullptr) return std::nullopt;
    return ssh::host_key_problem(*ssh);
}

PerformResult trust_key(RemoteApp& app, const actions::TrustSshHostKey& op) {
    const auto* profile = find_profile(app, op.connection_id);
    if (profile == nullptr) return OperationError{kNoConnection};
    const auto problem = observed_problem(app, op.connection_id);
    const auto* unpinned = problem ? std::get_if<ssh::HostKeyProblem::Unpinned>(&problem->reason) : nullptr;
    if (unpinned == nullptr || unpinned->observed != op.observed) {
        return OperationError{"the observed SSH host key is stale; reconnect to inspect the current key"};
    }
    const auto store = ssh::known_hosts_path();
    if (!store) return OperationError{"private SSH host-key storage is unavailable: " + store.error()};
    if (auto pinned = ssh::trust_host_key(*store, profile->host, profile->port, op.observed); !pinned) {
        return OperationError{"could not save SSH host-key trust: " + pinned.error()};
    }
    start_session(app, op.connection_id);
    return Done{};
}

PerformResult forget_key(RemoteApp& app, const actions::ForgetSshHostKey& op) {
    const auto* profile = find_profile(app, op.connection_id);
    if (profile == nullptr) return OperationError{kNoConnection};
    const auto problem = observed_problem(app, op.connection_id);
    if (!problem || !std::holds_alternative<ssh::HostKeyProblem::Changed>(problem->reason)) {
        return OperationError{"only the currently observed changed SSH host key can be forgotten"};
    }
    const auto store = ssh::known_hosts_path();
    if (!store) return OperationError{"private SSH host-key storage is unavailable: " + store.error()};
    if (auto forgot = ssh::forget_host_key(*store, profile->host, profile->port); !forgot) {
        return OperationError{"could not forget SSH host-key trust: " + forgot.error()};
    }
    end_session(app);
    return Done{};
}

PerformResult perform(RemoteApp& app, const actions::RemoteOperation& operation) {
    return std::visit(
        [&](const auto& op) -> PerformResult {
            using T = std::decay_t<decltype(op)>;
            if constexpr (std::is_same_v<T, actions::ShowConnections>) {
                apply_view_intent(app, UiIntent::plain(IntentCode::ShowList));
                return Done{};
            } else if constexpr (std::is_same_v<T, actions::NewConnectionForm>) {
                apply_view_intent(app, UiIntent::plain(IntentCode::NewConnection));
                return Done{};
            } else if constexpr (std::is_same_v<T, actions::EditConnection>) {
                if (find_profile(app, op.connection_id) == nullptr) return OperationError{kNoConnection};
                apply_view_intent(app, UiIntent::for_profile(IntentCode::EditConnection, op.connection_id));
                return Done{};
            } else if constexpr (std::is_same_v<T, actions::Connect>) {
                if (find_profile(app, op.connection_id) == nullptr) return OperationError{kNoConnection};
                start_session(app, op.connection_id);
                return Done{};
            } else if constexpr (std::is_same_v<T, actions::Disconnect>) {
                if (app.active_connection != op.connection_id) return OperationError{kNotActive};
                end_session(app);
                return Done{};
            } else if constexpr (std::is_same_v<T, actions::SendText>) {
                if (app.active_connection != op.connection_id) return OperationError{kNotActive};
                auto* ssh = ssh_handle(app);
                if (ssh == nullptr || ssh::ssh_status(*ssh).state != ssh::SshStatus::State::Connected) {
                    return OperationError{kNeedsTerminal};
                }
                if (auto sent = ssh::send_ssh_input(*ssh, ssh::SshInput{op.text, std::nullopt}); !sent) {
                    return OperationError{sent.error()};
                }
                app.dirty = true;
                return Done{};
            } else if constexpr (std::is_same_v<T, actions::TrustSshHostKey>) {
                return trust_key(app, op);
            } else {
                return forget_key(app, op);
            }
        },
        operation);
}

}  // namespace

PerformResult perform_operation(RemoteApp& app, std::uint8_t declared_kind, std::string_view type_id,
                                std::string_view payload) {
    if (declared_kind == 0) return NotHandled{};
    auto decoded = actions::decode_operation(type_id, payload);
    if (!decoded) return OperationError{decoded.error()};
    if (!*decoded) return NotHandled{};
    if (static_cast<std::uint8_t>(actions::operation_class(**decoded)) != declared_kind) {
        return OperationError{"remote operation kind does not match its declared contract"};
    }
    return perform(app, **decoded);
}

PerformOutcome perform_operation_outcome(RemoteApp& app, std::uint8_t declared_kind, std::string_view type_id,
                                         std::string_view payload) {
    auto result = perform_operation(app, declared_kind, type_id, payload);
    if (std::holds_alternative<Done>(result)) return Outcome{};
    if (auto* error = std::get_if<OperationError>(&result)) return std::move(*error);
    return NotHandled{};
}

BeginResult begin_operation(RemoteApp& app, const session::OperationHandle& handle, std::uint8_t declared_kind,
                            std::string_view type_id, std::string_view payload) {
    if (declared_kind != static_cast<std::uint8_t>(actions::OperationClass::Effect)) return NotHandled{};
    auto decoded = actions::decode_operation(type_id, payload);
    if (!decoded) return OperationRefused{decoded.error()};
    if (!*decoded) return NotHandled{};
    if (app.pending_operation) return OperationRefused{"another remote operation is still running"};
    const auto& operation = **decoded;
    const auto from_start = [](OperationStart start) -> BeginResult {
        if (auto* refused = std::get_if<OperationRefused>(&start)) return std::move(*refused);
        if (std::holds_alternative<OperationPending>(start)) return OperationPending{};
        return Outcome{};
    };
    if (std::holds_alternative<actions::ShowConnections>(operation) ||
        std::holds_alternative<actions::NewConnectionForm>(operation) ||
        std::holds_alternative<actions::EditConnection>(operation)) {
        return OperationRefused{"view operations do not start background work"};
    }
    if (const auto* connect = std::get_if<actions::Connect>(&operation)) {
        return from_start(begin_connect(app, handle, connect->connection_id));
    }
    if (const auto* send = std::get_if<actions::SendText>(&operation)) {
        return from_start(begin_send_text(app, handle, send->connection_id, send->text));
    }
    auto result = perform(app, operation);
    if (auto* error = std::get_if<OperationError>(&result)) return OperationRefused{std::move(error->message)};
    return Outcome{};
}

namespace {

bool is_none(const SemanticArgument& a) { return std::holds_alternative<std::monostate>(a); }
bool is_kind(const SemanticArgument& a, int kind) {
    const auto* f = std::get_if<FrameworkArgument>(&a);
    return f != nullptr && f->kind == kind;
}
bool none_or(const SemanticArgument& a, int kind) { return is_none(a) || is_kind(a, kind); }

constexpr std::array<std::string_view, kFieldCount> kFieldNames = {"search", "name", "host", "port", "user", "group"};

std::string& field_text(RemoteApp& app, FormField field) {
    switch (field) {
        case FormField::Search: return app.search;
        case FormField::Name: return app.draft.name;
        case FormField::Host: return app.draft.host;
        case FormField::Port: return app.draft.port;
        case FormField::User: return app.draft.user;
        case FormField::Group: return app.draft.group;
    }
    return app.search;
}

void replace_field(RemoteApp& app, FormField field, std::string_view text, platform::Document& doc) {
    std::string value;
    if (field == FormField::Port) {
        std::copy_if(text.begin(), text.end(), std::back_inserter(value),
                     [](char c) { return c >= '0' && c <= '9'; });
    } else {
        value = std::string(text);
    }
    field_text(app, field) = value;
    auto& input = app.inputs[static_cast<std::size_t>(field)];
    input.set_text(value);
    if (field == FormField::Search) {
        const auto visible = ui::visible_list(app.profiles, app.search);
        app.selected = visible.empty() ? std::nullopt : std::optional<doc::Uuid>(visible.front()->id);
        app.list_scroll = 0.0;
    }
    apply_intent(app, UiIntent::focus(field), doc);
    app.dirty = true;
}

bool connection_action(RemoteApp& app, std::string_view rest, const SemanticArgument& argument,
                       platform::Document& doc) {
    const auto colon = rest.rfind(':');
    if (colon == std::string_view::npos) return false;
    const auto id = doc::Uuid::parse(rest.substr(0, colon));
    if (!id) return false;
    const auto verb = rest.substr(colon + 1);
    const auto apply = [&](IntentCode code) {
        apply_intent(app, UiIntent::for_profile(code, *id), doc);
        return true;
    };
    if (verb == "select") {
        if (is_kind(argument, 9)) {
            const auto visible = ui::visible_list(app.profiles, app.search);
            const auto it = std::find_if(visible.begin(), visible.end(), [&](const auto* p) { return p->id == *id; });
            if (it == visible.end()) return false;
            app.selected = *id;
            ui::scroll_into_view(app, static_cast<std::size_t>(it - visible.begin()), visible.size());
            app.dirty = true;
            return true;
        }
        return none_or(argument, 1) && apply(IntentCode::Select);
    }
    if (verb == "favorite") return none_or(argument, 2) && apply(IntentCode::ToggleFavorite);
    if (!is_none(argument)) return false;
    if (verb == "edit") return apply(IntentCode::EditConnection);
    if (verb == "connect") return apply(IntentCode::RequestConnect);
    if (verb == "delete") return apply(IntentCode::RequestDelete);
    return false;
}

}  // namespace

bool semantic_action(RemoteApp& app, std::string_view id, const SemanticArgument& argument, platform::Document& doc) {
    const auto apply = [&](UiIntent intent) {
        apply_intent(app, intent, doc);
        return true;
    };
    if (app.confirmation) {
        if (!is_none(argument)) return false;
        if (id == "remote.confirmation.confirm") return apply(UiIntent::plain(IntentCode::Confirm));
        if (id == "remote.confirmation.cancel") return apply(UiIntent::plain(IntentCode::CancelConfirmation));
        return false;
    }
    if (id.starts_with("remote.field:")) {
        const auto name = id.substr(13);
        const auto it = std::find(kFieldNames.begin(), kFieldNames.end(), name);
        if (it == kFieldNames.end()) return false;
        const auto field = static_cast<FormField>(it - kFieldNames.begin());
        if (const auto* text = std::get_if<std::string>(&argument)) {
            replace_field(app, field, *text, doc);
            return true;
        }
        return none_or(argument, 1) && apply(UiIntent::focus(field));
    }
    if (id.starts_with("remote.kind:")) {
        if (!none_or(argument, 2)) return false;
        return apply(UiIntent{IntentCode::SetKind, doc::parse_stored_kind(id.substr(12))});
    }
    if (id.starts_with("remote.auth:")) {
        if (!none_or(argument, 2)) return false;
        const auto token = id.substr(12);
        const auto auth = token == "public-key"        ? doc::AuthMethod::PublicKey
                          : token == "device-identity" ? doc::AuthMethod::DeviceIdentity
                                                       : doc::AuthMethod::Password;
        if (!doc::is_allowed(auth, app.draft.kind)) return false;
        return apply(UiIntent{IntentCode::SetAuth, auth});
    }
    if (id.starts_with("remote.device:")) {
        if (!none_or(argument, 1)) return false;
        const auto digits = id.substr(14);
        if (digits.empty() || digits.size() > 18 ||
            !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            return false;
        }
        return apply(UiIntent{IntentCode::UseDevice, static_cast<std::size_t>(std::stoull(std::string(digits)))});
    }
    if (id.starts_with("remote.connection:")) return connection_action(app, id.substr(18), argument, doc);
    if (id == "remote.session.scale") return none_or(argument, 2) && apply(UiIntent::plain(IntentCode::ToggleScale));
    if (!is_none(argument)) return false;
    if (id == "remote.nav.toggle") return apply(UiIntent::plain(IntentCode::ToggleNavigation));
    if (id == "remote.nav.list") return apply(UiIntent::plain(IntentCode::ShowList));
    if (id == "remote.connection.new") return apply(UiIntent::plain(IntentCode::NewConnection));
    if (id == "remote.form.cancel") return apply(UiIntent::plain(IntentCode::CancelForm));
    if (id == "remote.form.save") return apply(UiIntent::plain(IntentCode::SaveForm));
    if (id == "remote.session.disconnect") return apply(UiIntent::plain(IntentCode::EndSession));
    if (id == "remote.session.fullscreen") return apply(UiIntent::plain(IntentCode::ToggleFullscreen));
    return false;
}

}  // namespace remote::app
