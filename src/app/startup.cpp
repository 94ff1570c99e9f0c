#include "app/startup.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "app/confirmations.h"
#include "app/import_command.h"
#include "app/intents.h"
#include "app/library_sync.h"
#include "library/profile_document.h"
#include "ui/visible_list.h"

namespace remote::app {

namespace {

using doc::ConnectionKind;

// The first profile of `kind` as the list shows them: the library's stored order differs from
// the start-up list's, and a scene must pick the same profile on every run.
const doc::ConnectionProfile* first_of_kind(const RemoteApp& app, ConnectionKind kind) {
    for (const auto* profile : ui::visible_list(app.profiles, "")) {
        if (profile->kind == kind) return profile;
    }
    return nullptr;
}

const doc::ConnectionProfile* first_listed(const RemoteApp& app) {
    const auto visible = ui::visible_list(app.profiles, "");
    return visible.empty() ? nullptr : visible.front();
}

// Shows the session screen for the first profile of `kind` with a session that only carries
// `status`.
void preview_session(RemoteApp& app, ConnectionKind kind, session::Status status) {
    const auto* profile = first_of_kind(app, kind);
    if (profile == nullptr) return;
    app.live.active_connection = profile->id;
    app.live.session = session::PreviewSession{std::move(status)};
    app.screen = SessionScreen{profile->id};
    app.chrome.dirty = true;
}

void apply_for(RemoteApp& app, platform::Document& scratch, IntentCode code, const doc::ConnectionProfile* profile) {
    if (profile != nullptr) apply_intent(app, UiIntent::for_profile(code, profile->id), scratch);
}

// One scene: its name and what it sets up. A layout scene applies in both modes, a review
// scene in sample mode only. Intents a scene applies are handled against a document of its
// own (`scratch`), so that nothing a scene does reaches the saved library.
struct Scene {
    std::string_view name;
    bool layout = false;
    void (*setup)(RemoteApp& app, platform::Document& scratch);
};

constexpr Scene kScenes[] = {
    {"narrow", true, [](RemoteApp& app, platform::Document&) { app.chrome.layout_override = false; }},
    {"narrow-open", true, [](RemoteApp& app, platform::Document&) { app.chrome.layout_override = true; }},
    {"form", false,
     [](RemoteApp& app, platform::Document& scratch) {
         apply_intent(app, UiIntent::plain(IntentCode::NewConnection), scratch);
     }},
    {"form-velto", false,
     [](RemoteApp& app, platform::Document& scratch) {
         apply_intent(app, UiIntent::plain(IntentCode::NewConnection), scratch);
         apply_intent(app, UiIntent::set_kind(ConnectionKind::Velto), scratch);
     }},
    {"session-ssh", false,
     [](RemoteApp& app, platform::Document& scratch) {
         apply_for(app, scratch, IntentCode::ConnectNow, first_of_kind(app, ConnectionKind::Ssh));
     }},
    {"session-vnc", false,
     [](RemoteApp& app, platform::Document& scratch) {
         apply_for(app, scratch, IntentCode::ConnectNow, first_of_kind(app, ConnectionKind::Vnc));
     }},
    {"session-rdp", false,
     [](RemoteApp& app, platform::Document&) {
         preview_session(app, ConnectionKind::Rdp,
                         session::Status::unavailable(
                             "RDP profiles are preserved, but this Velto build has no RDP client backend."));
     }},
    {"session-velto", false,
     [](RemoteApp& app, platform::Document&) {
         preview_session(app, ConnectionKind::Velto, session::Status::connecting());
     }},
    {"session-connecting", false,
     [](RemoteApp& app, platform::Document&) {
         preview_session(app, ConnectionKind::Ssh, session::Status::connecting());
     }},
    {"session-failed", false,
     [](RemoteApp& app, platform::Document&) {
         preview_session(app, ConnectionKind::Vnc, session::Status::failed("Connection refused"));
     }},
    {"confirm-connect", false,
     [](RemoteApp& app, platform::Document& scratch) {
         apply_for(app, scratch, IntentCode::RequestConnect, first_of_kind(app, ConnectionKind::Velto));
     }},
    {"confirm-delete", false,
     [](RemoteApp& app, platform::Document& scratch) {
         apply_for(app, scratch, IntentCode::RequestDelete, first_listed(app));
     }},
    {"confirm-ssh-trust", false,
     [](RemoteApp& app, platform::Document&) {
         const auto* profile = first_of_kind(app, ConnectionKind::Ssh);
         if (profile == nullptr) return;
         app.chrome.confirmation =
             PendingConfirmation{PendingConfirmation::Kind::TrustKey, confirmation_snapshot(*profile), profile->id,
                                 ssh::HostKeyIdentity{"ssh-ed25519", "SHA256:DemoFingerprintForVisualReviewOnly"}};
         app.chrome.dirty = true;
     }},
};

const Scene* find_scene(std::string_view name) {
    const auto it =
        std::find_if(std::begin(kScenes), std::end(kScenes), [&](const Scene& s) { return s.name == name; });
    return it == std::end(kScenes) ? nullptr : &*it;
}

void run_scene(RemoteApp& app, const Scene& scene) {
    platform::Document scratch(platform::random_actor_id());
    scene.setup(app, scratch);
}

}  // namespace

const std::vector<std::string>& review_scene_names() {
    static const std::vector<std::string> names = [] {
        std::vector<std::string> out;
        for (const auto& scene : kScenes) out.emplace_back(scene.name);
        return out;
    }();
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
    const auto* row = find_scene(scene);
    if (row != nullptr && row->layout) run_scene(app, *row);
}

void apply_review_scene(RemoteApp& app, std::string_view scene) {
    const auto* row = find_scene(scene);
    if (row != nullptr && !row->layout) run_scene(app, *row);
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
    // A review scene waits for the first sync: a stored library replaces the start-up list,
    // and the scene must point at the profiles that are listed then.
    if (sample) app->pending_scene = scene;
    return app;
}

void prepare_heap() {
    constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;
    constexpr std::size_t kPad = std::size_t{32} << 20;
    // The heap grows in large steps, and a block freed during the start (the snapshot's bytes)
    // stays in it for what is allocated next instead of going back to the system.
    mallopt(M_TOP_PAD, static_cast<int>(kPad));
    mallopt(M_TRIM_THRESHOLD, static_cast<int>(2 * kPad));
    mallopt(M_MMAP_THRESHOLD, static_cast<int>(kPad / 2));
    // Grow it once now and ask for huge pages where it grew: a start touches tens of megabytes
    // of fresh heap, and one fault per 2 MiB costs far less than one per 4 KiB page. Where the
    // kernel offers none this changes nothing.
    const auto start = reinterpret_cast<std::uintptr_t>(::sbrk(0));
    void* volatile grow = std::malloc(kPad / 4);  // volatile: the pair is not optimised away
    std::free(grow);
    const auto end = reinterpret_cast<std::uintptr_t>(::sbrk(0));
    const std::uintptr_t from = (start + kHugePage - 1) & ~(kHugePage - 1);
    const std::uintptr_t to = end & ~(kHugePage - 1);
    if (start != static_cast<std::uintptr_t>(-1) && to > from)
        ::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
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
    d.commands.push_back(import_command());
    return d;
}

}  // namespace remote::app
