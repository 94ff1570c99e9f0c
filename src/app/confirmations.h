#pragma once
// The commands that wait for the user's confirmation (connect, delete, trust and forget an
// SSH host key, end a live session by keyboard): opening, confirming and cancelling them, with their notices. The
// dialog's texts are drawn by ui/overlays.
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

// Carries out the open confirmation after checking that what the user saw still holds.
void confirm(RemoteApp& app, platform::Document& doc);
void cancel_confirmation(RemoteApp& app);

}  // namespace remote::app
