/*
 * Builds the accessibility tree for one AppState and, beside it, a table from each actionable
 * node's semantic id to the intent it runs and its role. TreeBuilder adds nodes in a fixed order:
 * navigation, then the sync status, then the current screen, then any confirmation dialog and any
 * notice. Every actionable node goes through action(), which records its target and takes its
 * bounds from the hit regions the last frame registered for the same intent. The tree therefore
 * places nodes where they were last painted. Ids are fixed strings, or strings built from a
 * profile id and a verb, so the same control keeps the same id from one state to the next.
 */
#include "ui/accessibility.h"

#include <map>

#include "ui/fields.h"
#include "ui/form_view.h"
#include "ui/frame.h"
#include "ui/hit_regions.h"
#include "ui/list_view.h"
#include "ui/navigation.h"
#include "ui/overlays.h"
#include "ui/session_view.h"
#include "ui/terminal_view.h"
#include "ui/visible_list.h"

namespace remote::ui {

namespace {

using platform::AccessNode;
using platform::AccessRole;
using state::IntentCode;
using state::UiIntent;

// A node whose id is only its identity.
AccessNode identity(AccessRole role, std::string label, std::string id) {
    AccessNode node;
    node.role = role;
    node.label = std::move(label);
    node.id = std::move(id);
    return node;
}

// A node with no id; it never enters the table, so nothing can be run through it.
AccessNode plain(AccessRole role, std::string label) {
    AccessNode node;
    node.role = role;
    node.label = std::move(label);
    return node;
}

std::string connection_id(const doc::Uuid& id, std::string_view verb) {
    // For verb "edit" this gives "remote.connection:" + the id's text + ":edit". The list row and
    // the session card build the same id for the same profile and verb, so both map to one table
    // key.
    return "remote.connection:" + id.to_string() + ":" + std::string(verb);
}

const char* field_token(state::FormField field) {
    switch (field) {
    case state::FormField::Search: return "search";
    case state::FormField::Name: return "name";
    case state::FormField::Host: return "host";
    case state::FormField::Port: return "port";
    case state::FormField::User: return "user";
    case state::FormField::Group: return "group";
    }
    // Reached only for a value outside the enum.
    return "search";
}

std::string confirmation_description(const state::PendingConfirmation& c) {
    using Kind = state::PendingConfirmation::Kind;
    switch (c.kind) {
    case Kind::Connect: return "The target and access are rechecked before a remote session opens.";
    case Kind::Delete: return "This removes the shared saved profile, not the remote machine.";
    case Kind::TrustKey: {
        // A TrustKey confirmation without an observed key still gets a description, built from a
        // default-constructed identity.
        const ssh::HostKeyIdentity key = c.observed.value_or(ssh::HostKeyIdentity{});
        return "Verify " + key.algorithm + " " + key.fingerprint +
               " out of band. This device-private trust is checked again before connecting.";
    }
    case Kind::EndSession: return "This ends the live remote session and whatever runs in it.";
    case Kind::ForgetKey:
        return "Remove this device-private pin, then reconnect to inspect a replacement key before trusting it.";
    }
    // Reached only for a kind outside the enum.
    return "";
}

// Builds the tree of one state and, beside it, the table of what each semantic id runs.
class TreeBuilder {
public:
    // Keeps a reference to app, so the state must outlive the builder. build() is rvalue-qualified
    // because it moves the table out, so each builder builds once.
    explicit TreeBuilder(const state::AppState& app) : app(app) {}

    AccessTable build() &&;

private:
    // An actionable node, placed where the intent it runs was last drawn (nowhere when it was
    // not); its id runs that intent.
    AccessNode action(AccessRole role, std::string label, std::string id, const UiIntent& intent) {
        // insert_or_assign: when two nodes share an id, the one built later decides the intent and
        // role stored. For example, "remote.session.disconnect" can come from a card button and
        // from the Back button.
        targets_.insert_or_assign(id, SemanticTarget{intent, role});
        AccessNode node = identity(role, std::move(label), std::move(id));
        node.actionable = true;
        node.bounds = hit_region_of(app, intent);
        return node;
    }

