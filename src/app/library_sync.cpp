#include "app/library_sync.h"

#include <algorithm>
#include <cstdio>

#include "library/profile_document.h"
#include "ui/visible_list.h"

namespace remote::app {

void repair_selection(RemoteApp& app) {
    const bool still_listed =
        app.selected.has_value() && std::any_of(app.profiles.begin(), app.profiles.end(),
                                                [&](const auto& p) { return p.id == *app.selected; });
    if (still_listed) return;
    const auto visible = ui::visible_list(app.profiles, app.search);
    app.selected = visible.empty() ? std::nullopt : std::optional<doc::Uuid>(visible.front()->id);
}

void sync_library(RemoteApp& app, platform::Document& doc) {
    auto loaded = library::load_profiles(doc);
    app.library_loaded = true;
    if (app.doc_synced) {
        if (loaded == app.profiles) return;
        app.profiles = std::move(loaded);
        repair_selection(app);
        // Ending the session of a profile that disappeared comes with the session supervisor.
        app.dirty = true;
        return;
    }
    if (!loaded.empty()) {
        app.profiles = std::move(loaded);
        repair_selection(app);
    } else if (!app.profiles.empty()) {
        // An empty document on first sync is seeded with the start-up list (the sample
        // library in sample mode), in list order, as one change.
        for (const auto& profile : app.profiles) library::write_profile(doc, profile);
        if (auto committed = doc.commit(); !committed) {
            std::fprintf(stderr, "remote: warning: could not save the sample library: %s\n", committed.error().c_str());
        }
    }
    app.dirty = true;
    app.doc_synced = true;
}

void RemoteApp::document_changed(platform::Document& doc) { sync_library(*this, doc); }

}  // namespace remote::app
