/*
 * Tests startup of the remote app record: how the VELTO_REMOTE_SAMPLE variable picks between an
 * empty record and a sample library, the defaults of a fresh record, and its first damage and
 * paint. It also checks the launch descriptor's scene list, window size and per-record action
 * registry. Review scenes are driven through start_in, which calls init_app with a scene name and
 * then document_changed, in that order. The tests confirm that only exact scene names, and for
 * most scenes only sample mode, move the record into a form, session or confirmation state.
 * Environment changes go through test::ScopedEnv.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "app/startup.h"
#include "platform/actions/action_host.h"
#include "platform/document/support.h"
#include "platform/recording_canvas.h"
#include "support/support.h"

namespace remote::app {
namespace {

// Fixture that gives each test an env object for setting and unsetting variables before a record
// is built.
class SampleEnv : public ::testing::Test {
protected:
    test::ScopedEnv env;
};

// The sample library is chosen only by the exact string "1". Surrounding spaces, a doubled digit,
// an empty value, another word, a single non-text byte or an unset variable all give an empty
// record. Sample mode gives 8 profiles and 4 devices.
TEST_F(SampleEnv, OnlyExactlyOneSelectsTheSampleLibrary) {
    const struct {
        const char* value;  // null: unset
        bool sample;
    } rows[] = {{"1", true}, {"1 ", false}, {" 1", false},   {"yes", false},
                {"", false}, {"11", false}, {"\xFF", false}, {nullptr, false}};
    for (const auto& row : rows) {
        if (row.value != nullptr) {
            env.set("VELTO_REMOTE_SAMPLE", row.value);
        } else {
            env.unset("VELTO_REMOTE_SAMPLE");
        }
        // Each row builds a fresh record with a default InitContext and no scene, so the variable
        // is the only input that changes.
        const auto app = init_app(platform::InitContext{});
        // The streamed value labels a failure with its row, and an unset row prints "(unset)".
        EXPECT_EQ(app->profiles.size(), row.sample ? 8U : 0U) << (row.value ? row.value : "(unset)");
        EXPECT_EQ(app->devices.size(), row.sample ? 4U : 0U);
    }
}

// A fresh record shows the list with nothing selected and no library loaded. It starts dirty so
// the first frame paints. Its draft equals a default draft, whose port is "22". The epoch is 0,
// scale-to-fit is on, and the flap sits at position 1.0 with no explicit reveal, so the default
// decides.
TEST_F(SampleEnv, FreshEmptyRecord) {
    const auto app = fresh_app();
    EXPECT_TRUE(std::holds_alternative<ListScreen>(app->screen));
    EXPECT_FALSE(app->list.selected.has_value());
    EXPECT_FALSE(app->library_loaded);
    EXPECT_TRUE(app->chrome.dirty);
    EXPECT_EQ(app->form.draft, doc::ProfileDraft{});
    EXPECT_EQ(app->form.draft.port, "22");
    EXPECT_EQ(app->live.epoch, 0U);
    EXPECT_TRUE(app->live.scale_fit);
    EXPECT_EQ(app->chrome.flap.position, 1.0);
    EXPECT_TRUE(app->chrome.flap.revealed_by_default);
    EXPECT_FALSE(app->chrome.flap.revealed.has_value());
    EXPECT_EQ(app->chrome.tooltip.delay(), std::chrono::milliseconds(500));
    // Placeholders in field order. The loop reads placeholders[i] for each i below kFieldCount, so
    // this array must hold kFieldCount entries, and each input's index must equal its slot.
    const char* placeholders[] = {
        "Search machines\u2026  ( / )", "My machine", "hostname or IP", "Port", "username", "group (optional)"};
    for (std::size_t i = 0; i < kFieldCount; ++i) {
        EXPECT_EQ(app->inputs[i].placeholder(), placeholders[i]);
        EXPECT_EQ(app->inputs[i].index(), i);
    }
}

// While dirty, damage reports the whole laid-out rectangle as one rect. After clear_dirty it
// reports nothing, so a clean record causes no repaint.
TEST_F(SampleEnv, DamageOnlyWhenDirty) {
    auto app = fresh_app();
    app->layout({0, 0, 1280, 800}, {0, 0});
    std::vector<platform::Rect> damage;
    app->damage(damage);
    ASSERT_EQ(damage.size(), 1U);
    EXPECT_EQ(damage[0], (platform::Rect{0, 0, 1280, 800}));
    app->clear_dirty();
    damage.clear();
    app->damage(damage);
    EXPECT_TRUE(damage.empty());
}

// In sample mode the list starts with a selection, and that selection is the id of profiles[0].
TEST_F(SampleEnv, SampleSelectionStartsAtTheFirstVisibleProfile) {
    env.set("VELTO_REMOTE_SAMPLE", "1");
    const auto app = init_app(platform::InitContext{});
    ASSERT_TRUE(app->list.selected.has_value());
    EXPECT_EQ(*app->list.selected, app->profiles[0].id);  // Build Box
}

// "narrow" sets the override to false and "narrow-open" sets it to true. A change of case, a
// trailing space, another scene or no scene leaves it unset. Unlike the form scenes, this works
// with the variable at "0" as well as "1".
TEST_F(SampleEnv, LayoutScenesSetThePendingOverrideInEitherMode) {
    for (const char* sample : {"0", "1"}) {
        env.set("VELTO_REMOTE_SAMPLE", sample);
        EXPECT_EQ(init_app({"narrow"})->chrome.layout_override, std::optional<bool>(false));
        EXPECT_EQ(init_app({"narrow-open"})->chrome.layout_override, std::optional<bool>(true));
        EXPECT_FALSE(init_app({"Narrow"})->chrome.layout_override.has_value());
        EXPECT_FALSE(init_app({"narrow "})->chrome.layout_override.has_value());
        EXPECT_FALSE(init_app({"form"})->chrome.layout_override.has_value());
        EXPECT_FALSE(init_app({std::nullopt})->chrome.layout_override.has_value());
    }
}

// The review scenes must appear in exactly this order. Every available scene must be one of them,
// the window opens at 1280 by 800, and fresh_instance yields a RemoteApp whose library is not
// loaded.
TEST(LaunchDescriptor, ThirteenReviewScenesInOrderAndTheWindowSize) {
    const auto d = launch_descriptor();
    const std::vector<std::string> expected = {"narrow",           "narrow-open",     "form",
                                               "form-velto",       "session-ssh",     "session-vnc",
                                               "session-rdp",      "session-velto",   "session-connecting",
                                               "session-failed",   "confirm-connect", "confirm-delete",
                                               "confirm-ssh-trust"};
    EXPECT_EQ(d.review_scenes, expected);
    // Every scene offered as available is a review scene.
    for (const auto& scene : d.available_scenes)
        EXPECT_NE(std::find(expected.begin(), expected.end(), scene), expected.end()) << scene;
    EXPECT_EQ(d.initial_window_size().width, 1280);
    EXPECT_EQ(d.initial_window_size().height, 800);
    const auto fresh = d.fresh_instance();
    const auto* record = dynamic_cast<const RemoteApp*>(fresh.get());
    ASSERT_NE(record, nullptr);
    EXPECT_FALSE(record->library_loaded);
}

// init and fresh_instance each build their own record. Registering through the first record's host
// adds only "remote.action" there and leaves the second record's registry empty.
TEST(LaunchDescriptor, RegistrationFillsTheRegistryOfTheRecordsOwnActionHost) {
    const auto d = launch_descriptor();
    const auto first = d.init(platform::InitContext{});
    const auto second = d.fresh_instance();
    platform::ActionHost* host = first->actions();
    ASSERT_NE(host, nullptr);
    EXPECT_FALSE(host->registry.contains("remote.action"));
    d.register_actions(host->registry);
    EXPECT_EQ(host->registry.type_ids(), std::vector<std::string>{"remote.action"});
    // Each record has its own registry: nothing is shared through the process.
    EXPECT_FALSE(second->actions()->registry.contains("remote.action"));
}

// The first draw call fills the laid-out content rectangle with the dark palette's background.
// Layout must run first so the rectangle is known.
TEST(Paint, FirstFrameFillsTheContentWithTheBackground) {
    auto app = fresh_app();
    app->layout({0, 0, 1280, 800}, {0, 0});
    platform::RecordingCanvas canvas;
    app->paint(canvas);
    ASSERT_FALSE(canvas.calls().empty());
    EXPECT_EQ(canvas.calls()[0].kind, platform::DrawCall::Kind::FillRect);
    EXPECT_EQ(canvas.calls()[0].rect, (platform::Rect{0, 0, 1280, 800}));
    EXPECT_EQ(canvas.calls()[0].color, platform::Colors::dark().background);
}

// Starts the program in `scene` as the launcher does: init, then the first sync with `doc`.
std::unique_ptr<RemoteApp> start_in(std::optional<std::string> scene, platform::Document& doc) {
    // The scene travels in the InitContext. The document sync after init is where the scene takes
    // effect, since pending_scene is empty afterwards.
    auto app = init_app({std::move(scene)});
    app->document_changed(doc);
    return app;
}

// Convenience overload that gives each call its own document built from fixed_actor(3), so no
// stored library carries over between calls.
std::unique_ptr<RemoteApp> start_in(std::optional<std::string> scene) {
    platform::Document doc{platform::testing::fixed_actor(3)};
    return start_in(std::move(scene), doc);
}

// In sample mode, "form" opens the form on the Name field with an SSH draft. "form-velto" switches
// the draft to the Velto kind with device-identity auth and keeps the 4 sample devices. With the
// variable at "0", "form" stays on the list, yet "form-velto" is still offered as an available
// scene.
TEST(ReviewScenes, FormScenesOpenTheFormOnlyInSampleMode) {
    test::ScopedEnv env;
    env.set("VELTO_REMOTE_SAMPLE", "1");
    const auto form = start_in("form");
    EXPECT_EQ(form->screen, Screen{FormScreen{}});
    EXPECT_EQ(form->chrome.focused_field, FormField::Name);
    EXPECT_EQ(form->form.draft.kind, doc::ConnectionKind::Ssh);
    const auto velto = start_in("form-velto");
    EXPECT_EQ(velto->form.draft.kind, doc::ConnectionKind::Velto);
    EXPECT_EQ(velto->form.draft.auth, doc::AuthMethod::DeviceIdentity);
    EXPECT_EQ(velto->devices.size(), 4U);
    env.set("VELTO_REMOTE_SAMPLE", "0");
    EXPECT_EQ(start_in("form")->screen, Screen{ListScreen{}});
    const auto d = launch_descriptor();
    EXPECT_NE(std::find(d.available_scenes.begin(), d.available_scenes.end(), "form-velto"), d.available_scenes.end());
}

TEST(ReviewScenes, EachSceneShowsItsState) {
    test::ScopedEnv env;
    env.set("VELTO_REMOTE_SAMPLE", "1");
    env.unset("REMOTE_LIVE_SESSIONS");
    using State = session::Status::State;
    using Kind = PendingConfirmation::Kind;
    const struct {
        const char* scene;
        const char* profile;  // whose session or confirmation it shows: the first of its kind listed
        std::optional<State> state;
        std::string message;
        std::optional<Kind> confirmation;
        const char* heading = nullptr;  // the session card's heading
    } cases[] = {
        {"session-ssh", "Build Box", State::Unavailable,
         "SSH is installed, but this build has not been granted live network access.", std::nullopt,
         "Connection not available"},
        {"session-vnc", "Backup Vault", State::Unavailable,
         "VNC is installed, but this build has not been granted live network access.", std::nullopt},
        {"session-rdp", "Win Workstation", State::Unavailable,
         "RDP profiles are preserved, but this Velto build has no RDP client backend.", std::nullopt},
        {"session-velto", "Studio Node", State::Connecting, "", std::nullopt, "Waiting for consent\u2026"},
        {"session-connecting", "Build Box", State::Connecting, "", std::nullopt, "Connecting\u2026"},
        {"session-failed", "Backup Vault", State::Failed, "Connection refused", std::nullopt, "Connection failed"},
        {"confirm-connect", "Studio Node", std::nullopt, "", Kind::Connect},
        {"confirm-delete", "Build Box", std::nullopt, "", Kind::Delete},
        {"confirm-ssh-trust", "Build Box", std::nullopt, "", Kind::TrustKey},
    };
    // Twice against the same document: the second run finds the library the first one stored,
    // with ids of its own, and the scene still shows its state.
    for (const auto& c : cases) {
        // One document per case, shared by both runs, so the second run syncs against the library
        // that the first run stored.
        platform::Document doc{platform::testing::fixed_actor(5)};
        for (const int run : {1, 2}) {
            SCOPED_TRACE(std::string(c.scene) + " run " + std::to_string(run));
            const auto app = start_in(c.scene, doc);
            // The scene is consumed by the sync and is not left pending.
            EXPECT_EQ(app->pending_scene, "");
            const auto it = std::find_if(app->profiles.begin(), app->profiles.end(),
                                         [&](const auto& p) { return p.name == c.profile; });
            ASSERT_NE(it, app->profiles.end());
            if (c.state) {
                EXPECT_EQ(app->screen, Screen{SessionScreen{it->id}});
                ASSERT_TRUE(app->live.session);
                const auto status = app->live.session->status();
                EXPECT_EQ(status.state, *c.state);
                EXPECT_EQ(status.message, c.message);
                // Only "session-ssh" and "session-vnc" move the epoch to 1. The other session
                // scenes reach their state with the epoch still at 0.
                EXPECT_EQ(app->live.epoch, std::string_view(c.scene).starts_with("session-ssh") ||
                                                   std::string_view(c.scene) == "session-vnc"
                                               ? 1U
                                               : 0U)
                    << "only a real start moves the epoch";
                // The heading is checked by laying out and painting, then searching the recorded
                // text. Rows without a heading skip this step.
                if (c.heading != nullptr) {
                    app->layout({0, 0, 1280, 800}, {0, 0});
                    platform::RecordingCanvas canvas;
                    app->paint(canvas);
                    EXPECT_NE(canvas.find_text(c.heading), nullptr);
                }
            } else {
                // Confirmation scenes open no session. They set a confirmation of the listed kind
                // whose id is the named profile's id in this run.
                ASSERT_TRUE(app->chrome.confirmation);
                EXPECT_EQ(app->chrome.confirmation->kind, *c.confirmation);
                EXPECT_EQ(app->chrome.confirmation->id, it->id);
            }
        }
    }
    // The trust scene also carries a fixed observed host key with algorithm "ssh-ed25519",
    // compared field by field.
    const auto trust = start_in("confirm-ssh-trust");
    EXPECT_EQ(trust->chrome.confirmation->observed,
              (ssh::HostKeyIdentity{"ssh-ed25519", "SHA256:DemoFingerprintForVisualReviewOnly"}));
    // Exact names only, and never outside sample mode.
    EXPECT_FALSE(start_in("Session-failed")->live.session);
    EXPECT_FALSE(start_in(" session-failed")->live.session);
    // Turning sample mode off makes even the exact scene name start no session.
    env.set("VELTO_REMOTE_SAMPLE", "0");
    EXPECT_FALSE(start_in("session-failed")->live.session);
}

}  // namespace
}  // namespace remote::app