    AccessNode field_node(state::FormField field, std::string label) {
        AccessNode node = action(AccessRole::TextField, std::move(label),
                                 std::string("remote.field:") + field_token(field), UiIntent::focus(field));
        // The value is the stored text for the field.
        node.value = stored_text(app, field);
        const auto& input = app.inputs[static_cast<std::size_t>(field)];
        // A caret is reported only when the input's live text equals that stored text, so the
        // cursor never indexes a different string.
        if (input.text() == *node.value) node.caret = input.cursor();
        node.states.focused = app.chrome.focused_field == field;
        return node;
    }

    std::vector<AccessNode> navigation() {
        std::vector<AccessNode> nodes;
        const bool open = navigation_open(app);
        // In a narrow layout a toggle comes first and the group appears only while open. In a wide
        // layout the group is always present and no toggle exists.
        if (app.chrome.narrow) {
            AccessNode toggle = action(AccessRole::Button, open ? "Close navigation" : "Open navigation",
                                       "remote.nav.toggle", UiIntent::plain(IntentCode::ToggleNavigation));
            toggle.description = "Show Connections and Add connection";
            toggle.states.expanded = open;
            nodes.push_back(std::move(toggle));
        }
        if (!app.chrome.narrow || open) {
            AccessNode group = plain(AccessRole::Navigation, "Remote navigation");
            group.children.push_back(
                action(AccessRole::Button, "Connections", "remote.nav.list", UiIntent::plain(IntentCode::ShowList)));
            group.children.push_back(action(AccessRole::Button, "Add connection", "remote.connection.new",
                                            UiIntent::plain(IntentCode::NewConnection)));
            nodes.push_back(std::move(group));
        }
        return nodes;
    }

    AccessNode list_screen() {
        AccessNode region = plain(AccessRole::Region, "Connections");
        AccessNode search = field_node(state::FormField::Search, "Search saved connections");
        search.description = "Shortcut: slash or Control F";
        region.children.push_back(std::move(search));

        // Rows follow the search filter. The live-sessions flag is read once here and passed to
        // every availability call, so the environment is not read per row.
        const auto visible = visible_list(app.profiles, app.list.search);
        const bool live = session::live_sessions_enabled();
        AccessNode list = identity(AccessRole::List, "Saved connections", "remote.list");
        for (const doc::ConnectionProfile* profile : visible) {
            const auto availability = state::availability(app, *profile, live);
            AccessNode row =
                action(AccessRole::ListItem, row_label(*profile, availability, state::shown_last_used(app, *profile)),
                       connection_id(profile->id, "select"), UiIntent::for_profile(IntentCode::Select, profile->id));
            // Compares the optional selection with this id; with no selection, no row is selected.
            row.states.selected = app.list.selected == profile->id;
            // What the "Needs access" pill's tooltip says, for those who do not hover.
            if (availability == session::TransportAvailability::CapabilityRequired)
                row.description = std::string(session::kLiveSessionsHint);
            // The label names the action the press takes, while checked tells the current state.
            AccessNode favorite = action(
                AccessRole::ToggleButton, profile->favorite ? "Remove from favourites" : "Add to favourites",
                connection_id(profile->id, "favorite"), UiIntent::for_profile(IntentCode::ToggleFavorite, profile->id));
            favorite.states.checked = profile->favorite;
            row.children.push_back(std::move(favorite));
            row.children.push_back(action(AccessRole::Button, "Edit connection", connection_id(profile->id, "edit"),
                                          UiIntent::for_profile(IntentCode::EditConnection, profile->id)));
            // Connect is offered only for a Ready profile. Other rows expose only the favourite
            // toggle and Edit.
            if (availability == session::TransportAvailability::Ready) {
                row.children.push_back(action(AccessRole::Button, "Connect", connection_id(profile->id, "connect"),
                                              UiIntent::for_profile(IntentCode::RequestConnect, profile->id)));
            }
            list.children.push_back(std::move(row));
        }
        region.children.push_back(std::move(list));
        region.children.push_back(identity(AccessRole::Heading, "Remote Machines", "remote.list.heading"));
        region.children.push_back(action(AccessRole::Button, "New connection", "remote.connection.new",
                                         UiIntent::plain(IntentCode::NewConnection)));
        // The empty message tells a library with no profiles at all apart from a search that
        // filtered every profile out.
        if (visible.empty()) {
            region.children.push_back(
                identity(AccessRole::StatusText,
                         app.profiles.empty()
                             ? "No machines yet. Add a connection to reach it over SSH, VNC, or the Velto relay."
                             : "No machines match your search.",
                         "remote.list.empty"));
        }
        return region;
    }

