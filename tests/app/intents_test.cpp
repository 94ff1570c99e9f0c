/*
 * Unit tests for apply_intent, run against a sample-backed RemoteApp and a single in-memory
 * platform::Document. The fixture builds the app, registers the remote action, syncs it with the
 * document, and lays it out wide. Each test then feeds intents through the apply helpers and
 * checks the app's screen, form draft, inputs, focus, notices, confirmations and live session. Two
 * further checks show whether anything was written: load_profiles reads the document back, and
 * doc.heads() is compared before and after to prove that no commit happened. The confirmation
 * tests follow the request, recheck, confirm and cancel path, including profiles that change or
 * vanish while a confirmation is open.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "app/confirmations.h"
#include "app/intents.h"
#include "app/library_sync.h"
#include "app/startup.h"
#include "library/profile_document.h"
#include "platform/document/support.h"
#include "support/support.h"

namespace remote::app {
namespace {

using doc::AuthMethod;
using doc::ConnectionKind;

// The sample library, synced into a document, with a screen laid out at the window's size.
class Intents : public ::testing::Test {
protected:
    void SetUp() override {
        // Every test starts without live session access. SshConnectAsksOnlyWithLiveSessionAccess
        // sets this back to 1 to show that SSH connects then ask first instead of opening the
        // session screen.
        env.unset("REMOTE_LIVE_SESSIONS");
        app = sample_app();
        // Document writes go through this registered action; AFailedDispatchKeepsTheInMemoryChange
        // swaps in an empty registry to show the document stays untouched without it.
        library::register_remote_action(app->action_host.registry);
        app->document_changed(doc);
        app->document_changed(doc);  // adopt the document's order
        // 1280 is wide enough for the navigation to be open by default; tests that need the narrow
        // behaviour re-lay out at 600.
        app->layout({0, 0, 1280, 800}, {0, 0});
    }

    // Every overload ends here, so all intents act on the fixture's one document and their writes
    // are visible to stored() and doc.heads().
    void apply(const UiIntent& intent) { apply_intent(*app, intent, doc); }
    void apply(IntentCode code) { apply(UiIntent::plain(code)); }
    void apply(IntentCode code, const doc::Uuid& id) { apply(UiIntent::for_profile(code, id)); }

    // Callers pass only names from the sample library; the find_if result is dereferenced
    // unchecked, and the reference points into app->profiles.
    const doc::ConnectionProfile& named(std::string_view name) const {
        return *std::find_if(app->profiles.begin(), app->profiles.end(), [&](const auto& p) { return p.name == name; });
    }
    // Reads the committed document rather than app->profiles, so it separates what was saved from
    // what only changed in memory; nullopt means the id is not in the document.
    std::optional<doc::ConnectionProfile> stored(const doc::Uuid& id) const {
        for (const auto& p : library::load_profiles(doc)) {
            if (p.id == id) return p;
        }
        return std::nullopt;
    }
    // The inputs are indexed by the FormField value, so this relies on the inputs vector following
    // the enum order.
    const std::string& input_text(FormField f) const { return app->inputs[static_cast<std::size_t>(f)].text(); }

    test::ScopedEnv env;
    // The one document every test writes to; it outlives the app when
    // ConfirmRechecksTheProfileFirst calls SetUp again.
    platform::Document doc{platform::testing::fixed_actor(7)};
    std::unique_ptr<RemoteApp> app;
};

TEST_F(Intents, NewConnectionOpensAFreshFormWithNameFocused) {
    app->form.draft.name = "left over";
    // Every flag is set first so that the reset done by NewConnection is observable.
    app->form.submitted = app->form.name_touched = app->form.host_touched = app->form.port_touched = true;
    // Narrow layout, where the flap is a separate revealed state that NewConnection must close.
    app->layout({0, 0, 600, 800}, {0, 0});
    app->chrome.flap.revealed = true;
    apply(IntentCode::NewConnection);
    EXPECT_EQ(app->form.draft, doc::ProfileDraft{});
    EXPECT_EQ(app->screen, Screen{FormScreen{}});
    EXPECT_EQ(app->chrome.focused_field, FormField::Name);
    EXPECT_FALSE(app->form.submitted || app->form.name_touched || app->form.host_touched || app->form.port_touched);
    EXPECT_EQ(input_text(FormField::Name), "");
    // A fresh form's Port input shows 22 even though the draft equals a default ProfileDraft.
    EXPECT_EQ(input_text(FormField::Port), "22");
    EXPECT_EQ(app->chrome.flap.revealed, std::optional<bool>(false));  // the narrow navigation closes
}

TEST_F(Intents, EditConnectionLoadsTheProfileAndIgnoresUnknownIds) {
    const auto& nas = named("Office NAS");
    apply(IntentCode::EditConnection, nas.id);
    EXPECT_EQ(app->screen, Screen{FormScreen{nas.id}});
    // The draft is exactly the converted profile, and the inputs below mirror it.
    EXPECT_EQ(app->form.draft, doc::profile_to_draft(nas));
    EXPECT_EQ(input_text(FormField::Host), "10.0.0.20");
    EXPECT_EQ(input_text(FormField::Port), "5900");
    EXPECT_EQ(app->chrome.focused_field, FormField::Name);

    const auto before = app->form.draft;
    apply(IntentCode::ShowList);
    // Cleared so the last check proves that an unknown id still requests a repaint while changing
    // neither screen nor draft.
    app->clear_dirty();
    apply(IntentCode::EditConnection, doc::Uuid::new_v4());
    EXPECT_EQ(app->screen, Screen{ListScreen{}});
    EXPECT_EQ(app->form.draft, before);
    EXPECT_TRUE(app->chrome.dirty);
}

TEST_F(Intents, SetKindFixesPortAndAuthForTheKind) {
    const struct {
        ConnectionKind from;
        const char* port;
        AuthMethod auth;
        ConnectionKind kind;
        const char* want_port;
        AuthMethod want_auth;
    } rows[] = {
        // On a new profile an untouched port (the old kind's default, none, or "0") moves to the
        // new kind's default. (A saved profile keeps its port: see the legacy RDP form test.)
        {ConnectionKind::Ssh, "22", AuthMethod::Password, ConnectionKind::Vnc, "5900", AuthMethod::Password},
        {ConnectionKind::Vnc, "5900", AuthMethod::Password, ConnectionKind::Ssh, "22", AuthMethod::Password},
        {ConnectionKind::Ssh, " 22 ", AuthMethod::Password, ConnectionKind::Rdp, "3389", AuthMethod::Password},
        {ConnectionKind::Ssh, "", AuthMethod::Password, ConnectionKind::Vnc, "5900", AuthMethod::Password},
        {ConnectionKind::Ssh, " 0 ", AuthMethod::Password, ConnectionKind::Rdp, "3389", AuthMethod::Password},
        {ConnectionKind::Velto, "", AuthMethod::DeviceIdentity, ConnectionKind::Ssh, "22", AuthMethod::Password},
        // A port the user chose stays, even another kind's default.
        {ConnectionKind::Vnc, "22", AuthMethod::Password, ConnectionKind::Ssh, "22", AuthMethod::Password},
        {ConnectionKind::Ssh, "5900", AuthMethod::Password, ConnectionKind::Rdp, "5900", AuthMethod::Password},
        {ConnectionKind::Ssh, "2222", AuthMethod::PublicKey, ConnectionKind::Vnc, "2222", AuthMethod::Password},
        {ConnectionKind::Ssh, "2222", AuthMethod::PublicKey, ConnectionKind::Ssh, "2222", AuthMethod::PublicKey},
        {ConnectionKind::Ssh, "2222", AuthMethod::Password, ConnectionKind::Velto, "", AuthMethod::DeviceIdentity},
    };
    // The port-moving rule applies only to a new profile, so the table runs on a form opened by
    // NewConnection.
    apply(IntentCode::NewConnection);
    for (const auto& row : rows) {
        // Each row writes the draft directly, bypassing the inputs; the Port check below proves
        // set_kind also refreshes the input text.
        app->form.draft = doc::ProfileDraft{.port = row.port, .auth = row.auth, .kind = row.from};
        apply(UiIntent::set_kind(row.kind));
        EXPECT_EQ(app->form.draft.kind, row.kind);
        // Worked row: " 22 " on SSH trims to 22, the old kind's default, so it counts as untouched
        // and becomes 3389 for RDP. By contrast "2222" stays through every change except to Velto,
        // which clears it.
        EXPECT_EQ(app->form.draft.port, row.want_port) << row.port << " -> " << doc::kind_stored_label(row.kind);
        EXPECT_EQ(app->form.draft.auth, row.want_auth) << row.port << " -> " << doc::kind_stored_label(row.kind);
        EXPECT_EQ(input_text(FormField::Port), row.want_port);
        // inputs[2] is the host input; its placeholder follows the kind, switching to the endpoint
        // prompt only for Velto.
        EXPECT_EQ(app->inputs[2].placeholder(),
                  row.kind == ConnectionKind::Velto ? "certified Velto endpoint id" : "hostname or IP");
    }
    // SetAuth takes any method without asking the kind.
    apply(UiIntent::set_auth(AuthMethod::PublicKey));
    EXPECT_EQ(app->form.draft.auth, AuthMethod::PublicKey);
}

TEST_F(Intents, SaveWithProblemsFocusesTheFirstEmptyFieldAndSavesNothing) {
    const struct {
        doc::ProfileDraft draft;
        std::optional<FormField> focus;  // nullopt: focus stays where it was (User)
    } rows[] = {
        {{.name = " ", .host = "h", .port = "22"}, FormField::Name},
        {{.name = "n", .host = "", .port = ""}, FormField::Host},
        {{.name = "n", .host = "h", .port = " "}, FormField::Port},
        {{.name = "n",
          .host = "not-an-endpoint",
          .port = "",
          .auth = AuthMethod::DeviceIdentity,
          .kind = ConnectionKind::Velto},
         FormField::Host},
        {{.name = "n", .host = "h", .port = "70000"}, std::nullopt},
        {{.name = "n", .host = "h", .port = "5900", .auth = AuthMethod::PublicKey, .kind = ConnectionKind::Vnc},
         std::nullopt},
    };
    for (const auto& row : rows) {
        // A fresh form per row, so the submitted flag and draft from the previous row cannot leak
        // in.
        apply(IntentCode::NewConnection);
        app->form.draft = row.draft;
        // Focus starts on User, so rows whose fault is not an empty field can show that focus does
        // not move.
        apply(UiIntent::focus(FormField::User));
        const auto count = app->profiles.size();
        // An unchanged heads() set afterwards proves no commit reached the document.
        const auto heads = doc.heads();
        apply(IntentCode::SaveForm);
        EXPECT_TRUE(app->form.submitted);
        // Empty or blank Name, Host or Port move focus to that field, and a non-endpoint Velto
        // host counts as a Host problem. Port 70000 and public key on VNC still block the save but
        // leave focus on User.
        EXPECT_EQ(app->chrome.focused_field, row.focus.value_or(FormField::User))
            << row.draft.name << "/" << row.draft.port;
        EXPECT_EQ(app->screen, Screen{FormScreen{}});
        EXPECT_EQ(app->profiles.size(), count);
        EXPECT_EQ(doc.heads(), heads);
    }
}

TEST_F(Intents, SavingANewDraftAppendsSelectsAndWritesTheDocument) {
    apply(IntentCode::NewConnection);
    // Padded name and host are trimmed on save, as the checks below show.
    app->form.draft = {.name = "  Lab Pi ", .host = "pi.lab ", .port = "2222", .user = "pi", .group = "lab"};
    apply(IntentCode::SaveForm);
    // The sample library holds 8 profiles, so an append makes 9.
    ASSERT_EQ(app->profiles.size(), 9U);
    const auto& saved = app->profiles.back();
    EXPECT_EQ(saved.name, "Lab Pi");
    EXPECT_EQ(saved.host, "pi.lab");
    EXPECT_EQ(saved.port, 2222);
    EXPECT_EQ(app->list.selected, std::optional<doc::Uuid>(saved.id));
    EXPECT_EQ(app->screen, Screen{ListScreen{}});
    EXPECT_FALSE(app->chrome.focused_field.has_value());
    EXPECT_EQ(stored(saved.id), std::optional<doc::ConnectionProfile>(saved));
    ASSERT_TRUE(app->action_host.last_action.has_value());
    // The payload names UpsertConnection, showing the write went out as a dispatched remote
    // action.
    EXPECT_NE(app->action_host.last_action->payload.find("UpsertConnection"), std::string::npos);
}

TEST_F(Intents, SavingAnEditedProfileKeepsFavouritePresenceAndLastUsedInPlace) {
    // Copied by value, and its position is taken before the save, so the check can look at the
    // same index afterwards.
    const auto build = named("Build Box");
    const auto index = std::find(app->profiles.begin(), app->profiles.end(), build) - app->profiles.begin();
    apply(IntentCode::EditConnection, build.id);
    app->form.draft.name = "Build Box 2";
    apply(IntentCode::SaveForm);
    ASSERT_EQ(app->profiles.size(), 8U);
    const auto& saved = app->profiles[static_cast<std::size_t>(index)];
    EXPECT_EQ(saved.id, build.id);
    EXPECT_EQ(saved.name, "Build Box 2");
    // Favourite, presence and last-used are not form fields; the edit must carry them over from
    // the existing profile.
    EXPECT_TRUE(saved.favorite);
    EXPECT_EQ(saved.presence, doc::Presence::Online);
    EXPECT_EQ(saved.last_used, "12m ago");
    EXPECT_EQ(stored(build.id)->name, "Build Box 2");
    EXPECT_TRUE(stored(build.id)->favorite);
}

TEST_F(Intents, ToggleFavoriteChangesMemoryThenTheDocumentAndIgnoresDeletedIds) {
    const auto nas = named("Office NAS").id;
    apply(IntentCode::ToggleFavorite, nas);
    EXPECT_TRUE(named("Office NAS").favorite);
    EXPECT_TRUE(stored(nas)->favorite);
    apply(IntentCode::ToggleFavorite, nas);
    EXPECT_FALSE(stored(nas)->favorite);

    const auto heads = doc.heads();
    const auto profiles = app->profiles;
    // A random id matches no profile: no commit, and the in-memory list is unchanged.
    apply(IntentCode::ToggleFavorite, doc::Uuid::new_v4());
    EXPECT_EQ(doc.heads(), heads);
    EXPECT_EQ(app->profiles, profiles);
}

TEST_F(Intents, AFailedDispatchKeepsTheInMemoryChange) {
    // With an empty registry the remote action cannot be dispatched, so only the in-memory toggle
    // happens.
    app->action_host.registry = platform::ActionRegistry{};  // "remote.action" unknown: dispatch fails
    const auto nas = named("Office NAS").id;
    const auto heads = doc.heads();
    // The failure is reported only on stderr, so it is captured to check for the log line.
    testing::internal::CaptureStderr();
    apply(IntentCode::ToggleFavorite, nas);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(named("Office NAS").favorite);
    EXPECT_FALSE(stored(nas)->favorite);
    EXPECT_EQ(doc.heads(), heads);
    EXPECT_NE(log.find("action dispatch failed"), std::string::npos) << log;
}

TEST_F(Intents, UseDeviceAdoptsTheDeviceAndIgnoresAnIndexPastTheEnd) {
    apply(IntentCode::NewConnection);
    // Host is focused before the device is used, so moving focus away marks host_touched.
    apply(UiIntent::focus(FormField::Host));
    apply(UiIntent::use_device(1));
    EXPECT_EQ(app->form.draft.name, app->devices[1].name);
    EXPECT_EQ(app->form.draft.host, app->devices[1].endpoint);
    EXPECT_EQ(app->form.draft.kind, ConnectionKind::Velto);
    EXPECT_EQ(app->form.draft.auth, AuthMethod::DeviceIdentity);
    // Device rows use Velto with device identity and clear the port, just as set_kind to Velto
    // does.
    EXPECT_EQ(app->form.draft.port, "");
    EXPECT_EQ(input_text(FormField::Host), app->devices[1].endpoint);
    EXPECT_EQ(app->chrome.focused_field, FormField::Name);
    EXPECT_TRUE(app->form.host_touched);

    const auto draft = app->form.draft;
    app->clear_dirty();
    // size() is one past the last device: ignored, yet still marks the window dirty.
    apply(UiIntent::use_device(app->devices.size()));
    EXPECT_EQ(app->form.draft, draft);
    EXPECT_TRUE(app->chrome.dirty);
}

TEST_F(Intents, FocusMarksOnlyFormFieldsTouched) {
    apply(IntentCode::NewConnection);
    // Focusing each field marks the one being left, so ending on Name has touched Name, Host and
    // Port.
    for (auto f : {FormField::Host, FormField::Port, FormField::User, FormField::Group, FormField::Name}) {
        apply(UiIntent::focus(f));
    }
    EXPECT_TRUE(app->form.name_touched && app->form.host_touched && app->form.port_touched);
    // On the list nothing is touched by leaving a field.
    apply(IntentCode::NewConnection);
    // Set directly, with no intent, so focus changes happen on a list screen while form state is
    // left as it was.
    app->screen = ListScreen{};
    apply(UiIntent::focus(FormField::Search));
    EXPECT_FALSE(app->form.name_touched);
    // A new form opened from a form with Name focused starts untouched.
    apply(IntentCode::NewConnection);
    // The second NewConnection comes from a form with Name focused; leaving that field must not
    // mark the new form's Name.
    apply(IntentCode::NewConnection);
    EXPECT_FALSE(app->form.name_touched);
    apply(IntentCode::EditConnection, named("Build Box").id);
    EXPECT_FALSE(app->form.name_touched);
    // The form's Cancel leaves the form first: the field it had is not marked.
    apply(IntentCode::NewConnection);
    apply(IntentCode::CancelForm);
    EXPECT_EQ(app->screen, Screen{ListScreen{}});
    EXPECT_FALSE(app->chrome.focused_field.has_value());
    EXPECT_FALSE(app->form.name_touched);
}

TEST_F(Intents, SmallStateIntents) {
    const auto unknown = doc::Uuid::new_v4();
    // Select stores any id without checking that a profile exists.
    apply(IntentCode::Select, unknown);
    EXPECT_EQ(app->list.selected, std::optional<doc::Uuid>(unknown));
    apply(IntentCode::ToggleScale);
    EXPECT_FALSE(app->live.scale_fit);
    apply(IntentCode::ToggleFullscreen);
    EXPECT_TRUE(app->live.fullscreen);
    // Wide: the navigation is open by default, so the toggle closes it; narrow: opens it.
    apply(IntentCode::ToggleNavigation);
    EXPECT_EQ(app->chrome.flap.revealed, std::optional<bool>(false));
    app->layout({0, 0, 600, 800}, {0, 0});
    apply(IntentCode::ToggleNavigation);
    EXPECT_EQ(app->chrome.flap.revealed, std::optional<bool>(true));
    apply(IntentCode::ShowList);
    EXPECT_EQ(app->chrome.flap.revealed, std::optional<bool>(false));
}

TEST_F(Intents, ConnectNowShowsTheSessionAndEndSessionReturnsToTheList) {
    const auto rdp = named("Win Workstation").id;
    apply(IntentCode::ConnectNow, rdp);
    EXPECT_EQ(app->screen, Screen{SessionScreen{rdp}});
    EXPECT_EQ(app->live.active_connection, std::optional<doc::Uuid>(rdp));
    ASSERT_TRUE(app->live.session.has_value());
    // RDP profiles still open a session screen, but its status reports the backend as unavailable.
    EXPECT_EQ(
        app->live.session->status(),
        session::Status::unavailable("RDP profiles are preserved, but this Velto build has no RDP client backend."));
    // The epoch rises by one on each connect and each end, and an unknown id leaves it at 2.
    EXPECT_EQ(app->live.epoch, 1U);
    app->live.fullscreen = true;
    apply(IntentCode::EndSession);
    EXPECT_EQ(app->screen, Screen{ListScreen{}});
    EXPECT_FALSE(app->live.session.has_value() || app->live.active_connection.has_value() || app->live.fullscreen);
    EXPECT_EQ(app->live.epoch, 2U);
    // An unknown id starts nothing.
    apply(IntentCode::ConnectNow, doc::Uuid::new_v4());
    EXPECT_EQ(app->screen, Screen{ListScreen{}});
    EXPECT_EQ(app->live.epoch, 2U);
}

// ---- confirmations ----

using Kind = PendingConfirmation::Kind;

TEST_F(Intents, SnapshotIsKindHostPortUserAndAuth) {
    // Fields are joined with "|" in the order kind, host, port, user, auth label, and name and
    // group are absent. That is why a rename passes the confirm recheck while a host change does
    // not.
    EXPECT_EQ(confirmation_snapshot(named("Build Box")), "SSH|build-01.lab.example.net|22|admin|Public key");
    EXPECT_EQ(confirmation_snapshot(named("Office NAS")), "VNC|10.0.0.20|5900|media|Password");
}

TEST_F(Intents, RequestsOpenConfirmationsOrExplainWhyNot) {
    const auto studio = named("Studio Node").id;  // Velto: ready to connect
    const auto rdp = named("Win Workstation").id;
    const auto build = named("Build Box").id;  // SSH without live access
    const auto gone = doc::Uuid::new_v4();
    const struct {
        IntentCode code;
        doc::Uuid id;
        std::optional<Kind> opens;
        std::optional<std::string> notice;  // after the request, which takes an older notice away
        bool session_screen;
    } rows[] = {
        {IntentCode::RequestConnect, studio, Kind::Connect, std::nullopt, false},
        {IntentCode::RequestConnect, gone, std::nullopt, "That saved connection no longer exists.", false},
        {IntentCode::RequestConnect, rdp, std::nullopt, std::nullopt, true},
        {IntentCode::RequestConnect, build, std::nullopt, std::nullopt, true},
        {IntentCode::RequestDelete, build, Kind::Delete, std::nullopt, false},
        {IntentCode::RequestDelete, gone, std::nullopt, "That saved connection no longer exists.", false},
        {IntentCode::RequestTrustKey, build, std::nullopt,
         "No new SSH host key is waiting for trust. Changed keys must be forgotten before they can be reviewed again.",
         false},
        {IntentCode::RequestTrustKey, gone, std::nullopt, std::nullopt, false},
        {IntentCode::RequestForgetKey, build, std::nullopt,
         "Only a currently changed SSH host key can be forgotten. Reconnect to revalidate this target first.", false},
        {IntentCode::RequestForgetKey, gone, std::nullopt, std::nullopt, false},
    };
    for (const auto& row : rows) {
        // The table has no names, so the intent code's integer value identifies a failing row.
        SCOPED_TRACE(static_cast<int>(row.code));
        app->screen = ListScreen{};
        // Every row starts from a list screen with no confirmation, Search focused and an old
        // notice, so each row's notice and focus effects are seen alone.
        app->chrome.confirmation.reset();
        // Search is focused so a row that opens a confirmation can be seen taking focus away from
        // the text field.
        apply(UiIntent::focus(FormField::Search));
        app->chrome.notice = "old notice";
        apply(row.code, row.id);
        EXPECT_EQ(app->chrome.notice, row.notice);
        EXPECT_EQ(app->chrome.confirmation.has_value(), row.opens.has_value());
        if (row.opens) {
            EXPECT_EQ(app->chrome.confirmation->kind, *row.opens);
            EXPECT_EQ(app->chrome.confirmation->id, row.id);
            EXPECT_FALSE(app->chrome.focused_field.has_value());  // focus leaves the text field
        }
        EXPECT_EQ(std::holds_alternative<SessionScreen>(app->screen), row.session_screen);
    }
}

TEST_F(Intents, ConfirmRechecksTheProfileFirst) {
    const auto studio = named("Studio Node").id;
    const struct {
        const char* what;
        void (*change)(RemoteApp&, const doc::Uuid&);
        std::optional<std::string> notice;
        bool connects;
    } rows[] = {
        {"nothing", [](RemoteApp&, const doc::Uuid&) {}, std::nullopt, true},
        {"rename, group and star",
         [](RemoteApp& a, const doc::Uuid& id) {
             for (auto& p : a.profiles) {
                 if (p.id == id) p.name = "Renamed", p.group = "g", p.favorite = !p.favorite;
             }
         },
         std::nullopt, true},
        {"host",
         [](RemoteApp& a, const doc::Uuid& id) {
             for (auto& p : a.profiles) {
                 if (p.id == id) p.host = doc::demo_endpoint(1);
             }
         },
         "This connection changed while confirmation was open. Review the current profile, then try again.", false},
        {"removal",
         [](RemoteApp& a, const doc::Uuid& id) { std::erase_if(a.profiles, [&](auto& p) { return p.id == id; }); },
         "The saved connection was removed before confirmation.", false},
    };
    for (const auto& row : rows) {
        // A fresh app is built for each row, but doc keeps the previous rows' commits; only the
        // in-memory profile is changed by row.change.
        SetUp();
        apply(IntentCode::RequestConnect, studio);
        ASSERT_TRUE(app->chrome.confirmation.has_value()) << row.what;
        // The change touches only app->profiles, so Confirm must compare against memory, not the
        // document.
        row.change(*app, studio);
        apply(IntentCode::Confirm);
        EXPECT_FALSE(app->chrome.confirmation.has_value()) << row.what;
        EXPECT_EQ(app->chrome.notice, row.notice) << row.what;
        EXPECT_EQ(app->screen == Screen{SessionScreen{studio}}, row.connects) << row.what;
    }
}

TEST_F(Intents, ConfirmedDeleteRemovesTheProfileEverywhereAndRepairsTheSelection) {
    const auto build = named("Build Box").id;  // first in the visible list
    app->list.selected = build;
    apply(IntentCode::RequestDelete, build);
    apply(IntentCode::Confirm);
    EXPECT_EQ(app->profiles.size(), 7U);
    EXPECT_FALSE(stored(build).has_value());
    // Deleting the selected first entry moves the selection to the next visible entry, Studio
    // Node.
    EXPECT_EQ(app->list.selected, std::optional<doc::Uuid>(named("Studio Node").id));
    EXPECT_FALSE(app->chrome.notice.has_value());

    // Deleted meanwhile on another device: the document reload took it away first.
    const auto nas = named("Office NAS").id;
    apply(IntentCode::RequestDelete, nas);
    // The delete is committed straight to the document and then synced, standing in for a change
    // made by another device before Confirm.
    ASSERT_TRUE(library::delete_connection(doc, nas).has_value());
    ASSERT_TRUE(doc.commit().has_value());
    app->document_changed(doc);
    apply(IntentCode::Confirm);
    EXPECT_EQ(app->chrome.notice, std::optional<std::string>("The saved connection was removed before confirmation."));
}

// However a profile goes, nothing stays behind for it: its session ends, a form editing it is
// left, and Save cannot write it back under its old id.
TEST_F(Intents, ADeletedProfileLeavesNoSessionNoFormAndNoWayBack) {
    const auto rdp = named("Win Workstation").id;
    const auto nas = named("Office NAS").id;

    // Confirmed from its own form, with its session still running behind it.
    apply(IntentCode::ConnectNow, rdp);
    ASSERT_TRUE(app->live.session.has_value());
    // The form is opened over a running session; confirming the delete from it must end both.
    apply(IntentCode::EditConnection, rdp);
    apply(IntentCode::RequestDelete, rdp);
    apply(IntentCode::Confirm);
    EXPECT_EQ(app->screen, Screen{ListScreen{}});
    EXPECT_FALSE(app->live.session.has_value() || app->live.active_connection.has_value());
    EXPECT_FALSE(stored(rdp).has_value());
    // Save after the form is gone is a no-op, so the profile is not recreated under its old id.
    apply(IntentCode::SaveForm);  // the form is gone, so Save does nothing
    EXPECT_FALSE(find_profile(*app, rdp) || stored(rdp));

    // Removed from the document (another program or device) while its form and session are up.
    apply(IntentCode::ConnectNow, nas);
    apply(IntentCode::EditConnection, nas);
    // The return value is not checked here; the commit assert below covers the write.
    library::delete_connection(doc, nas);
    ASSERT_TRUE(doc.commit().has_value());
    // The sync alone must leave the form, drop the session and clear focus, with no intent
    // involved.
    app->document_changed(doc);
    EXPECT_EQ(app->screen, Screen{ListScreen{}});
    EXPECT_FALSE(app->live.session.has_value());
    EXPECT_FALSE(app->chrome.focused_field.has_value());

    // A form that still names a vanished profile refuses to save it.
    app->screen = FormScreen{nas};
    const auto count = app->profiles.size();
    apply(IntentCode::SaveForm);
    EXPECT_EQ(app->profiles.size(), count);
    EXPECT_FALSE(stored(nas).has_value());
    EXPECT_EQ(app->screen, Screen{ListScreen{}});
    EXPECT_EQ(app->chrome.notice, std::optional<std::string>("That saved connection no longer exists."));
}

TEST_F(Intents, CancelAndConfirmWithNothingOpen) {
    apply(IntentCode::RequestDelete, named("Build Box").id);
    apply(IntentCode::CancelConfirmation);
    EXPECT_FALSE(app->chrome.confirmation.has_value());
    EXPECT_EQ(app->chrome.notice,
              std::optional<std::string>("Action cancelled. No connection or profile was changed."));
    EXPECT_EQ(app->profiles.size(), 8U);
    app->chrome.notice.reset();
    // A cancel with nothing open still posts the cancel notice.
    apply(IntentCode::CancelConfirmation);
    EXPECT_EQ(app->chrome.notice,
              std::optional<std::string>("Action cancelled. No connection or profile was changed."));
    app->chrome.notice.reset();
    // Confirm with nothing open posts no notice and changes nothing.
    apply(IntentCode::Confirm);
    EXPECT_FALSE(app->chrome.notice.has_value());
    EXPECT_EQ(app->profiles.size(), 8U);
}

TEST_F(Intents, SshConnectAsksOnlyWithLiveSessionAccess) {
    env.set("REMOTE_LIVE_SESSIONS", "1");
    const auto build = named("Build Box").id;
    apply(IntentCode::RequestConnect, build);
    ASSERT_TRUE(app->chrome.confirmation.has_value());
    EXPECT_EQ(app->chrome.confirmation->kind, Kind::Connect);
    // With live access the request opens a confirmation and stays on the list, unlike the RDP and
    // non-live SSH rows above.
    EXPECT_EQ(app->screen, Screen{ListScreen{}});
}

TEST_F(Intents, ConfirmingAKeyTheSessionNoLongerHoldsIsRefused) {
    // No SSH session holds a key, so both confirmations end in their notices and change nothing.
    const auto build = named("Build Box");
    // The confirmation is built directly, skipping the request checks, so Confirm's own key
    // recheck is what refuses it.
    app->chrome.confirmation = PendingConfirmation{Kind::TrustKey, confirmation_snapshot(build), build.id,
                                                   ssh::HostKeyIdentity{"ssh-ed25519", "SHA256:abc"}};
    apply(IntentCode::Confirm);
    EXPECT_EQ(app->chrome.notice,
              std::optional<std::string>("The observed SSH host key changed before it was trusted. Review it again."));
    app->chrome.confirmation = PendingConfirmation{Kind::ForgetKey, confirmation_snapshot(build), build.id, {}};
    apply(IntentCode::Confirm);
    EXPECT_EQ(app->chrome.notice,
              std::optional<std::string>("The SSH host key is no longer the changed key you approved for "
                                         "removal. Reconnect to review it again."));
    EXPECT_FALSE(app->chrome.confirmation.has_value());
}

}  // namespace
}  // namespace remote::app
