#pragma once
// Keeping the in-memory library in step with the replicated document.
#include "app/remote_app.h"
#include "platform/document/document.h"

namespace remote::app {

// After the list changed: keeps the selection when it is still listed, else selects the first
// visible profile (or nothing).
void repair_selection(RemoteApp& app);

// After profiles were removed, however that came (a confirmed delete, another program, another
// device): ends a live session whose profile is gone and leaves a form that edits one, so
// nothing keeps running for it and Save cannot write it back.
void leave_deleted_profiles(RemoteApp& app);

// The document-sync hook: the first call adopts the document's library, or seeds an empty
// document with the start-up list; later calls replace the list when the document differs.
void sync_library(RemoteApp& app, platform::Document& doc);

}  // namespace remote::app