    std::vector<AccessNode> form_screen(const std::optional<doc::Uuid>& editing) {
        std::vector<AccessNode> nodes;
        const doc::ConnectionKind kind = app.form.draft.kind;
        nodes.push_back(
            identity(AccessRole::Heading, editing ? "Edit connection" : "New connection", "remote.form.heading"));

        AccessNode protocol = identity(AccessRole::RadioGroup, "Protocol", "remote.form.protocol");
        // Only these three kinds are offered. An Rdp draft therefore shows no selected option and
        // gets the migration note below instead.
        for (const auto k : {doc::ConnectionKind::Ssh, doc::ConnectionKind::Vnc, doc::ConnectionKind::Velto}) {
            AccessNode option = action(AccessRole::RadioOption, std::string(doc::kind_display_label(k)),
                                       "remote.kind:" + std::string(doc::kind_stored_label(k)), UiIntent::set_kind(k));
            option.states.selected = kind == k;
            protocol.children.push_back(std::move(option));
        }
        nodes.push_back(std::move(protocol));

        if (kind == doc::ConnectionKind::Rdp) {
            nodes.push_back(
                identity(AccessRole::Note,
                         "Legacy RDP profile. RDP has no client backend in this build; select SSH, VNC, or Velto to "
                         "migrate this profile.",
                         "remote.form.legacy-rdp"));
        }
        // Velto devices are addressed by index, so "remote.device:2" names a different device if
        // the device list changes. A device counts as selected when its endpoint equals the
        // draft's host.
        if (kind == doc::ConnectionKind::Velto) {
            AccessNode devices = identity(AccessRole::List, "Discovered Velto devices", "remote.form.devices");
            for (std::size_t i = 0; i < app.devices.size(); ++i) {
                const auto& device = app.devices[i];
                AccessNode option = action(AccessRole::Option, device.name, "remote.device:" + std::to_string(i),
                                           UiIntent::use_device(i));
                option.description = device.online ? "Online" : "Offline";
                option.states.selected = device.endpoint == app.form.draft.host;
                devices.children.push_back(std::move(option));
            }
            nodes.push_back(std::move(devices));
            nodes.push_back(identity(AccessRole::Note,
                                     "Authentication: Velto device identity. No password is stored or requested.",
                                     "remote.form.velto-authentication"));
        }

        nodes.push_back(field_node(state::FormField::Name, "Connection name"));
        nodes.push_back(field_node(state::FormField::Host,
                                   kind == doc::ConnectionKind::Velto ? "Device node" : "Host name or IP address"));
        // Velto drafts get no port, user, group or authentication controls; VNC drafts omit only
        // User. Authentication options are whatever allowed_auth returns for the kind.
        if (kind != doc::ConnectionKind::Velto) {
            nodes.push_back(field_node(state::FormField::Port, "Port"));
            if (kind != doc::ConnectionKind::Vnc) nodes.push_back(field_node(state::FormField::User, "User name"));
            nodes.push_back(field_node(state::FormField::Group, "Group"));

            AccessNode auth = identity(AccessRole::RadioGroup, "Authentication", "remote.form.authentication");
            for (const doc::AuthMethod method : doc::allowed_auth(kind)) {
                AccessNode option =
                    action(AccessRole::RadioOption, std::string(doc::auth_label(method)),
                           "remote.auth:" + std::string(doc::auth_token(method)), UiIntent::set_auth(method));
                option.states.selected = app.form.draft.auth == method;
                auth.children.push_back(std::move(option));
            }
            nodes.push_back(std::move(auth));
        }

        const auto problems = visible_problems(app);
        // All shown problems form one alert. For example, {"A", "B"} joins to "A. B".
        if (!problems.empty()) {
            std::string joined;
            for (const auto& p : problems) joined += (joined.empty() ? "" : ". ") + p;
            nodes.push_back(identity(AccessRole::Alert, joined, "remote.form.problems"));
        }

        AccessNode actions = identity(AccessRole::Group, "Form actions", "remote.form.actions");
        actions.children.push_back(
            action(AccessRole::Button, "Cancel", "remote.form.cancel", UiIntent::plain(IntentCode::CancelForm)));
        actions.children.push_back(
            action(AccessRole::Button, "Save connection", "remote.form.save", UiIntent::plain(IntentCode::SaveForm)));
        // Delete and Forget saved secret exist only when editing an existing profile. The latter
        // also needs an SSH or VNC profile, per keeps_secrets.
        if (editing) {
            actions.children.push_back(action(AccessRole::Button, "Delete connection",
                                              connection_id(*editing, "delete"),
                                              UiIntent::for_profile(IntentCode::RequestDelete, *editing)));
            if (state::keeps_secrets(app, *editing)) {
                actions.children.push_back(action(AccessRole::Button, "Forget saved secret",
                                                  connection_id(*editing, "forget-secret"),
                                                  UiIntent::for_profile(IntentCode::ForgetSecret, *editing)));
            }
        }
        nodes.push_back(std::move(actions));
        return nodes;
    }

