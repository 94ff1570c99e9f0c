// Encoded operations and named semantic actions.
#include <gtest/gtest.h>

#include <algorithm>

#include "actions/remote_action.h"
#include "app/dispatcher.h"
#include "app/semantic_actions.h"
#include "app/startup.h"
#include "library/profile_document.h"
#include "platform/document/support.h"
#include "support/support.h"

namespace remote::app {
namespace {

using actions::RemoteOperation;

// An argument of one of the framework's kinds, by its number.
platform::SemanticArgument kind(int n) {
    // The cast lets a test pass any raw number as an argument kind, so ids can be checked against
    // kinds they take and kinds they refuse.
    return static_cast<platform::ArgumentKind>(n);
}

// Each test gets an app built from the sample profiles and devices, laid out wide, with the remote
// action registered, so semantic ids and encoded operations run as they would in the launcher.
class Dispatcher : public ::testing::Test {
protected:
    void SetUp() override {
        // With this variable unset, sessions have no live network access: a connect ends in an
        // unavailable session, and begin_operation refuses it with the live-access message.
        env.unset("REMOTE_LIVE_SESSIONS");
        app = sample_app();
        library::register_remote_action(app->action_host.registry);
        app->document_changed(doc);
        app->document_changed(doc);
        // The semantic ids that run are those the laid-out tree offers; at 1280 wide there is no
        // navigation toggle, which is why remote.nav.toggle is refused below.
        app->layout({0, 0, 1280, 800}, {0, 0});
    }
    // Callers pass only names the sample app holds; the result refers into app->profiles, so a
    // later change to the profiles can change what it shows.
    const doc::ConnectionProfile& named(std::string_view name) const {
        return *std::find_if(app->profiles.begin(), app->profiles.end(), [&](const auto& p) { return p.name == name; });
    }
    // Encoding first and passing the type id and payload sends each operation through the same
    // decoding path a request from outside takes; the EXPECT records a failed encoding as a test
    // failure.
    PerformResult perform(std::uint8_t kind, const RemoteOperation& op) {
        const auto encoded = actions::encode_operation(op);
        EXPECT_TRUE(encoded);
        return perform_operation(*app, kind, encoded->type_id, encoded->payload);
    }
    // Same as perform, but through begin_operation, which also takes the handle that any
    // background work would carry.
    BeginResult begin(std::uint8_t kind, const RemoteOperation& op) {
        const auto encoded = actions::encode_operation(op);
        EXPECT_TRUE(encoded);
        return begin_operation(*app, handle, kind, encoded->type_id, encoded->payload);
    }
    bool act(std::string_view id, platform::SemanticArgument arg = {}) {
        return run_semantic_action(*app, id, arg, doc);
    }

