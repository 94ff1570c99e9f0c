#pragma once
// The intent handler: applies every user-level command to the application record. Library
// changes are made in memory first and then dispatched to the document as replicated actions.
#include "actions/remote_action.h"
#include "app/remote_app.h"
#include "platform/document/document.h"
#include "state/intent.h"

namespace remote::app {

void apply_intent(RemoteApp& app, const UiIntent& intent, platform::Document& doc);

// Opens the "New connection" form on a fresh draft with Name focused.
void open_new_form(RemoteApp& app);
// Switches the draft's kind, fixing its port and authentication to suit the kind.
void set_draft_kind(RemoteApp& app, doc::ConnectionKind kind);

// Dispatches a library change (already made in `profiles`) to the document. A failure is
// logged as a warning and changes nothing else: the next document reload shows the truth.
void dispatch_action(RemoteApp& app, platform::Document& doc, const actions::RemoteAction& action);

}  // namespace remote::app
