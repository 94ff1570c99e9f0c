/*
 * Applies UI intents to the app. `apply_intent` clears the notice, marks the chrome dirty, and
 * then switches on the intent code. Form, list and favorite changes are handled here; guarded
 * commands go to the confirmation functions, and session work goes to the session functions. A
 * change to the library is made on `app.profiles` first and then sent to the document through
 * `dispatch_action`. When that dispatch fails it only logs a warning and leaves the local change
 * in place.
 */
#include "app/intents.h"

#include <algorithm>

#include "app/confirmations.h"
#include "app/library_sync.h"
#include "app/session_supervisor.h"
#include "app/startup.h"
#include "doc/text.h"
#include "library/profile_document.h"
#include "platform/log.h"
#include "ui/fields.h"
#include "ui/frame.h"

namespace remote::app {

namespace {

// Resets the submitted and touched markers a fresh or reloaded draft must start without.
void clear_form_flags(RemoteApp& app) {
    app.form.submitted = false;
    app.form.name_touched = false;
    app.form.host_touched = false;
    app.form.port_touched = false;
}

// Hides the navigation flap only in the narrow layout and only while it is revealed.
void close_narrow_navigation(RemoteApp& app) {
    if (app.chrome.narrow && app.chrome.flap.revealed == true) app.chrome.flap.revealed = false;
}

// Does nothing when the id no longer names a profile. The blur has to come before the draft is
// replaced.
void edit_connection(RemoteApp& app, const doc::Uuid& id) {
    const auto* profile = find_profile(app, id);
    if (profile == nullptr) return;
    ui::blur(app);  // leaving the old form must not mark the new one touched
    app.form.draft = doc::profile_to_draft(*profile);
    clear_form_flags(app);
    app.screen = FormScreen{id};
    ui::refresh_inputs(app);
    ui::focus_field(app, FormField::Name);
}

// The local flag flips first, and the action carries the new value; a failed dispatch leaves the
// local flip in place.
void toggle_favorite(RemoteApp& app, platform::Document& doc, const doc::Uuid& id) {
    auto* profile = find_profile(app, id);
    if (profile == nullptr) return;
    profile->favorite = !profile->favorite;
    dispatch_action(app, doc, actions::SetFavorite{id, profile->favorite});
}

// An out-of-range index is ignored. The device fills name and host, forces the Velto kind with
// device identity, and clears the port.
void use_device(RemoteApp& app, std::size_t index) {
    if (index >= app.devices.size()) return;
    const auto& device = app.devices[index];
    app.form.draft.name = device.name;
    app.form.draft.host = device.endpoint;
    app.form.draft.auth = doc::AuthMethod::DeviceIdentity;
    app.form.draft.kind = doc::ConnectionKind::Velto;
    app.form.draft.port.clear();
    ui::refresh_inputs(app);
    ui::focus_field(app, FormField::Name);
}

bool blank(std::string_view text) {
    return doc::trimmed(text).empty();
}

// On a failed validation the first field to fix is picked in order: blank name, blank host, any
// Velto host (the draft failed although the host is filled), then blank port. For example, name
// "a" with a blank host focuses Host. If none of these matches, nothing is focused.
void save_form(RemoteApp& app, platform::Document& doc) {
    const auto problems = doc::validate(app.form.draft);
    if (!problems.empty()) {
        app.form.submitted = true;
        std::optional<FormField> first_empty;
        if (blank(app.form.draft.name)) {
            first_empty = FormField::Name;
        } else if (blank(app.form.draft.host)) {
            first_empty = FormField::Host;
        } else if (app.form.draft.kind == doc::ConnectionKind::Velto) {
            first_empty = FormField::Host;  // an endpoint id that is not exact
        } else if (blank(app.form.draft.port)) {
            first_empty = FormField::Port;
        }
        if (first_empty) ui::focus_field(app, *first_empty);
        return;
    }
    // This check comes after validation, so problems are still marked when no form is on screen.
    const auto* form = std::get_if<FormScreen>(&app.screen);
    if (form == nullptr) return;  // Save belongs to the form on screen
    // A new profile gets a fresh id; an edited one keeps its own.
    const doc::Uuid id = form->editing ? *form->editing : doc::Uuid::new_v4();
    auto* existing = find_profile(app, id);
    if (form->editing && existing == nullptr) {
        // Deleted while it was being edited: saving must not bring it back under its old id.
        app.chrome.notice = "That saved connection no longer exists.";
        app.screen = ListScreen{};
        ui::blur(app);
        return;
    }
    // The draft does not hold favorite, presence or last_used, so an edited profile keeps its
    // stored values.
    auto profile = doc::draft_to_profile(app.form.draft, id);
    if (existing != nullptr) {
        profile.favorite = existing->favorite;
        profile.presence = existing->presence;
        profile.last_used = existing->last_used;
    }
    // The action is built before `profile` is moved away below, and it carries none of the kept
    // fields.
    const actions::UpsertConnection upsert{profile.id,   profile.name, profile.host, profile.port,
                                           profile.user, profile.kind, profile.auth, profile.group};
    if (existing != nullptr) {
        *existing = std::move(profile);
    } else {
        app.profiles.push_back(std::move(profile));
    }
    dispatch_action(app, doc, upsert);
    app.list.selected = id;
    app.screen = ListScreen{};
    ui::blur(app);
}

// Negates what ui::navigation_open reports, not the stored flag itself.
void toggle_navigation(RemoteApp& app) {
    app.chrome.flap.revealed = !ui::navigation_open(app);
}

}  // namespace

void open_new_form(RemoteApp& app) {
    ui::blur(app);  // leaving the old form must not mark the new one touched
    app.form.draft = doc::ProfileDraft{};
    clear_form_flags(app);
    app.screen = FormScreen{};
    ui::refresh_inputs(app);
    ui::focus_field(app, FormField::Name);
    close_narrow_navigation(app);
    app.chrome.dirty = true;
}

// port_untouched is computed before draft.kind changes, because it compares against the old kind's
// default. A blank port or "0" always counts as untouched. On a new profile, a port equal to the
// old non-Velto kind's default also counts, so switching kinds replaces it with the new default.
// When editing a saved profile that same port stays. Switching to Velto clears the port and forces
// device identity. For other kinds, an auth method the new kind does not allow becomes its first
// allowed one.
void set_draft_kind(RemoteApp& app, doc::ConnectionKind kind) {
    auto& draft = app.form.draft;
    // A port nobody chose follows the kind: none, or on a new profile the old kind's default.
    // A typed port, and the port of a saved profile, stay.
    const auto* form = std::get_if<FormScreen>(&app.screen);
    const bool new_profile = form != nullptr && !form->editing;
    const std::string port = doc::trimmed(draft.port);
    const bool port_untouched = port.empty() || port == "0" ||
                                (new_profile && draft.kind != doc::ConnectionKind::Velto &&
                                 port == std::to_string(doc::default_port(draft.kind)));
    draft.kind = kind;
    if (kind == doc::ConnectionKind::Velto) {
        draft.port.clear();
        draft.auth = doc::AuthMethod::DeviceIdentity;
    } else {
        if (port_untouched) draft.port = std::to_string(doc::default_port(kind));
        if (!doc::is_allowed(draft.auth, kind)) draft.auth = doc::allowed_auth(kind).front();
    }
    ui::refresh_inputs(app);
    app.chrome.dirty = true;
}

// A failed dispatch is only logged; the caller's local change is not undone.
void dispatch_action(RemoteApp& app, platform::Document& doc, const actions::RemoteAction& action) {
    if (auto dispatched = library::dispatch_remote_action(doc, app.action_host, action, kApplicationId); !dispatched) {
        platform::warn(library::dispatch_warning(dispatched.error()));
    }
}

// Every intent marks the chrome dirty and clears the notice, including DismissNotice, whose case
// then does nothing. Intents that need a profile id or a payload of another type are ignored when
// it is missing.
void apply_intent(RemoteApp& app, const UiIntent& intent, platform::Document& doc) {
    app.chrome.dirty = true;
    // The next action takes the notice away; one that fails or asks for review sets its own.
    app.chrome.notice.reset();
    const doc::Uuid* id = intent.profile_id();
    switch (intent.code) {
    case IntentCode::ShowList:
    case IntentCode::CancelForm:
        app.screen = ListScreen{};
        ui::blur(app);
        close_narrow_navigation(app);
        return;
    case IntentCode::NewConnection: open_new_form(app); return;
    case IntentCode::EditConnection:
        if (id != nullptr) edit_connection(app, *id);
        return;
    case IntentCode::ConnectNow:
        if (id != nullptr) start_session(app, *id);
        return;
    case IntentCode::RequestConnect:
        if (id != nullptr) request_connect(app, *id);
        return;
    case IntentCode::Select:
        if (id != nullptr) app.list.selected = *id;
        return;
    case IntentCode::ToggleFavorite:
        if (id != nullptr) toggle_favorite(app, doc, *id);
        return;
    case IntentCode::RequestDelete:
        if (id != nullptr) request_delete(app, *id);
        return;
    case IntentCode::RequestTrustKey:
        if (id != nullptr) request_trust_key(app, *id);
        return;
    case IntentCode::RequestForgetKey:
        if (id != nullptr) request_forget_key(app, *id);
        return;
    case IntentCode::Confirm: confirm(app, doc); return;
    case IntentCode::CancelConfirmation: cancel_confirmation(app); return;
    case IntentCode::FocusField:
        if (const auto* field = std::get_if<FormField>(&intent.payload)) ui::focus_field(app, *field);
        return;
    case IntentCode::SetKind:
        if (const auto* kind = std::get_if<doc::ConnectionKind>(&intent.payload)) set_draft_kind(app, *kind);
        return;
    case IntentCode::SetAuth:
        if (const auto* auth = std::get_if<doc::AuthMethod>(&intent.payload)) app.form.draft.auth = *auth;
        return;
    case IntentCode::SaveForm: save_form(app, doc); return;
    case IntentCode::ToggleScale: app.live.scale_fit = !app.live.scale_fit; return;
    case IntentCode::ToggleFullscreen: app.live.fullscreen = !app.live.fullscreen; return;
    case IntentCode::ToggleClipboardWrite: app.live.clipboard_writes = !app.live.clipboard_writes; return;
    case IntentCode::EndSession: end_session(app); return;
    case IntentCode::RequestEndSession: request_end_session(app); return;
    case IntentCode::UseDevice:
        if (const auto* index = std::get_if<std::size_t>(&intent.payload)) use_device(app, *index);
        return;
    case IntentCode::ToggleNavigation: toggle_navigation(app); return;
    case IntentCode::DismissNotice: return;  // cleared above
    case IntentCode::SubmitSecret: submit_secret(app); return;
    case IntentCode::CancelSecret: cancel_secret(app); return;
    case IntentCode::FocusSecret: return;  // the field has the keyboard while it is shown
    case IntentCode::ToggleRememberSecret: app.live.remember_secret = !app.live.remember_secret; return;
    case IntentCode::ForgetSecret:
        if (id != nullptr) forget_saved_secret(app, *id);
        return;
    }
}

}  // namespace remote::app