    test::ScopedEnv env;
    platform::Document doc{platform::testing::fixed_actor(7)};
    std::unique_ptr<RemoteApp> app;
    // The handle given to every begin call; the tests never read it back.
    session::OperationHandle handle{5};
};

OperationError error(std::string text) {
    return OperationError{std::move(text)};
}

// Each case must leave app->live.session empty, so a refusal is checked both by its message and by
// starting no session.
TEST_F(Dispatcher, PerformRefusals) {
    const auto build = named("Build Box").id;
    const auto missing = doc::Uuid::new_v4();
    const struct {
        const char* name;
        std::uint8_t kind;
        RemoteOperation op;
        PerformResult result;
    } cases[] = {
        {"no declared kind", 0, actions::ShowConnections{}, NotHandled{}},
        {"view as effect", 1, actions::ShowConnections{},
         error("remote operation kind does not match its declared contract")},
        {"effect as view", 2, actions::Connect{build},
         error("remote operation kind does not match its declared contract")},
        {"edit missing", 2, actions::EditConnection{missing}, error("saved connection no longer exists")},
        {"connect missing", 1, actions::Connect{missing}, error("saved connection no longer exists")},
        {"disconnect inactive", 1, actions::Disconnect{build}, error("that remote session is no longer active")},
        {"send inactive", 1, actions::SendText{build, "ls"}, error("that remote session is no longer active")},
        {"trust missing", 1, actions::TrustSshHostKey{missing, {"ssh-ed25519", "SHA256:x"}},
         error("saved connection no longer exists")},
        {"trust stale", 1, actions::TrustSshHostKey{build, {"ssh-ed25519", "SHA256:x"}},
         error("the observed SSH host key is stale; reconnect to inspect the current key")},
        {"forget missing", 1, actions::ForgetSshHostKey{missing}, error("saved connection no longer exists")},
        {"forget without a changed key", 1, actions::ForgetSshHostKey{build},
         error("only the currently observed changed SSH host key can be forgotten")},
    };
    // SCOPED_TRACE names the failing row, since all rows run in one loop.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(perform(c.kind, c.op), c.result);
        EXPECT_FALSE(app->live.session) << "a refusal changes nothing";
    }
    // A session that is not an SSH terminal cannot take text.
    start_session(*app, build);
    EXPECT_EQ(perform(1, actions::SendText{build, "ls"}),
              PerformResult{error("text input requires a connected SSH terminal")});
    // Payloads: JSON errors for our type, other types are not ours.
    EXPECT_TRUE(std::holds_alternative<OperationError>(perform_operation(*app, 1, "remote.operation", "{nope")));
    EXPECT_EQ(perform_operation(*app, 1, "remote.action", "{nope"), PerformResult{NotHandled{}});
}

// Effects are checked by the screen they leave: the form for a new or edited connection, the list,
// then the session screen after Connect.
TEST_F(Dispatcher, PerformEffects) {
    const auto build = named("Build Box").id;
    EXPECT_EQ(perform(2, actions::NewConnectionForm{}), PerformResult{Done{}});
    EXPECT_EQ(app->screen, Screen{FormScreen{}});
    EXPECT_EQ(perform(2, actions::EditConnection{build}), PerformResult{Done{}});
    EXPECT_EQ(app->screen, Screen{FormScreen{build}});
    EXPECT_EQ(perform(2, actions::ShowConnections{}), PerformResult{Done{}});
    EXPECT_EQ(app->screen, Screen{ListScreen{}});
    // Connect is done whatever the session's outcome (here: unavailable without live access).
    EXPECT_EQ(perform(1, actions::Connect{build}), PerformResult{Done{}});
    EXPECT_EQ(app->screen, Screen{SessionScreen{build}});
    // Disconnect returns to the list and drops the session even though it never connected.
    EXPECT_EQ(perform(1, actions::Disconnect{build}), PerformResult{Done{}});
    EXPECT_EQ(app->screen, Screen{ListScreen{}});
    EXPECT_FALSE(app->live.session);
}

TEST_F(Dispatcher, BeginOperation) {
    const auto build = named("Build Box").id;
    const auto studio = named("Studio Node").id;
    // begin_operation does not take kind 2 at all, while kind 1 with a view operation is refused
    // with its own message.
    EXPECT_EQ(begin(2, actions::ShowConnections{}), BeginResult{NotHandled{}});
    EXPECT_EQ(begin(1, actions::ShowConnections{}),
              BeginResult{OperationRefused{"view operations do not start background work"}});
    EXPECT_EQ(
        begin(1, actions::Connect{build}),
        BeginResult{OperationRefused{"SSH is installed, but this build has not been granted live network access."}});
    EXPECT_FALSE(app->live.session) << "a refused connect starts nothing";
    // The unavailable session still counts as active: the first Disconnect succeeds, the second
    // finds nothing to close.
    start_session(*app, build);
    EXPECT_EQ(begin(1, actions::Disconnect{build}), BeginResult{Outcome{}}) << "the unavailable session is active";
    EXPECT_EQ(begin(1, actions::Disconnect{build}),
              BeginResult{OperationRefused{"that remote session is no longer active"}});
    // A pending connect for another profile blocks every new operation, even a Disconnect of a
    // different connection.
    app->operations.pending = session::PendingConnect{{9}, studio, 0};
    EXPECT_EQ(begin(1, actions::Disconnect{build}),
              BeginResult{OperationRefused{"another remote operation is still running"}});
}

TEST_F(Dispatcher, SemanticFieldsKindsAuthAndDevices) {
    // The field, kind, auth and device ids run only on the form screen, so it is opened before any
    // of them.
    app->screen = FormScreen{};
    // Focus, by none or kind 1; replacing the text by a text argument.
    EXPECT_TRUE(act("remote.field:host"));
    EXPECT_EQ(app->chrome.focused_field, FormField::Host);
    EXPECT_TRUE(act("remote.field:name", kind(1)));
    EXPECT_EQ(app->chrome.focused_field, FormField::Name);
    // A field id accepts no argument or kind(1); kind(2) is refused.
    EXPECT_FALSE(act("remote.field:name", kind(2)));
    // The form offers no password field for the draft it holds at this point, so this id is
    // refused.
    EXPECT_FALSE(act("remote.field:password"));
    // The text argument is filtered before it lands: "2a2b0" loses the a and b to become "220",
    // and both the draft and the Port input get it, which also moves focus there.
    EXPECT_TRUE(act("remote.field:port", std::string("2a2b0")));
    EXPECT_EQ(app->form.draft.port, "220");
    EXPECT_EQ(app->inputs[static_cast<std::size_t>(FormField::Port)].text(), "220");
    EXPECT_EQ(app->chrome.focused_field, FormField::Port);

    EXPECT_TRUE(act("remote.kind:VNC", kind(2)));
    EXPECT_EQ(app->form.draft.kind, doc::ConnectionKind::Vnc);
    // While the draft is VNC the public-key option is not in the tree, so it is refused; after
    // switching to SSH the same id runs.
    EXPECT_FALSE(act("remote.auth:public-key")) << "not allowed for VNC";
    EXPECT_FALSE(act("remote.kind:RDP")) << "the form offers no RDP option";
    // Ids are matched exactly, so "vnc" does not find "VNC" and the draft kind stays VNC.
    EXPECT_FALSE(act("remote.kind:vnc")) << "only the ids the tree offers run";
    EXPECT_EQ(app->form.draft.kind, doc::ConnectionKind::Vnc);
    EXPECT_TRUE(act("remote.kind:SSH", kind(2)));
    EXPECT_EQ(app->form.draft.kind, doc::ConnectionKind::Ssh);
    EXPECT_TRUE(act("remote.auth:public-key"));
    EXPECT_EQ(app->form.draft.auth, doc::AuthMethod::PublicKey);

    EXPECT_TRUE(act("remote.kind:Velto"));
    // The device index picks from app->devices and copies that device's endpoint into the draft
    // host.
    EXPECT_TRUE(act("remote.device:1"));
    EXPECT_EQ(app->form.draft.host, app->devices[1].endpoint);
    // A non-number, an empty index and the index one past the end are all refused, so only 0 to
    // size minus 1 run.
    EXPECT_FALSE(act("remote.device:x"));
    EXPECT_FALSE(act("remote.device:"));
    EXPECT_FALSE(act("remote.device:" + std::to_string(app->devices.size())));

    // Off the form its ids run nothing: a Save there would write a draft nobody sees.
    app->screen = ListScreen{};
    // The snapshot proves that none of the refused ids below changed a saved profile.
    const auto before = app->profiles;
    EXPECT_FALSE(act("remote.form.save"));
    EXPECT_FALSE(act("remote.field:name", std::string("changed")));
    EXPECT_FALSE(act("remote.kind:VNC"));
    EXPECT_EQ(app->profiles, before);
    EXPECT_EQ(app->screen, Screen{ListScreen{}});
}

TEST_F(Dispatcher, SemanticSearchConnectionsAndConfirmations) {
    const auto& office = named("Office NAS");
    // A search of "office" both sets the filter and moves the selection to the Office NAS match,
    // with the scroll reset to the top.
    EXPECT_TRUE(act("remote.field:search", std::string("office")));
    EXPECT_EQ(app->list.search, "office");
    EXPECT_EQ(app->list.selected, office.id);
    EXPECT_EQ(app->list.scroll, 0.0);

    const std::string base = "remote.connection:" + office.id.to_string() + ":";
    const auto build = named("Build Box").id;
    // Build Box is hidden by the filter, so its select is refused with or without an argument;
    // clearing the search brings it back.
    EXPECT_FALSE(act("remote.connection:" + build.to_string() + ":select", kind(9))) << "filtered out";
    EXPECT_FALSE(act("remote.connection:" + build.to_string() + ":select")) << "filtered out";
    EXPECT_TRUE(act("remote.field:search", std::string("")));
    EXPECT_TRUE(act("remote.connection:" + build.to_string() + ":select"));
    EXPECT_EQ(app->list.selected, build);
    // Select also accepts kind(9), and the selection moves back to Office NAS.
    EXPECT_TRUE(act(base + "select", kind(9)));
    EXPECT_EQ(app->list.selected, office.id);
    EXPECT_FALSE(act("remote.connection:not-a-uuid:select"));
    // The list row offers no launch, and its edit takes no kind(1) argument.
    EXPECT_FALSE(act(base + "launch"));
    EXPECT_FALSE(act(base + "edit", kind(1)));

    // The flag is copied first because named re-reads the profile after the toggle.
    const bool was_favourite = office.favorite;
    EXPECT_TRUE(act(base + "favorite", kind(2)));
    EXPECT_NE(named("Office NAS").favorite, was_favourite);

    // A connect request for a profile that may connect opens the confirmation.
    EXPECT_TRUE(act("remote.connection:" + named("Studio Node").id.to_string() + ":connect"));
    ASSERT_TRUE(app->chrome.confirmation);
    EXPECT_EQ(app->chrome.confirmation->kind, PendingConfirmation::Kind::Connect);
    EXPECT_FALSE(app->live.session) << "the connect waits for the confirmation";
    // While the confirmation is open, save is refused and cancel takes no text argument; a plain
    // cancel closes it.
    EXPECT_FALSE(act("remote.form.save"));
    EXPECT_FALSE(act("remote.confirmation.cancel", std::string("x")));
    EXPECT_TRUE(act("remote.confirmation.cancel"));
    EXPECT_FALSE(app->chrome.confirmation);

    EXPECT_FALSE(act(base + "delete")) << "the list offers no delete; the form does";
    // Opening the profile's form is what makes its delete id available, and delete too asks for
    // confirmation first.
    EXPECT_TRUE(act(base + "edit"));
    EXPECT_EQ(app->screen, Screen{FormScreen{office.id}});
    EXPECT_TRUE(act(base + "delete"));
    EXPECT_EQ(app->chrome.confirmation->kind, PendingConfirmation::Kind::Delete);
    EXPECT_TRUE(act("remote.confirmation.cancel"));
}

TEST_F(Dispatcher, SemanticPlainIds) {
    // Each row puts the app on a screen and checks only whether the id is handled there: cancel
    // runs only on the form, disconnect only on the session screen, and save refuses a text
    // argument.
    const struct {
        const char* id;
        platform::SemanticArgument argument;
        bool handled;
        Screen screen;
    } cases[] = {
        {"remote.connection.new", {}, true, ListScreen{}},
        {"remote.form.cancel", {}, true, FormScreen{}},
        {"remote.form.cancel", {}, false, ListScreen{}},
        {"remote.nav.list", {}, true, FormScreen{}},
        {"remote.nav.toggle", {}, false, ListScreen{}},  // only the narrow layout has the toggle
        {"remote.session.disconnect", {}, true, SessionScreen{}},
        {"remote.session.disconnect", {}, false, ListScreen{}},
        {"remote.form.save", std::string("x"), false, FormScreen{}},
        {"remote.unknown", {}, false, ListScreen{}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        app->screen = c.screen;
        EXPECT_EQ(act(c.id, c.argument), c.handled);
    }

    // A connected remote desktop's toolbar: scale takes none or a toggle, fullscreen none.
    const auto vnc = named("Office NAS").id;
    // A PreviewSession marked connected gives the session screen its remote desktop toolbar
    // without any network.
    app->screen = SessionScreen{vnc};
    app->live.active_connection = vnc;
    app->live.session = session::PreviewSession{session::Status::connected()};
    EXPECT_FALSE(act("remote.session.scale", kind(1)));
    EXPECT_TRUE(act("remote.session.scale", kind(2)));
    // The flag is read after the kind(2) call, so the comparison checks only that a call with no
    // argument flips scale_fit.
    const bool fit = app->live.scale_fit;
    EXPECT_TRUE(act("remote.session.scale"));
    EXPECT_NE(app->live.scale_fit, fit);
    EXPECT_TRUE(act("remote.session.fullscreen"));
}

}  // namespace
}  // namespace remote::app
