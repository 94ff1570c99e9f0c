/*
 * Describes the application to automation as resources with invocable actions, and carries out
 * those invocations. resources rebuilds the tree on every call: a connection-list resource whose
 * children come from the document's profiles, plus a session resource for the active connection.
 * Each action specification holds an example payload and a build function that encodes the
 * caller's arguments. The result is either a remote action, dispatched to the document, or an
 * operation. Operations run at once, except connect and send-text, which begin in the background
 * and are tracked in operations.automation. poll_automation_operation settles that tracked
 * operation, and session_status_json and terminal_json report live state.
 */
#include "app/resources.h"

#include <algorithm>
#include <cstdlib>

#include "actions/remote_action.h"
#include "app/dispatcher.h"
#include "app/session_supervisor.h"
#include "app/startup.h"
#include "doc/text.h"
#include "doc/uuid.h"
#include "library/profile_document.h"
#include "platform/log.h"
#include "platform/result.h"
#include "session/session.h"

namespace remote::app {

namespace {

// Every built operation payload is checked against this type by enforce_operation_type.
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
    // The example is encoded when the specification is built, and it feeds derive_input together
    // with any explicit input description.
    spec.payload = encode(example);
    // Plain actions never set this field; action_json and invoke_resource_action tell the two
    // kinds apart by a zero value here.
    spec.operation_class = static_cast<std::uint8_t>(cls);
    spec.input = platform::derive_input(spec.payload, std::move(input));
    // The builder holds its own copy of `make` and runs on each invocation; an encoding failure
    // becomes the invocation's error.
    spec.build =
        [make](const platform::InvocationArguments& args) -> std::expected<platform::EncodedAction, std::string> {
        REMOTE_TRY_ASSIGN(auto encoded, actions::encode_operation(make(args)));
        return platform::enforce_operation_type(std::move(encoded), kOperationType);
    };
    return spec;
}

template <typename Make>
platform::ActionSpecification action(std::string id, std::string label, const actions::RemoteAction& example, Make make,
                                     std::optional<platform::InputDescription> input = std::nullopt) {
    platform::ActionSpecification spec;
    spec.id = std::move(id);
    spec.label = std::move(label);
    // Unlike operations, plain actions are not checked against an operation type after encoding.
    spec.payload = actions::encode_action(example);
    spec.input = platform::derive_input(spec.payload, std::move(input));
    spec.build =
        [make](const platform::InvocationArguments& args) -> std::expected<platform::EncodedAction, std::string> {
        return actions::encode_action(make(args));
    };
    return spec;
}

[[nodiscard]] std::optional<platform::UnavailableReason> connect_unavailable(const doc::ConnectionProfile& profile) {
    const auto availability = session::availability(profile);
    const auto code = session::availability_code(availability);
    // No availability code means the profile can connect, so connect gets no unavailable reason.
    if (!code) return std::nullopt;
    std::string message = session::availability_message(availability, profile.kind);
    if (availability == session::TransportAvailability::InvalidProfile) {
        // For an invalid profile, the kind-and-auth check's specific message, when there is one,
        // replaces the generic availability text.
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

    // Each lambda captures the id by value, so the built action targets this profile whatever
    // happens to the resource tree afterwards.
    r.actions.push_back(operation("open", "Open connection settings", OperationClass::View, actions::EditConnection{id},
                                  [id](const auto&) { return actions::EditConnection{id}; }));
    auto connect = operation("connect", "Connect", OperationClass::Effect, actions::Connect{id},
                             [id](const auto&) { return actions::Connect{id}; });
    connect.description = "Open a live session to this saved connection. " +
                          session::availability_message(session::availability(profile), profile.kind);
    connect.contract = {"network", "session"};
    // An unavailable connect is still listed with its reason; invoke_resource_action refuses it
    // before building anything.
    connect.unavailable = connect_unavailable(profile);
    r.actions.push_back(std::move(connect));
    r.actions.push_back(action(
        "rename", "Rename connection", actions::RenameConnection{id, profile.name},
        [id](const platform::InvocationArguments& args) {
            // Reads the "value" argument named by the input description below;
            // invoke_resource_action has already ensured it is present.
            return actions::RenameConnection{id, platform::read_text_argument(args, "value")};
        },
        platform::InputDescription{"value", "New name", "connection name"}));
    const bool favourite = profile.favorite;
    // invoke_resource_action rebuilds the resources for each call, so the toggle flips the
    // favourite as loaded from the document at that moment.
    r.actions.push_back(action("favorite", favourite ? "Remove from favourites" : "Add to favourites",
                               actions::SetFavorite{id, !favourite}, [id, favourite](const auto&) {
                                   return actions::SetFavorite{id, !favourite};
                               }));
    auto remove = action("delete", "Delete connection", actions::DeleteConnection{id},
                         [id](const auto&) { return actions::DeleteConnection{id}; });
    // Deletion is dispatched like any other action; the flag only appears in the JSON description.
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
    // Unlike the connection resource, the label uses the name as it is, even when blank.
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
    // Send-text stays listed but is unavailable unless a session exists and takes text.
    if (!app.live.session || !app.live.session->takes_text()) {
        send.unavailable =
            platform::UnavailableReason{"terminal_not_connected", "Text input requires a connected SSH terminal"};
    }
    r.actions.push_back(std::move(send));

    // Host-key actions appear only while the session reports a problem: an unpinned key offers to
    // trust the observed key, and a changed key offers to forget the pin.
    if (const auto problem = session_host_key_problem(app, id)) {
        if (const auto* unpinned = std::get_if<ssh::HostKeyProblem::Unpinned>(&problem->reason)) {
            // The observed key is copied into the lambda, so trusting pins exactly the key named
            // in the description.
            const auto observed = unpinned->observed;
            auto trust = operation("trust-host-key", "Trust SSH host key", OperationClass::Effect,
                                   actions::TrustSshHostKey{id, observed}, [id, observed](const auto&) {
                                       return actions::TrustSshHostKey{id, observed};
                                   });
            trust.description = "Explicitly trust " + observed.algorithm + " " + observed.fingerprint +
                                " for this device only after out-of-band verification.";
            trust.contract = {"ssh", "host-key", "device-private"};
            r.actions.push_back(std::move(trust));
        } else if (std::holds_alternative<ssh::HostKeyProblem::Changed>(problem->reason)) {
            auto forget =
                operation("forget-host-key", "Forget SSH host key", OperationClass::Effect,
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
    // Children come from the document rather than app.profiles, while the session resource below
    // looks in app.profiles.
    for (const auto& profile : library::load_profiles(doc)) collection.children.push_back(connection_resource(profile));
    out.push_back(std::move(collection));

    // If the active profile is no longer in the in-memory list, no session resource is listed.
    if (app.live.active_connection) {
        const auto it = std::find_if(app.profiles.begin(), app.profiles.end(),
                                     [&](const auto& p) { return p.id == *app.live.active_connection; });
        if (it != app.profiles.end()) out.push_back(session_resource(app, *it));
    }
    return out;
}

namespace {

using nlohmann::json;

json action_json(const platform::ActionSpecification& spec) {
    json a = {{"id", spec.id}, {"label", spec.label}};
    // A zero class marks a plain action; any nonzero class other than Effect is reported as
    // "view".
    if (spec.operation_class == 0) {
        a["kind"] = "action";
    } else {
        a["kind"] = "operation";
        a["class"] =
            spec.operation_class == static_cast<std::uint8_t>(actions::OperationClass::Effect) ? "effect" : "view";
    }
    if (spec.description) a["description"] = *spec.description;
    if (spec.input) {
        a["input"] = {
            {"name", spec.input->name}, {"title", spec.input->title}, {"placeholder", spec.input->placeholder}};
    }
    if (!spec.contract.empty()) a["contract"] = spec.contract;
    if (spec.destructive) a["destructive"] = true;
    if (spec.unavailable) a["unavailable"] = {{"id", spec.unavailable->id}, {"message", spec.unavailable->message}};
    return a;
}

json resource_json(const platform::ResourceDescription& r) {
    json actions_out = json::array();
    for (const auto& spec : r.actions) actions_out.push_back(action_json(spec));
    json children = json::array();
    // The recursion serialises children at any depth.
    for (const auto& child : r.children) children.push_back(resource_json(child));
    return {{"id", r.id},
            {"kind", r.kind},
            {"label", r.label},
            {"actions", std::move(actions_out)},
            {"children", std::move(children)}};
}

const platform::ResourceDescription* find_resource(const std::vector<platform::ResourceDescription>& all,
                                                   std::string_view id) {
    for (const auto& r : all) {
        if (r.id == id) return &r;
        // Depth-first search: if an id appears twice, the first match in tree order wins.
        if (const auto* found = find_resource(r.children, id)) return found;
    }
    return nullptr;
}

std::string hex(const session::OperationHandle& handle) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (const auto byte : handle) {
        // Each byte becomes two lowercase hex digits, high nibble first, e.g. byte 0x3c gives
        // "3c".
        out += kDigits[byte >> 4];
        out += kDigits[byte & 0xf];
    }
    return out;
}

std::string_view state_name(session::Status::State state) {
    using State = session::Status::State;
    switch (state) {
    case State::Connecting: return "connecting";
    case State::Connected: return "connected";
    case State::Closed: return "closed";
    case State::Unavailable: return "unavailable";
    case State::Failed: return "failed";
    }
    // A value outside the listed cases is reported as "failed".
    return "failed";
}

std::string_view outcome_name(session::OperationOutcome::Kind kind) {
    using Kind = session::OperationOutcome::Kind;
    switch (kind) {
    case Kind::Completed: return "completed";
    case Kind::Cancelled: return "cancelled";
    case Kind::Failed: return "failed";
    }
    return "failed";
}

// The shared reply for invocations that finish before returning.
const json kDone = {{"state", "done"}};

}  // namespace

json resources_json(RemoteApp& app, const platform::Document& doc) {
    json out = json::array();
    for (const auto& r : resources(app, doc)) out.push_back(resource_json(r));
    return out;
}

std::expected<json, std::string> invoke_resource_action(RemoteApp& app, const std::string& resource_id,
                                                        const std::string& action_id, const json& arguments,
                                                        platform::Document& doc) {
    // Resources are rebuilt for each invocation, so the actions and their availability reflect the
    // current document and session.
    const auto all = resources(app, doc);
    const auto* resource = find_resource(all, resource_id);
    if (resource == nullptr) return std::unexpected("unknown resource: " + resource_id);
    const auto it = std::find_if(resource->actions.begin(), resource->actions.end(),
                                 [&](const auto& a) { return a.id == action_id; });
    if (it == resource->actions.end()) {
        return std::unexpected("unknown action `" + action_id + "` of resource " + resource_id);
    }
    const platform::ActionSpecification& spec = *it;

    // The arguments: only the one the action reads, as a text, and it must be given.
    platform::InvocationArguments args;
    // Null means no arguments; arrays and scalars are rejected.
    if (!arguments.is_null() && !arguments.is_object())
        return std::unexpected(std::string("arguments must be an object of texts"));
    if (arguments.is_object()) {
        for (const auto& [name, value] : arguments.items()) {
            // Any name other than the action's single input is refused, so an action without input
            // accepts only null or an empty object.
            if (!spec.input || name != spec.input->name) {
                return std::unexpected("action `" + action_id + "` takes no argument `" + name + "`");
            }
            if (!value.is_string()) return std::unexpected("argument `" + name + "` must be a string");
            args.emplace(name, value.get<std::string>());
        }
    }
    if (spec.input && !args.contains(spec.input->name)) {
        return std::unexpected("action `" + action_id + "` needs the argument `" + spec.input->name + "`");
    }
    // Unavailability is checked after argument validation, so a malformed call reports its
    // argument error first.
    if (spec.unavailable) return std::unexpected(spec.unavailable->message);
    REMOTE_TRY_ASSIGN(const auto built, spec.build(args));

    if (spec.operation_class == 0) {
        // A plain action is decoded back from its built payload and dispatched to the document
        // through the action host under kApplicationId.
        REMOTE_TRY_ASSIGN(const auto decoded, actions::decode_action(built.type_id, built.payload));
        if (!decoded) return std::unexpected("not a remote action: " + built.type_id);
        REMOTE_TRY_MAP(library::dispatch_warning,
                       library::dispatch_remote_action(doc, app.action_host, *decoded, kApplicationId));
        app.chrome.dirty = true;
        return kDone;
    }

    REMOTE_TRY_ASSIGN(const auto operation, actions::decode_operation(built.type_id, built.payload));
    if (!operation) return std::unexpected("not a remote operation: " + built.type_id);
    // Connect and send-text are begun as background work that may finish later; every other
    // operation is performed before this returns.
    const bool background =
        std::holds_alternative<actions::Connect>(*operation) || std::holds_alternative<actions::SendText>(*operation);
    if (!background) {
        auto result = perform_operation(app, spec.operation_class, built.type_id, built.payload);
        if (auto* error = std::get_if<OperationError>(&result)) return std::unexpected(std::move(error->message));
        if (std::holds_alternative<NotHandled>(result))
            return std::unexpected("operation not handled: " + built.type_id);
        app.chrome.dirty = true;
        return kDone;
    }

    session::OperationHandle handle{};
    // Each operation gets a fresh random v4 UUID as its handle, so concurrent callers can tell
    // their operations apart.
    handle = doc::Uuid::new_v4().bytes;
    auto begun = begin_operation(app, handle, spec.operation_class, built.type_id, built.payload);
    if (auto* refused = std::get_if<OperationRefused>(&begun)) return std::unexpected(std::move(refused->message));
    if (std::holds_alternative<NotHandled>(begun)) return std::unexpected("operation not handled: " + built.type_id);
    app.chrome.dirty = true;
    // A begin that already produced an outcome is reported as done and is not tracked.
    if (std::holds_alternative<Outcome>(begun)) return kDone;
    // Only one automation operation is tracked; a new one replaces the previous record, including
    // any outcome it had.
    app.operations.automation = AutomationOperation{handle, resource_id, action_id, std::nullopt};
    return json{{"state", "pending"}, {"operation", hex(handle)}};
}

void poll_automation_operation(RemoteApp& app) {
    auto& op = app.operations.automation;
    // Nothing to do without a tracked operation, or once it has an outcome; that outcome then
    // stays for session_status_json to report.
    if (!op || op->outcome) return;
    if (auto outcome = poll_workers(app, op->handle, false)) {
        op->outcome = std::move(*outcome);
        app.chrome.dirty = true;
    } else if (!app.operations.pending) {
        // The operation is gone without an outcome (its session was replaced): say so rather
        // than leave it pending for ever.
        op->outcome = session::OperationOutcome::cancelled("the operation's session ended");
        app.chrome.dirty = true;
    }
}

std::expected<json, std::string> terminal_json(const RemoteApp& app) {
    const vt::TerminalScreen* screen = app.live.session ? app.live.session->terminal() : nullptr;
    if (screen == nullptr) return std::unexpected("no terminal: the live session is not an SSH terminal");
    json lines = json::array();
    // The screen's own rows, whatever the view is scrolled back to.
    const std::uint64_t top = screen->first_line() + screen->line_count() - screen->rows();
    // The loop reads exactly rows() lines starting at top.
    for (std::size_t r = 0; r < screen->rows(); ++r) lines.push_back(screen->line_text(top + r));
    return json{
        {"screen", screen->alternate_screen() ? "alternate" : "main"},
        {"columns", screen->columns()},
        {"rows", screen->rows()},
        {"cursor",
         {{"row", screen->cursor_row()},
          {"column", std::min(screen->cursor_column(), screen->columns() - 1)},
          {"visible", screen->cursor_visible()}}},
        {"title", screen->title()},
        {"scrollback", screen->scrollback().size()},
        {"view_offset", screen->view_offset()},
        {"lines", std::move(lines)},
    };
}

json session_status_json(const RemoteApp& app) {
    // Both keys are always present, and each is null when there is no session or no tracked
    // operation.
    json out = {{"session", nullptr}, {"operation", nullptr}};
    out["sync"] = {{"state", platform::sync_state_name(app.sync_state.kind)}};
    if (!app.sync_state.detail.empty()) out["sync"]["detail"] = app.sync_state.detail;
    // A session is reported only when an active connection id is also set.
    if (app.live.session && app.live.active_connection) {
        const auto status = app.live.session->status();
        json s = {{"connection", app.live.active_connection->to_string()}, {"state", state_name(status.state)}};
        const auto it = std::find_if(app.profiles.begin(), app.profiles.end(),
                                     [&](const auto& p) { return p.id == *app.live.active_connection; });
        // The name is omitted when the active profile is no longer in the in-memory list.
        if (it != app.profiles.end()) s["name"] = it->name;
        if (!status.message.empty()) s["message"] = status.message;
        // The question a login waits on (never its answer): answer it with the semantic id
        // remote.session.secret.submit.
        if (status.state == session::Status::State::Connecting && status.prompt) {
            s["prompt"] = {{"text", status.prompt->prompt},
                           {"retry", status.prompt->retry},
                           {"can_remember", status.prompt->can_remember}};
        }
        if (const auto detail = app.live.session->picture_detail()) s["detail"] = *detail;
        out["session"] = std::move(s);
    }
    if (const auto& op = app.operations.automation) {
        // Uses the same hex form as the pending reply from invoke_resource_action, so callers can
        // match the two.
        json o = {{"id", hex(op->handle)}, {"resource", op->resource}, {"action", op->action}};
        if (!op->outcome) {
            o["state"] = "pending";
        } else {
            o["state"] = outcome_name(op->outcome->kind);
            if (!op->outcome->code.empty()) o["code"] = op->outcome->code;
            if (!op->outcome->message.empty()) o["message"] = op->outcome->message;
        }
        out["operation"] = std::move(o);
    }
    return out;
}

}  // namespace remote::app
