/*
 * Keeps the in-memory profile list in step with the replicated document. On each change,
 * sync_library loads the document's profiles. Before the first sync it adopts them, or seeds an
 * empty document from the start-up list. After that it replaces the list only when it differs,
 * then repairs the selection and leaves any form or session tied to a removed profile.
 * document_changed runs that sync, then applies a pending review scene once the library has
 * settled.
 */
#include "app/library_sync.h"

#include <fmt/format.h>

#include <algorithm>
#include <expected>
#include <string>
#include <utility>

#include "app/session_supervisor.h"
#include "app/startup.h"

#include "library/profile_document.h"
#include "platform/log.h"
#include "platform/result.h"
#include "ui/fields.h"
#include "ui/visible_list.h"

namespace remote::app {

void repair_selection(RemoteApp& app) {
    // The selection survives if any profile still has its id; the search filter is not consulted,
    // so a selected profile hidden by the search stays selected.
    const bool still_listed =
        app.list.selected.has_value() && std::any_of(app.profiles.begin(), app.profiles.end(),
                                                     [&](const auto& p) { return p.id == *app.list.selected; });
    if (still_listed) return;
    const auto visible = ui::visible_list(app.profiles, app.list.search);
    // Otherwise the first profile of the filtered list is chosen, e.g. search "db" matching two
    // profiles selects the first of those; nothing visible clears the selection.
    app.list.selected = visible.empty() ? std::nullopt : std::optional<doc::Uuid>(visible.front()->id);
}

void leave_deleted_profiles(RemoteApp& app) {
    const auto gone = [&](const doc::Uuid& id) { return find_profile(app, id) == nullptr; };
    const auto* form = std::get_if<FormScreen>(&app.screen);
    // Only a form editing an existing profile is left; a new-profile form has no `editing` id and
    // stays open.
    if (form != nullptr && form->editing && gone(*form->editing)) {
        app.screen = ListScreen{};
        ui::blur(app);
        app.chrome.dirty = true;
    }
    if (app.live.session && app.live.active_connection && gone(*app.live.active_connection)) end_session(app);
}

namespace {

// Writes every profile and commits them as one change; a refusal leaves the document as it was.
[[nodiscard]] std::expected<void, std::string> seed_library(const std::vector<doc::ConnectionProfile>& profiles,
                                                            platform::Document& doc) {
    for (const auto& profile : profiles) {
        if (auto written = library::write_profile(doc, profile); !written) {
            doc.rollback();
            return written;
        }
    }
    REMOTE_TRY(doc.commit());
    return {};
}

}  // namespace

void sync_library(RemoteApp& app, platform::Document& doc) {
    auto loaded = library::load_profiles(doc);
    app.library_loaded = true;
    if (app.doc_synced) {
        // Equal lists mean nothing changed, so the selection and the dirty flag are left alone.
        if (loaded == app.profiles) return;
        app.profiles = std::move(loaded);
        repair_selection(app);
        leave_deleted_profiles(app);
        app.chrome.dirty = true;
        return;
    }
    // On the first sync a non-empty document wins and the start-up list is discarded; if both are
    // empty only the flags below change.
    if (!loaded.empty()) {
        app.profiles = std::move(loaded);
        repair_selection(app);
    } else if (!app.profiles.empty()) {
        // An empty document on first sync is seeded with the start-up list (the sample
        // library in sample mode), in list order, as one change.
        if (auto seeded = seed_library(app.profiles, doc); !seeded)
            platform::warn(fmt::format("could not save the sample library: {}", seeded.error()));
    }
    app.chrome.dirty = true;
    // Set even when seeding failed, so later calls take the compare-and-replace path and never
    // seed again.
    app.doc_synced = true;
}

void RemoteApp::document_changed(platform::Document& doc) {
    sync_library(*this, doc);
    // std::exchange empties pending_scene before it is applied, so the scene runs at most once,
    // and only after a sync has completed.
    if (doc_synced && !pending_scene.empty()) apply_review_scene(*this, std::exchange(pending_scene, {}));
}

}  // namespace remote::app