    // A node for one of the status card's buttons, named for what it does.
    AccessNode card_button_node(const UiIntent& intent, const doc::Uuid& id) {
        // Labels and ids are chosen by the intent's code. Any other code falls to the default,
        // labelled "Back to list" with the disconnect id, yet it still runs the card's own intent.
        switch (intent.code) {
        case IntentCode::RequestTrustKey:
            return action(AccessRole::Button, "Trust key", connection_id(id, "trust-key"), intent);
        case IntentCode::RequestForgetKey:
            return action(AccessRole::Button, "Forget key", connection_id(id, "forget-key"), intent);
        case IntentCode::RequestConnect:
            return action(AccessRole::Button, "Retry connection", connection_id(id, "connect"), intent);
        case IntentCode::EditConnection:
            return action(AccessRole::Button, "Edit connection", connection_id(id, "edit"), intent);
        case IntentCode::SubmitSecret:
            return action(AccessRole::Button, "Connect", "remote.session.secret.submit", intent);
        case IntentCode::CancelSecret:
            return action(AccessRole::Button, "Cancel sign-in", "remote.session.secret.cancel", intent);
        default: return action(AccessRole::Button, "Back to list", "remote.session.disconnect", intent);
        }
    }

    AccessNode session_screen(const doc::Uuid& id) {
        AccessNode region = plain(AccessRole::Region, "Remote session");
        std::optional<session::Status> status;
        // Reads the session's status directly rather than polled_status. Without a session the
        // text stays "Not connected".
        if (app.live.session) status = app.live.session->status();
        using State = session::Status::State;
        std::string text = "Not connected";
        if (status) {
            switch (status->state) {
            case State::Connecting:
                // While connecting, a waiting prompt is named in the text, e.g. "Sign-in needed: "
                // followed by the prompt.
                text = status->prompt ? "Sign-in needed: " + status->prompt->prompt : "Connecting";
                break;
            case State::Connected:
                text = status->message.empty() ? "Connected" : "Connected: " + status->message;
                break;
            case State::Closed: text = "Session ended"; break;
            case State::Unavailable: text = "Not available: " + status->message; break;
            case State::Failed: text = "Connection failed: " + status->message; break;
            }
        }
        AccessNode status_node = identity(AccessRole::Status, text, "remote.session.status");
        status_node.states.live = true;
        region.children.push_back(std::move(status_node));
        region.children.push_back(identity(AccessRole::Heading, "Remote session", "remote.session.heading"));

        // Null when no profile has this id, for example after it was deleted while its session
        // screen shows.
        const doc::ConnectionProfile* profile = nullptr;
        for (const auto& p : app.profiles) {
            if (p.id == id) profile = &p;
        }
        // A missing profile counts as not SSH, so its surface would be read as a remote desktop.
        const bool ssh = profile != nullptr && profile->kind == doc::ConnectionKind::Ssh;
        const bool connected = status && status->state == State::Connected;
        if (connected) {
            AccessNode surface =
                identity(ssh ? AccessRole::Terminal : AccessRole::RemoteDesktop,
                         ssh ? "Interactive SSH terminal" : "Interactive remote desktop", "remote.session.surface");
            surface.description = "Keyboard and pointer input are sent to the remote machine";
            // The terminal reads as text: the lines it shows, its cursor as the caret.
            if (const auto* screen = ssh ? app.live.session->terminal() : nullptr) {
                // The lines on the terminal become the node's value, and its cursor becomes the
                // caret.
                auto [text, caret] = terminal_text(*screen);
                surface.value = std::move(text);
                surface.caret = caret;
            }
            region.children.push_back(std::move(surface));
            // Scale and fullscreen toggles belong to remote desktops only.
            if (!ssh) {
                AccessNode scale = action(AccessRole::ToggleButton, "Scale remote desktop to fit",
                                          "remote.session.scale", UiIntent::plain(IntentCode::ToggleScale));
                scale.states.checked = app.live.scale_fit;
                region.children.push_back(std::move(scale));
                region.children.push_back(
                    action(AccessRole::ToggleButton, app.live.fullscreen ? "Exit fullscreen" : "Enter fullscreen",
                           "remote.session.fullscreen", UiIntent::plain(IntentCode::ToggleFullscreen)));
            }
        }
        // Three cases follow. A connected session offers Disconnect. A disconnected one with a
        // known profile offers the secret field and the card's buttons. Without a profile, only a
        // Back button that ends the session remains.
        if (connected) {
            region.children.push_back(action(AccessRole::Button, "Disconnect", "remote.session.disconnect",
                                             UiIntent::plain(IntentCode::EndSession)));
        } else if (profile != nullptr) {
            // The masked field: its text is never the node's value, only how long it is.
            if (const auto prompt = state::secret_prompt(app)) {
                AccessNode field = action(AccessRole::TextField, prompt->prompt, "remote.session.secret",
                                          UiIntent::plain(IntentCode::FocusSecret));
                // Any retry message is put before "Masked", e.g. a retry of "Wrong password" gives
                // "Wrong password. Masked".
                field.description = prompt->retry.empty() ? std::string("Masked") : prompt->retry + ". Masked";
                // The field holds the keyboard while shown, except when a confirmation dialog is
                // open over it.
                field.states.focused = !app.chrome.confirmation;
                field.states.masked = true;
                region.children.push_back(std::move(field));
                if (prompt->can_remember) {
                    AccessNode remember =
                        action(AccessRole::ToggleButton, "Remember on this device", "remote.session.secret.remember",
                               UiIntent::plain(IntentCode::ToggleRememberSecret));
                    remember.states.checked = app.live.remember_secret;
                    region.children.push_back(std::move(remember));
                }
            }
            // Exactly the buttons the status card draws.
            const auto buttons = card_buttons(app, *profile);
            // Exactly one button, the index focused_card_button picks for this count, is marked
            // focused.
            const std::size_t focused = focused_card_button(app, buttons.size());
            for (std::size_t i = 0; i < buttons.size(); ++i) {
                AccessNode node = card_button_node(buttons[i].intent, id);
                node.states.focused = i == focused;
                region.children.push_back(std::move(node));
            }
        } else {
            region.children.push_back(action(AccessRole::Button, "Back to list", "remote.session.disconnect",
                                             UiIntent::plain(IntentCode::EndSession)));
        }
        return region;
    }

