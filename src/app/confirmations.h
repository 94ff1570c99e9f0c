#pragma once
// The commands that wait for the user's confirmation (connect, delete, trust and forget an
// SSH host key, end a live session by keyboard): opening, confirming and cancelling them, with
// their notices. The dialog's texts are drawn by ui/overlays.
#include <cstdint>
#include <expected>
#include <string>

#include "app/remote_app.h"
#include "platform/document/document.h"

namespace remote::app {

// The target and access a confirmation guards: kind, host, port, user and auth joined by "|".
std::string confirmation_snapshot(const doc::ConnectionProfile& profile);

void request_connect(RemoteApp& app, const doc::Uuid& id);
void request_delete(RemoteApp& app, const doc::Uuid& id);
void request_trust_key(RemoteApp& app, const doc::Uuid& id);
void request_forget_key(RemoteApp& app, const doc::Uuid& id);
// Ending by keyboard: a live session (connecting or connected) is only ended once confirmed;
// any other session screen is left at once.
void request_end_session(RemoteApp& app);

// Why trusting or forgetting a host key did not happen; `detail` is the store's own text.
struct HostKeyFailure {
    enum class Kind : std::uint8_t {
        Stale,      // the session no longer stops at the key in question
        NoStorage,  // the private host-key store cannot be used
        NotSaved,   // the store refused the change
    };
    Kind kind;
    std::string detail;
};

// Pins `observed` for the profile's target when it is the new key its session stopped at,
// then connects again. Both the confirmation and the remote operation trust a key here.
[[nodiscard]] std::expected<void, HostKeyFailure> trust_observed_key(RemoteApp& app,
                                                                     const doc::ConnectionProfile& profile,
                                                                     const ssh::HostKeyIdentity& observed);
// Removes the pin of the profile's target when its session stopped at a changed key; true
// when a pin was removed. Both the confirmation and the remote operation forget a key here.
[[nodiscard]] std::expected<bool, HostKeyFailure> forget_changed_key(RemoteApp& app,
                                                                     const doc::ConnectionProfile& profile);

// Carries out the open confirmation after checking that what the user saw still holds.
void confirm(RemoteApp& app, platform::Document& doc);
void cancel_confirmation(RemoteApp& app);

}  // namespace remote::app
