#include "app/startup.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "app/confirmations.h"
#include "app/intents.h"
#include "app/library_sync.h"
#include "library/profile_document.h"

namespace remote::app {

const std::vector<std::string>& review_scene_names() {
    static const std::vector<std::string> names = {
        "narrow",
        "narrow-open",
        "form",
        "form-velto",
        "session-ssh",
        "session-vnc",
        "session-rdp",
        "session-velto",
        "session-connecting",
        "session-failed",
        "confirm-connect",
        "confirm-delete",
        "confirm-ssh-trust",
    };
    return names;
}

const std::vector<std::string>& available_scene_names() {
    return review_scene_names();
}

bool sample_mode_requested() {
    const char* value = std::getenv("VELTO_REMOTE_SAMPLE");
    return value != nullptr && std::strcmp(value, "1") == 0;
}

void apply_layout_scene(RemoteApp& app, std::string_view scene) {
    if (scene == "narrow") {
        app.chrome.layout_override = false;
    } else if (scene == "narrow-open") {
        app.chrome.layout_override = true;
    }
}

namespace {

const doc::ConnectionProfile* first_of_kind(const RemoteApp& app, doc::ConnectionKind kind) {
    const auto it =
        std::find_if(app.profiles.begin(), app.profiles.end(), [&](const auto& p) { return p.kind == kind; });
    return it == app.profiles.end() ? nullptr : &*it;
}

// Shows the session screen for `profile` with a session that only carries `status`.
void preview_session(RemoteApp& app, const doc::ConnectionProfile* profile, session::Status status) {
    if (profile == nullptr) return;
    app.live.active_connection = profile->id;
    app.live.session = session::PreviewSession{std::move(status)};
    app.screen = SessionScreen{profile->id};
    app.chrome.dirty = true;
}

}  // namespace

void apply_review_scene(RemoteApp& app, std::string_view scene) {
    using doc::ConnectionKind;
    // Intents a scene applies are handled against a document of their own, so that nothing a
    // scene does reaches the saved library.
    platform::Document scratch(platform::random_actor_id());
    const auto apply_for = [&](state::IntentCode code, const doc::ConnectionProfile* profile) {
        if (profile != nullptr) apply_intent(app, UiIntent::for_profile(code, profile->id), scratch);
    };
    if (scene == "form") {
        apply_intent(app, UiIntent::plain(IntentCode::NewConnection), scratch);
    } else if (scene == "form-velto") {
        apply_intent(app, UiIntent::plain(IntentCode::NewConnection), scratch);
        apply_intent(app, UiIntent{IntentCode::SetKind, ConnectionKind::Velto}, scratch);
    } else if (scene == "session-ssh") {
        apply_for(IntentCode::ConnectNow, first_of_kind(app, ConnectionKind::Ssh));
    } else if (scene == "session-vnc") {
        apply_for(IntentCode::ConnectNow, first_of_kind(app, ConnectionKind::Vnc));
    } else if (scene == "session-rdp") {
        preview_session(app, first_of_kind(app, ConnectionKind::Rdp),
                        session::Status::unavailable(
                            "RDP profiles are preserved, but this Velto build has no RDP client backend."));
    } else if (scene == "session-velto") {
        preview_session(app, first_of_kind(app, ConnectionKind::Velto), session::Status::connecting());
    } else if (scene == "session-connecting") {
        preview_session(app, first_of_kind(app, ConnectionKind::Ssh), session::Status::connecting());
    } else if (scene == "session-failed") {
        preview_session(app, first_of_kind(app, ConnectionKind::Vnc), session::Status::failed("Connection refused"));
    } else if (scene == "confirm-connect") {
        apply_for(IntentCode::RequestConnect, first_of_kind(app, ConnectionKind::Velto));
    } else if (scene == "confirm-delete") {
        if (!app.profiles.empty()) apply_for(IntentCode::RequestDelete, &app.profiles.front());
    } else if (scene == "confirm-ssh-trust") {
        const auto* profile = first_of_kind(app, ConnectionKind::Ssh);
        if (profile == nullptr) return;
        app.chrome.confirmation =
            PendingConfirmation{PendingConfirmation::Kind::TrustKey, confirmation_snapshot(*profile), profile->id,
                                ssh::HostKeyIdentity{"ssh-ed25519", "SHA256:DemoFingerprintForVisualReviewOnly"}};
        app.chrome.dirty = true;
    }
}

std::unique_ptr<RemoteApp> fresh_app() {
    return std::make_unique<RemoteApp>(std::vector<doc::ConnectionProfile>{}, std::vector<doc::DiscoveredDevice>{});
}

std::unique_ptr<RemoteApp> sample_app() {
    return std::make_unique<RemoteApp>(doc::sample_profiles(), doc::sample_devices());
}

std::unique_ptr<RemoteApp> init_app(const platform::InitContext& context) {
    const std::string scene = context.scene.value_or("");
    const bool sample = sample_mode_requested();
    auto app = sample ? sample_app() : fresh_app();
    apply_layout_scene(*app, scene);
    if (sample) apply_review_scene(*app, scene);
    return app;
}

platform::LaunchDescriptor launch_descriptor() {
    platform::LaunchDescriptor d;
    d.application_id = std::string(kApplicationId);
    d.display_name = "Remote";
    d.version = "0.1.0";
    d.review_scenes = review_scene_names();
    d.available_scenes = available_scene_names();
    d.fresh_instance = [] { return std::unique_ptr<platform::Application>(fresh_app()); };
    d.init = [](const platform::InitContext& context) {
        return std::unique_ptr<platform::Application>(init_app(context));
    };
    d.register_actions = [](platform::ActionRegistry& registry) { library::register_remote_action(registry); };
    d.field_limits = [] { return library::field_limits(); };
    d.initial_window_size = [] { return platform::WindowSize{1280, 800}; };
    return d;
}

}  // namespace remote::app