    AccessNode confirmation_dialog(const state::PendingConfirmation& c) {
        // The title comes from confirmation_title and the confirm label from the kind, so the
        // dialog reads like the drawn one.
        AccessNode dialog = plain(AccessRole::Dialog, confirmation_title(app, c));
        dialog.description = confirmation_description(c);
        dialog.states.modal = true;
        dialog.children.push_back(action(AccessRole::Button, "Cancel", "remote.confirmation.cancel",
                                         UiIntent::plain(IntentCode::CancelConfirmation)));
        dialog.children.push_back(action(AccessRole::Button, std::string(confirm_button_label(c.kind)),
                                         "remote.confirmation.confirm", UiIntent::plain(IntentCode::Confirm)));
        return dialog;
    }

    // Whether replication runs; always present, so that its id can be watched.
    AccessNode sync_status() {
        AccessNode node =
            identity(AccessRole::StatusText, platform::sync_state_text(app.sync_state), "remote.sync.status");
        node.value = std::string(platform::sync_state_name(app.sync_state.kind));
        node.states.live = true;
        // Bounds only while navigation is open, since that is where the status is drawn. Otherwise
        // the node has no place.
        if (navigation_open(app)) node.bounds = sync_status_rect(app);
        return node;
    }

    const state::AppState& app;
    // std::less<> allows lookups by string_view without building a std::string.
    std::map<std::string, SemanticTarget, std::less<>> targets_;
};

}  // namespace

std::string row_label(const doc::ConnectionProfile& profile, session::TransportAvailability availability,
                      std::string_view last_used) {
    // Ready reads "ready to connect". Any other verdict uses the message for that availability and
    // kind. For example, a ready profile named "Lab" used in this run reads "Lab, <kind label>,
    // <target>, ready to connect, last used just now".
    const std::string status = availability == session::TransportAvailability::Ready
                                   ? "ready to connect"
                                   : session::availability_message(availability, profile.kind);
    return profile.name + ", " + std::string(doc::kind_display_label(profile.kind)) + ", " +
           connection_target_text(profile) + ", " + status + ", last used " + std::string(last_used);
}

AccessTable TreeBuilder::build() && {
    AccessNode root = plain(AccessRole::Application, "Remote");
    for (auto& node : navigation()) root.children.push_back(std::move(node));
    // The sync status is always added, on every screen, so its id never disappears.
    root.children.push_back(sync_status());
    // The screen variant holds exactly one alternative, so exactly one branch adds screen content.
    if (std::holds_alternative<state::ListScreen>(app.screen)) {
        root.children.push_back(list_screen());
    } else if (const auto* form = std::get_if<state::FormScreen>(&app.screen)) {
        for (auto& node : form_screen(form->editing)) root.children.push_back(std::move(node));
    } else if (const auto* s = std::get_if<state::SessionScreen>(&app.screen)) {
        root.children.push_back(session_screen(s->connection));
    }
    // The dialog and the notice come after the screen's nodes, so they sit last among the root's
    // children.
    if (app.chrome.confirmation) root.children.push_back(confirmation_dialog(*app.chrome.confirmation));
    if (app.chrome.notice) {
        AccessNode notice = identity(AccessRole::Alert, *app.chrome.notice, "remote.action.notice");
        notice.children.push_back(action(AccessRole::Button, "Dismiss notice", "remote.notice.dismiss",
                                         UiIntent::plain(IntentCode::DismissNotice)));
        root.children.push_back(std::move(notice));
    }
    // Moves the collected targets out, which is why build() must be called on an rvalue.
    return AccessTable{std::move(root), std::move(targets_)};
}

AccessTable accessibility_table(const state::AppState& app) {
    // A temporary builder, used once.
    return TreeBuilder(app).build();
}

platform::AccessNode accessibility_tree(const state::AppState& app) {
    // Builds the full table and keeps only the tree, so it costs as much as accessibility_table.
    return accessibility_table(app).tree;
}

}  // namespace remote::ui
