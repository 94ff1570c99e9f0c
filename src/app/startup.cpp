#include "app/startup.h"

#include <cstdlib>
#include <cstring>

#include "app/intents.h"
#include "app/library_sync.h"
#include "library/profile_document.h"

namespace remote::app {

const std::vector<std::string>& review_scene_names() {
    static const std::vector<std::string> names = {
        "narrow",        "narrow-open",        "form",           "form-velto",      "session-ssh",
        "session-vnc",   "session-rdp",        "session-velto",  "session-connecting",
        "session-failed", "confirm-connect",   "confirm-delete", "confirm-ssh-trust",
    };
    return names;
}

const std::vector<std::string>& available_scene_names() {
    static const std::vector<std::string> names = {"narrow", "narrow-open", "form", "form-velto"};
    return names;
}

bool sample_mode_requested() {
    const char* value = std::getenv("VELTO_REMOTE_SAMPLE");
    return value != nullptr && std::strcmp(value, "1") == 0;
}

void apply_layout_scene(RemoteApp& app, std::string_view scene) {
    if (scene == "narrow") {
        app.layout_override = false;
    } else if (scene == "narrow-open") {
        app.layout_override = true;
    }
}

void apply_review_scene(RemoteApp& app, std::string_view scene) {
    if (scene == "form") {
        open_new_form(app);
    } else if (scene == "form-velto") {
        open_new_form(app);
        set_draft_kind(app, doc::ConnectionKind::Velto);
    }
}

std::unique_ptr<RemoteApp> fresh_app() { return std::make_unique<RemoteApp>(std::vector<doc::ConnectionProfile>{}, std::vector<doc::DiscoveredDevice>{}); }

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
    d.init = [](const platform::InitContext& context) { return std::unique_ptr<platform::Application>(init_app(context)); };
    d.register_actions = [](platform::ActionRegistry& registry) { library::register_remote_action(registry); };
    d.initial_window_size = [] { return platform::WindowSize{1280, 800}; };
    return d;
}

}  // namespace remote::app
