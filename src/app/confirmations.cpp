/*
 * Runs the confirmation dialog that guards connecting, deleting a profile, trusting or forgetting
 * an SSH host key and ending a session. Each `request_*` checks that the step is still possible,
 * then stores a PendingConfirmation holding the profile id, a text snapshot of the profile and,
 * for trust, the key seen. `confirm` takes that pending value out, rechecks that the profile
 * exists and matches the snapshot, and only then acts. Host-key work goes through
 * `trust_observed_key` and `forget_changed_key`, which recheck the live session's host-key problem
 * before touching the known-hosts store.
 */
#include "app/confirmations.h"

#include <algorithm>

#include "app/intents.h"
#include "app/library_sync.h"
#include "app/session_supervisor.h"
#include "platform/private_store.h"
#include "platform/result.h"
#include "session/session.h"
#include "ssh/known_hosts.h"
#include "ui/fields.h"

namespace remote::app {

namespace {

// Turns a host-key store's text error into a failure of `kind`.
auto failure(HostKeyFailure::Kind kind) {
    // Used with the `_MAP` macros so a store's text error becomes a HostKeyFailure of the given
    // kind carrying that text as detail.
    return [kind](std::string detail) { return HostKeyFailure{kind, std::move(detail)}; };
}

constexpr const char* kTrustStale = "The observed SSH host key changed before it was trusted. Review it again.";

void open(RemoteApp& app, PendingConfirmation::Kind kind, const doc::ConnectionProfile& profile,
          std::optional<ssh::HostKeyIdentity> observed = std::nullopt) {
    // Overwrites any confirmation already open; the snapshot taken now is what `confirm` later
    // compares against.
    app.chrome.confirmation =
        PendingConfirmation{kind, confirmation_snapshot(profile), profile.id, std::move(observed)};
    app.chrome.dirty = true;
}

[[nodiscard]] std::optional<ssh::HostKeyIdentity> unpinned_key(const RemoteApp& app, const doc::Uuid& id) {
    const auto problem = session_host_key_problem(app, id);
    if (!problem) return std::nullopt;
    // Only an Unpinned problem offers a key to trust; a Changed key yields nothing, so it must be
    // forgotten before it can be trusted.
    const auto* unpinned = std::get_if<ssh::HostKeyProblem::Unpinned>(&problem->reason);
    if (unpinned == nullptr) return std::nullopt;
    return unpinned->observed;
}

bool holds_changed_key(const RemoteApp& app, const doc::Uuid& id) {
    const auto problem = session_host_key_problem(app, id);
    return problem.has_value() && std::holds_alternative<ssh::HostKeyProblem::Changed>(problem->reason);
}

void confirm_delete(RemoteApp& app, platform::Document& doc, const doc::Uuid& id) {
    // The profile leaves the local list before the action is sent, so `repair_selection` and
    // `leave_deleted_profiles` see the list without it.
    std::erase_if(app.profiles, [&](const auto& p) { return p.id == id; });
    dispatch_action(app, doc, actions::DeleteConnection{id});
    repair_selection(app);
    leave_deleted_profiles(app);
}

void confirm_trust(RemoteApp& app, const doc::ConnectionProfile& profile, const PendingConfirmation& pending) {
    using Kind = HostKeyFailure::Kind;
    // A trust confirmation opened with no observed key is treated as stale rather than trusting
    // anything.
    if (!pending.observed) {
        app.chrome.notice = kTrustStale;
        return;
    }
    // On success no notice is set here; `trust_observed_key` has already restarted the session.
    if (auto trusted = trust_observed_key(app, profile, *pending.observed); !trusted) {
        switch (trusted.error().kind) {
        case Kind::Stale: app.chrome.notice = kTrustStale; break;
        case Kind::NoStorage:
            app.chrome.notice = "Could not use private SSH host-key storage: " + trusted.error().detail;
            break;
        case Kind::NotSaved: app.chrome.notice = "Could not save SSH host-key trust: " + trusted.error().detail; break;
        }
    }
}

void confirm_forget(RemoteApp& app, const doc::ConnectionProfile& profile) {
    using Kind = HostKeyFailure::Kind;
    const auto removed = forget_changed_key(app, profile);
    if (!removed) {
        switch (removed.error().kind) {
        case Kind::Stale:
            app.chrome.notice =
                "The SSH host key is no longer the changed key you approved for removal. Reconnect "
                "to review it again.";
            break;
        case Kind::NoStorage:
            app.chrome.notice = "Could not use private SSH host-key storage: " + removed.error().detail;
            break;
        case Kind::NotSaved:
            app.chrome.notice = "Could not forget SSH host-key trust: " + removed.error().detail;
            break;
        }
        return;
    }
    // True means a pin was removed; the session is then ended so the next connect reviews the key
    // afresh.
    if (*removed) {
        app.chrome.notice = "Forgot the local SSH host-key pin. Reconnect to review the next key before trusting it.";
        // What happened, not a warning.
        app.chrome.neutral_notice = app.chrome.notice;
        end_session(app);
    } else {
        app.chrome.notice = "No local SSH host-key pin was found for this target.";
    }
}

}  // namespace

std::expected<void, HostKeyFailure> trust_observed_key(RemoteApp& app, const doc::ConnectionProfile& profile,
                                                       const ssh::HostKeyIdentity& observed) {
    const auto waiting = unpinned_key(app, profile.id);
    // The key must still be waiting and equal to the one the user reviewed; if the server
    // presented another key meanwhile, the result is Stale and nothing is written.
    if (!waiting || *waiting != observed) return std::unexpected(HostKeyFailure{HostKeyFailure::Kind::Stale, {}});
    REMOTE_TRY_ASSIGN_MAP(const auto path, failure(HostKeyFailure::Kind::NoStorage), platform::known_hosts_path());
    REMOTE_TRY_MAP(failure(HostKeyFailure::Kind::NotSaved),
                   ssh::trust_host_key(path, profile.host, profile.port, observed));
    // The pin is written before the session restarts, so the new connection should find the key
    // already trusted.
    start_session(app, profile.id);
    return {};
}

std::expected<bool, HostKeyFailure> forget_changed_key(RemoteApp& app, const doc::ConnectionProfile& profile) {
    if (!holds_changed_key(app, profile.id)) return std::unexpected(HostKeyFailure{HostKeyFailure::Kind::Stale, {}});
    REMOTE_TRY_ASSIGN_MAP(const auto path, failure(HostKeyFailure::Kind::NoStorage), platform::known_hosts_path());
    REMOTE_TRY_ASSIGN_MAP(const bool removed, failure(HostKeyFailure::Kind::NotSaved),
                          ssh::forget_host_key(path, profile.host, profile.port));
    // False means the store had no entry for this host and port, which is not a failure.
    return removed;
}

// Joins kind label, host, port, user and auth with '|', so for example port 22 gives "…|22|…";
// name and group are not included, so renaming or regrouping while the dialog is open does not
// invalidate it.
std::string confirmation_snapshot(const doc::ConnectionProfile& profile) {
    std::string s(doc::kind_stored_label(profile.kind));
    s += '|';
    s += profile.host;
    s += '|';
    s += std::to_string(profile.port);
    s += '|';
    s += profile.user;
    s += '|';
    s += doc::auth_label(profile.auth);
    return s;
}

void request_connect(RemoteApp& app, const doc::Uuid& id) {
    app.chrome.dirty = true;
    const auto* profile = find_profile(app, id);
    if (profile == nullptr) {
        app.chrome.notice = "That saved connection no longer exists.";
        return;
    }
    // Only a Ready transport asks for confirmation; any other availability starts the session at
    // once.
    if (state::availability(app, *profile) != session::TransportAvailability::Ready) {
        start_session(app, id);
        return;
    }
    app.chrome.notice.reset();
    open(app, PendingConfirmation::Kind::Connect, *profile);
    ui::blur(app);
}

void request_delete(RemoteApp& app, const doc::Uuid& id) {
    app.chrome.dirty = true;
    const auto* profile = find_profile(app, id);
    if (profile == nullptr) {
        app.chrome.notice = "That saved connection no longer exists.";
        return;
    }
    app.chrome.notice.reset();
    open(app, PendingConfirmation::Kind::Delete, *profile);
    ui::blur(app);
}

void request_trust_key(RemoteApp& app, const doc::Uuid& id) {
    const auto* profile = find_profile(app, id);
    // A missing profile returns quietly, without the notice or redraw that `request_connect` and
    // `request_delete` give.
    if (profile == nullptr) return;
    app.chrome.dirty = true;
    auto observed = unpinned_key(app, id);
    if (!observed) {
        app.chrome.notice =
            "No new SSH host key is waiting for trust. Changed keys must be forgotten before they can be reviewed "
            "again.";
        return;
    }
    open(app, PendingConfirmation::Kind::TrustKey, *profile, std::move(observed));
}

void request_forget_key(RemoteApp& app, const doc::Uuid& id) {
    const auto* profile = find_profile(app, id);
    if (profile == nullptr) return;
    app.chrome.dirty = true;
    if (!holds_changed_key(app, id)) {
        app.chrome.notice =
            "Only a currently changed SSH host key can be forgotten. Reconnect to revalidate this target first.";
        return;
    }
    open(app, PendingConfirmation::Kind::ForgetKey, *profile);
}

void request_end_session(RemoteApp& app) {
    app.chrome.dirty = true;
    // With no live session or no matching profile there is nothing to lose, so it ends at once
    // without asking.
    const bool live = app.live.session && app.live.session->status().is_live();
    const auto* profile = app.live.active_connection ? find_profile(app, *app.live.active_connection) : nullptr;
    if (!live || profile == nullptr) {
        end_session(app);
        return;
    }
    open(app, PendingConfirmation::Kind::EndSession, *profile);
    ui::blur(app);
}

void confirm(RemoteApp& app, platform::Document& doc) {
    app.chrome.dirty = true;
    if (!app.chrome.confirmation) return;
    // The pending value is taken out and cleared first, so the dialog closes on every path below,
    // including the refusals.
    const PendingConfirmation pending = std::move(*app.chrome.confirmation);
    app.chrome.confirmation.reset();

    // Checked before the profile lookup, so ending a session still works if its profile was
    // deleted or changed while the dialog was open.
    if (pending.kind == PendingConfirmation::Kind::EndSession) {
        // Ends the session the user saw, whatever became of its profile meanwhile.
        if (app.live.active_connection == pending.id) end_session(app);
        return;
    }
    const auto* profile = find_profile(app, pending.id);
    if (profile == nullptr) {
        app.chrome.notice = "The saved connection was removed before confirmation.";
        return;
    }
    // Any change to the fields in the snapshot since the dialog opened refuses the action instead
    // of acting on details the user did not see.
    if (confirmation_snapshot(*profile) != pending.snapshot) {
        app.chrome.notice =
            "This connection changed while confirmation was open. Review the current profile, then try again.";
        return;
    }
    switch (pending.kind) {
    case PendingConfirmation::Kind::Connect: start_session(app, pending.id); break;
    case PendingConfirmation::Kind::Delete: confirm_delete(app, doc, pending.id); break;
    case PendingConfirmation::Kind::TrustKey: confirm_trust(app, *profile, pending); break;
    case PendingConfirmation::Kind::ForgetKey: confirm_forget(app, *profile); break;
    case PendingConfirmation::Kind::EndSession: break;
    }
}

void cancel_confirmation(RemoteApp& app) {
    app.chrome.confirmation.reset();
    app.chrome.notice = "Action cancelled. No connection or profile was changed.";
    app.chrome.neutral_notice = app.chrome.notice;
    app.chrome.dirty = true;
}

}  // namespace remote::app
