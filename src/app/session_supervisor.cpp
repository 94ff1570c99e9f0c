/*
 * Starts and ends the single live session kept in `app.live`, polls its worker once per frame, and
 * runs the two background operations (connect and send text) whose progress sits in
 * `app.operations.pending`. Every start and end bumps `app.live.epoch`, and a pending record keeps
 * the connection id and epoch it began under, so `poll_workers` can tell the session it waits on
 * from one that replaced it. `begin_connect` and `begin_send_text` finish, refuse or leave a
 * record; `poll_workers` is then called with the same handle until it yields an outcome, which
 * clears the record. Secret questions are answered through `submit_secret` and `cancel_secret`,
 * which wipe the input field first.
 */
#include "app/session_supervisor.h"

#include <algorithm>
#include <limits>

#include "device/identity.h"
#include "platform/clipboard.h"
#include "platform/keyring.h"
#include "platform/thread.h"
#include "session/open.h"
#include "session/session.h"
#include "ui/session_view.h"

namespace remote::app {

namespace {

// Once the epoch reaches this value it is no longer incremented, and `start_session` shows a
// failed session instead of letting it wrap to 0, where it could equal the epoch of an old pending
// record again.
constexpr std::uint64_t kEpochMax = std::numeric_limits<std::uint64_t>::max();

// None when there is no session object; `begin_connect` and `poll_workers` treat that like a
// transport that never started.
[[nodiscard]] std::optional<session::Status> current_status(const RemoteApp& app) {
    if (!app.live.session) return std::nullopt;
    return app.live.session->status();
}

// A pending record belongs to the live session only if both id and epoch match: starting the same
// connection again bumps the epoch, so the earlier record still counts as stale.
bool is_current(const RemoteApp& app, const doc::Uuid& id, std::uint64_t epoch) {
    return app.live.active_connection.has_value() && *app.live.active_connection == id && app.live.epoch == epoch;
}

}  // namespace

void start_session(RemoteApp& app, const doc::Uuid& id) {
    auto* profile = find_profile(app, id);
    if (profile == nullptr) return;
    app.chrome.dirty = true;
    app.chrome.card_focus = 0;
    app.live.active_connection = id;
    // At the limit the failed session is shown without bumping the epoch and without the resets
    // below.
    if (app.live.epoch == kEpochMax) {
        app.live.session = session::FailedSession{"remote session identity exhausted; restart the application"};
        app.screen = SessionScreen{id};
        return;
    }
    // Bumped before anything else changes, so every record made under the old epoch fails
    // `is_current` from now on. Example: a connect pending at epoch 4, a new start makes it 5, and
    // the next poll reports `remote.session_replaced`.
    ++app.live.epoch;
    app.live.fullscreen = false;
    app.live.frame_rect.reset();
    app.live.session.reset();
    app.live.selection.reset();
    app.live.terminal_button.reset();

    // A profile that cannot connect here still gets the session screen, with a session explaining
    // why; no worker starts and `started` is left alone.
    const auto availability = state::availability(app, *profile);
    if (availability != session::TransportAvailability::Ready) {
        app.live.session = session::UnavailableSession{availability, profile->kind};
        app.screen = SessionScreen{id};
        return;
    }
    app.live.session = session::open_session(*profile, app.notifier);
    // Shown as used "just now" from here on; the stored library is not written for it.
    app.live.started.insert(id);
    app.screen = SessionScreen{id};
    // Seeding `polled_status` means the first `poll_session` reacts only to a status that differs
    // from the one at start, not to the start itself.
    if (app.live.session) app.live.polled_status = app.live.session->status();
}

void end_session(RemoteApp& app) {
    app.live.secret_input.wipe();
    app.live.session.reset();
    app.live.frame_rect.reset();
    app.live.active_connection.reset();
    app.live.fullscreen = false;
    // Bumped, unless at the limit, so an operation pending against the dropped session turns
    // stale.
    if (app.live.epoch != kEpochMax) ++app.live.epoch;
    app.screen = ListScreen{};
    app.chrome.dirty = true;
}

void poll_session(RemoteApp& app) {
    if (!app.live.session) return;
    // Set before `poll` so the worker's writes follow the user's current choice.
    app.live.session->set_allow_clipboard_write(app.live.clipboard_writes);
    const bool changed = app.live.session->poll();
    // A clipboard notice shows in the toolbar's detail.
    if (app.live.session->sync_clipboard(app.live.window_focused)) app.chrome.dirty = true;
    // A clipboard write the program made while the user allowed it.
    if (auto text = app.live.session->take_clipboard_write()) platform::clipboard().set_text(*text);
    auto status = app.live.session->status();
    if (status != app.live.polled_status) {
        // A new question starts with an empty field; an answered one leaves nothing behind.
        const std::uint32_t serial = status.prompt ? status.prompt->serial : 0;
        if (serial != app.live.secret_serial) {
            app.live.secret_input.wipe();
            app.live.secret_serial = serial;
            app.live.remember_secret = false;
        }
        // A new status changes the whole screen (a card for the surface, or the reverse).
        app.live.polled_status = status;
        // The card's buttons change with it; the keyboard starts again on the first.
        app.chrome.card_focus = 0;
        // Only a status change or, below, new output on the session screen marks anything for
        // redraw.
        app.chrome.dirty = true;
    } else if (changed && std::holds_alternative<SessionScreen>(app.screen)) {
        // Only the surface shows what arrived; off the session screen nothing does.
        app.live.surface_damage = ui::session_surface_rect(app);
    }
}

void submit_secret(RemoteApp& app, std::optional<platform::Secret> secret) {
    const auto prompt = state::secret_prompt(app);
    // The question is read before the field is wiped, and the field is wiped even when no question
    // waits, so typed text never lingers.
    if (!secret) secret.emplace(app.live.secret_input.text());
    app.live.secret_input.wipe();
    app.chrome.dirty = true;
    if (!prompt) return;
    // Remembering is offered only where the worker found a keyring to keep it in.
    const bool remember = prompt->can_remember && app.live.remember_secret;
    app.live.session->answer_secret(prompt->serial, std::move(*secret), remember);
}

void cancel_secret(RemoteApp& app) {
    app.live.secret_input.wipe();
    app.chrome.dirty = true;
    // Cancelling is an answer with no secret, sent with the waiting question's serial.
    if (const auto prompt = state::secret_prompt(app)) app.live.session->answer_secret(prompt->serial, std::nullopt);
}

void forget_saved_secret(RemoteApp& app, const doc::Uuid& id) {
    if (!state::keeps_secrets(app, id)) return;
    // The keyring is asked off the UI thread; with no keyring, or nothing kept, there is nothing
    // to forget either way.
    auto started = platform::start_detached_thread("remote-keyring", [profile = id.to_string()] {
        auto device = device::own_endpoint_id_text();
        if (!device) return;
        (void)platform::keyring_forget(profile, *device);
    });
    // Only a failure to start the thread is reported; the success notice is set before the keyring
    // has answered.
    if (!started) {
        app.chrome.notice = "Saved secret not forgotten: " + started.error();
        app.chrome.dirty = true;
        return;
    }
    app.chrome.notice = "Saved secret forgotten on this device";
    app.chrome.neutral_notice = app.chrome.notice;
    app.chrome.dirty = true;
}

std::optional<ssh::HostKeyProblem> session_host_key_problem(const RemoteApp& app, const doc::Uuid& id) {
    // Reports nothing unless the live session belongs to `id`.
    if (!app.live.session || app.live.active_connection != id) return std::nullopt;
    return app.live.session->host_key_problem();
}

OperationStart begin_connect(RemoteApp& app, const session::OperationHandle& handle, const doc::Uuid& id) {
    const auto* profile = find_profile(app, id);
    if (profile == nullptr) return OperationRefused{"saved connection no longer exists"};
    const auto availability = state::availability(app, *profile);
    // Every check before `start_session` refuses without touching state; for an invalid profile
    // the first validation problem of its draft is the more precise message.
    if (availability == session::TransportAvailability::InvalidProfile) {
        const auto problems = doc::validate(doc::profile_to_draft(*profile));
        if (!problems.empty()) return OperationRefused{problems.front()};
        return OperationRefused{session::availability_message(availability, profile->kind)};
    }
    if (availability != session::TransportAvailability::Ready) {
        return OperationRefused{session::availability_message(availability, profile->kind)};
    }
    // From here on the old session is gone even if the answer is a refusal.
    start_session(app, id);
    const auto status = current_status(app);
    if (!status) return OperationRefused{"remote transport did not start"};
    switch (status->state) {
    case session::Status::State::Closed: return OperationRefused{"remote transport did not start"};
    case session::Status::State::Connecting:
        // Recorded with the epoch `start_session` just set, so a later start makes this record
        // stale.
        app.operations.pending = session::PendingConnect{handle, id, app.live.epoch};
        return OperationPending{};
    case session::Status::State::Connected: return OperationDone{};
    case session::Status::State::Unavailable:
    case session::Status::State::Failed: return OperationRefused{status->message};
    }
    // Reached only for a state outside the cases listed.
    return OperationRefused{"remote transport did not start"};
}

OperationStart begin_send_text(RemoteApp& app, const session::OperationHandle& handle, const doc::Uuid& id,
                               std::string_view text) {
    // The text goes only to the live session of `id`, and only one that takes text.
    if (app.live.active_connection != id) return OperationRefused{"that remote session is no longer active"};
    if (!app.live.session || !app.live.session->takes_text())
        return OperationRefused{std::string(session::kNeedsTerminalText)};
    auto ack = app.live.session->send_text_with_reply(text);
    if (!ack) return OperationRefused{ack.error()};
    // The acknowledgement is what `poll_workers` later takes; the epoch ties it to this session.
    app.operations.pending = session::PendingSendText{std::move(*ack), handle, id, app.live.epoch};
    return OperationPending{};
}

std::optional<session::OperationOutcome> poll_workers(RemoteApp& app, const session::OperationHandle& handle,
                                                      bool cancel) {
    using session::OperationOutcome;
    using State = session::Status::State;
    // With nothing pending, or another handle, the record stays as it is.
    if (!app.operations.pending) return std::nullopt;
    if (auto* connect = std::get_if<session::PendingConnect>(&*app.operations.pending)) {
        if (connect->handle != handle) return std::nullopt;
        const bool current = is_current(app, connect->connection_id, connect->epoch);
        // Cancelling ends the session only if it is still the one this connect started; a replaced
        // one is left running.
        if (cancel) {
            app.operations.pending.reset();
            if (current) end_session(app);
            return OperationOutcome::cancelled("remote connection attempt cancelled");
        }
        if (!current) {
            app.operations.pending.reset();
            return OperationOutcome::failed("remote.session_replaced",
                                            "the connection attempt was superseded by a newer session");
        }
        const auto status = current_status(app);
        // Still connecting: keep the record and wait for a later frame.
        if (status && status->state == State::Connecting) return std::nullopt;
        app.operations.pending.reset();
        if (!status || status->state == State::Closed) {
            return OperationOutcome::failed("remote.connection_closed",
                                            "remote connection closed before it became ready");
        }
        switch (status->state) {
        case State::Connected: return OperationOutcome::completed();
        case State::Unavailable: return OperationOutcome::failed("remote.transport_unavailable", status->message);
        default: return OperationOutcome::failed("remote.connect_failed", status->message);
        }
    }
    // Otherwise the record is taken as a send-text; `cancel` is not consulted for it.
    auto& send = std::get<session::PendingSendText>(*app.operations.pending);
    if (send.handle != handle) return std::nullopt;
    if (!is_current(app, send.connection_id, send.epoch)) {
        app.operations.pending.reset();
        return OperationOutcome::failed("remote.session_replaced",
                                        "the SSH session ended before input delivery was acknowledged");
    }
    // `NotYet` keeps waiting; any other error means the worker went away. The taken value is
    // itself a result whose error is the delivery failure.
    auto result = send.ack.try_take();
    if (!result) {
        if (result.error() == platform::TryTakeError::NotYet) return std::nullopt;
        app.operations.pending.reset();
        return OperationOutcome::failed("remote.input_worker_lost",
                                        "remote input worker stopped before acknowledgement");
    }
    app.operations.pending.reset();
    if (!*result) return OperationOutcome::failed("remote.input_failed", result->error());
    return OperationOutcome::completed();
}

}  // namespace remote::app
