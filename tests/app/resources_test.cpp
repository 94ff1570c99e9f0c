// The resources offered to other software.
#include <gtest/gtest.h>

#include <algorithm>

#include "actions/remote_action.h"
#include "app/resources.h"
#include "app/session_supervisor.h"
#include "library/profile_document.h"
#include "platform/document/support.h"
#include "support/support.h"

namespace remote::app {
namespace {

// Returns a pointer into `r.actions` for the first action whose id matches, or nullptr when none
// does; the pointer is only valid while `r` lives, and the tests dereference it directly.
const platform::ActionSpecification* spec(const platform::ResourceDescription& r, std::string_view id) {
    const auto it = std::find_if(r.actions.begin(), r.actions.end(), [&](const auto& a) { return a.id == id; });
    return it == r.actions.end() ? nullptr : &*it;
}

// Keeps the actions in their listed order, so comparing against a vector checks both which actions
// are offered and their order.
std::vector<std::string> ids(const platform::ResourceDescription& r) {
    std::vector<std::string> out;
    for (const auto& a : r.actions) out.push_back(a.id);
    return out;
}

// Each test builds a document and a RemoteApp through `hold`, then checks what `resources`,
// `resources_json` and `invoke_resource_action` derive from the pair.
class Resources : public ::testing::Test {
protected:
    // Starts every test with live sessions not granted, so `connect` reports
    // `live_session_capability_required` unless a test sets the variable itself.
    void SetUp() override { env.unset("REMOTE_LIVE_SESSIONS"); }

    // A record whose document holds `profiles`.
    void hold(std::vector<doc::ConnectionProfile> profiles) {
        // ASSERT_TRUE inside a void helper only returns from `hold`, so a failed write stops the
        // helper before the commit and before `app` is built.
        for (const auto& p : profiles) ASSERT_TRUE(library::write_profile(doc, p));
        ASSERT_TRUE(doc.commit());
        // The app is given the same profile list that was written to the document, so the record
        // and the document start out agreeing.
        app = std::make_unique<RemoteApp>(profiles, std::vector<doc::DiscoveredDevice>{});
    }
    static doc::ConnectionProfile profile(std::string name, doc::ConnectionKind kind, std::string host) {
        doc::ConnectionProfile p;
        p.id = doc::Uuid::new_v4();
        p.name = std::move(name);
        p.kind = kind;
        p.host = std::move(host);
        // The port always comes from `default_port(kind)`, so every profile uses its kind's
        // default port.
        p.port = doc::default_port(kind);
        return p;
    }

    test::ScopedEnv env;
    platform::Document doc{platform::testing::fixed_actor(3)};
    std::unique_ptr<RemoteApp> app;
};

// With no profiles, the only resource is the collection, with no children.
TEST_F(Resources, EmptyLibraryGivesTheCollectionAlone) {
    hold({});
    const auto all = resources(*app, doc);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].id, "remote.connections");
    EXPECT_EQ(all[0].kind, "remote.connection-list");
    EXPECT_EQ(all[0].label, "Remote connections");
    EXPECT_EQ(ids(all[0]), (std::vector<std::string>{"open", "new"}));
    // `new` carries operation class 2, while a connection's `connect` carries class 1 in the next
    // test.
    EXPECT_EQ(spec(all[0], "new")->operation_class, 2);
    EXPECT_TRUE(all[0].children.empty());
}

TEST_F(Resources, ConnectionResources) {
    auto fav = profile("Fav", doc::ConnectionKind::Ssh, "fav.example");
    fav.favorite = true;
    // A name of three spaces counts as blank: the label falls back to the host, and the profile
    // fails validation once live access is granted.
    auto blank = profile("   ", doc::ConnectionKind::Vnc, "desk.example");
    hold({fav, blank});
    const auto all = resources(*app, doc);
    // Without a running session there is no `remote.session:` resource, only the collection.
    ASSERT_EQ(all.size(), 1u) << "no live session";
    ASSERT_EQ(all[0].children.size(), 2u);
    const auto& f = *std::find_if(all[0].children.begin(), all[0].children.end(),
                                  [&](const auto& r) { return r.id == "remote.connection:" + fav.id.to_string(); });
    EXPECT_EQ(f.kind, "remote.connection");
    EXPECT_EQ(f.label, "Fav");
    EXPECT_EQ(ids(f), (std::vector<std::string>{"open", "connect", "rename", "favorite", "delete"}));
    EXPECT_EQ(spec(f, "favorite")->label, "Remove from favourites");
    // The toggle's payload sets the opposite of the current flag: `fav.favorite` is true, so it
    // encodes SetFavorite with false, and its label offers removal.
    EXPECT_EQ(spec(f, "favorite")->payload, actions::encode_action(actions::SetFavorite{fav.id, false}));
    EXPECT_TRUE(spec(f, "delete")->destructive);
    EXPECT_FALSE(spec(f, "rename")->destructive);

    // Connect is still listed while unavailable; its reason text also ends its description.
    const auto* connect = spec(f, "connect");
    EXPECT_EQ(connect->operation_class, 1);
    EXPECT_EQ(connect->contract, (std::vector<std::string>{"network", "session"}));
    EXPECT_EQ(connect->unavailable, (platform::UnavailableReason{
                                        "live_session_capability_required",
                                        "SSH is installed, but this build has not been granted live network access."}));
    EXPECT_EQ(*connect->description,
              "Open a live session to this saved connection. SSH is installed, but this build has "
              "not been granted live network access.");
    // Called with no arguments, `connect` builds exactly the payload stored on the specification.
    const auto built = connect->build({});
    ASSERT_TRUE(built);
    EXPECT_EQ(*built, connect->payload);

    // The rename reads its "value" argument.
    const auto* rename = spec(f, "rename");
    // Rename declares one input named "value"; `build` turns that argument into a RenameConnection
    // payload.
    ASSERT_TRUE(rename->input);
    EXPECT_EQ(*rename->input, (platform::InputDescription{"value", "New name", "connection name"}));
    EXPECT_EQ(*rename->build({{"value", "Renamed"}}),
              actions::encode_action(actions::RenameConnection{fav.id, "Renamed"}));

    const auto& b = *std::find_if(all[0].children.begin(), all[0].children.end(),
                                  [&](const auto& r) { return r.id == "remote.connection:" + blank.id.to_string(); });
    // The blank profile gets its host "desk.example" as its label, and "Add to favourites" because
    // its favorite flag is false.
    EXPECT_EQ(b.label, "desk.example");
    EXPECT_EQ(spec(b, "favorite")->label, "Add to favourites");
    EXPECT_EQ(spec(b, "connect")->unavailable->id, "live_session_capability_required");

    // Resources are derived anew on each call, so setting the variable changes only listings made
    // afterwards, such as `ready`, and not `all`.
    env.set("REMOTE_LIVE_SESSIONS", "1");
    const auto ready = resources(*app, doc);
    for (const auto& r : ready[0].children) {
        // With access granted, the valid profile's connect has no unavailable reason.
        if (r.id == f.id) EXPECT_FALSE(spec(r, "connect")->unavailable) << "ready with live access";
    }
    // A blank name fails validation: the profile is invalid, with the availability message
    // when the kind-and-auth check has nothing to say.
    EXPECT_EQ(spec(b, "connect")->unavailable->id, "live_session_capability_required");
    // This listing, too, is made after the variable is set, so the blank profile now reports
    // `invalid_connection_profile` in place of the capability reason.
    const auto with_live_access = resources(*app, doc);
    for (const auto& r : with_live_access[0].children) {
        if (r.id == b.id) {
            EXPECT_EQ(spec(r, "connect")->unavailable,
                      (platform::UnavailableReason{
                          "invalid_connection_profile",
                          "This saved connection has incompatible target or authentication settings."}));
        }
    }
}

// A running session adds a second top-level resource after the collection, and ending it removes
// that resource again.
TEST_F(Resources, LiveSessionResource) {
    auto desk = profile("Desk", doc::ConnectionKind::Vnc, "desk.example");
    hold({desk});
    start_session(*app, desk.id);  // unavailable: still the active connection
    const auto all = resources(*app, doc);
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[1].id, "remote.session:" + desk.id.to_string());
    EXPECT_EQ(all[1].kind, "remote.session");
    EXPECT_EQ(all[1].label, "Desk session");
    EXPECT_EQ(ids(all[1]), (std::vector<std::string>{"disconnect", "send-text"}));
    const auto* send = spec(all[1], "send-text");
    // The session is for a VNC profile, so text input is refused with `terminal_not_connected`.
    EXPECT_EQ(send->unavailable,
              (platform::UnavailableReason{"terminal_not_connected", "Text input requires a connected SSH terminal"}));
    EXPECT_EQ(send->contract, (std::vector<std::string>{"remote-input", "session"}));
    EXPECT_EQ(*send->build({{"text", "ls\r"}}), *actions::encode_operation(actions::SendText{desk.id, "ls\r"}));
    // A missing `text` argument builds a SendText with empty text and is not refused.
    EXPECT_EQ(*send->build({}), *actions::encode_operation(actions::SendText{desk.id, ""}));
    end_session(*app);
    // After `end_session` the listing falls back to the collection alone.
    EXPECT_EQ(resources(*app, doc).size(), 1u);
}

// The check passes only when the payload's type equals the expected type; an action payload is
// refused where an operation is expected.
TEST(OperationType, OnlyTheOperationTypeIsAccepted) {
    EXPECT_TRUE(platform::enforce_operation_type({"remote.operation", "{}"}, "remote.operation"));
    EXPECT_FALSE(platform::enforce_operation_type({"remote.action", "{}"}, "remote.operation"));
}

// Invocations that are refused say why in one line and leave the document and the record as
// they were.
TEST_F(Resources, InvokeRefusals) {
    auto desk = profile("Desk", doc::ConnectionKind::Ssh, "desk.example.net");
    hold({desk});
    const std::string row = "remote.connection:" + desk.id.to_string();
    // Each case pairs a resource, an action and its arguments with the exact one-line error
    // expected.
    struct Case {
        std::string resource;
        std::string action;
        nlohmann::json arguments;
        std::string error;
    };
    // Covered in turn: an unknown resource, a session resource while none runs, an unknown action,
    // a missing, unexpected or non-string argument, arguments that are not an object, and connect
    // without live access.
    const Case cases[] = {
        {"remote.nowhere", "open", nlohmann::json::object(), "unknown resource: remote.nowhere"},
        {"remote.session:" + desk.id.to_string(), "disconnect", nlohmann::json::object(),
         "unknown resource: remote.session:" + desk.id.to_string()},
        {row, "explode", nlohmann::json::object(), "unknown action `explode` of resource " + row},
        {row, "rename", nlohmann::json::object(), "action `rename` needs the argument `value`"},
        {row, "rename", {{"name", "X"}}, "action `rename` takes no argument `name`"},
        {row, "rename", {{"value", 3}}, "argument `value` must be a string"},
        {row, "favorite", {{"value", "yes"}}, "action `favorite` takes no argument `value`"},
        {row, "rename", nlohmann::json::array(), "arguments must be an object of texts"},
        {row, "connect", nlohmann::json::object(),
         "SSH is installed, but this build has not been granted live network access."},
    };
    // Snapshots of the stored profiles and the change count, taken before any invocation, show
    // afterwards that no refusal wrote to the document.
    const auto before = library::load_profiles(doc);
    const auto changes = doc.change_count();
    for (const auto& c : cases) {
        // Each result is an expected-like value: false on refusal, with the message in `error()`.
        const auto result = invoke_resource_action(*app, c.resource, c.action, c.arguments, doc);
        ASSERT_FALSE(result) << c.resource << " " << c.action;
        EXPECT_EQ(result.error(), c.error) << c.resource << " " << c.action;
    }
    EXPECT_EQ(doc.change_count(), changes);
    EXPECT_EQ(library::load_profiles(doc), before);
    // Refusals also leave the app with no session, no automation operation and the list screen.
    EXPECT_FALSE(app->live.session);
    EXPECT_FALSE(app->operations.automation);
    EXPECT_TRUE(std::holds_alternative<ListScreen>(app->screen));
}

TEST_F(Resources, InvokeDispatchesActionsAndRunsOperations) {
    auto desk = profile("Desk", doc::ConnectionKind::Ssh, "desk.example.net");
    hold({desk});
    const std::string row = "remote.connection:" + desk.id.to_string();
    // The remote action must be in the registry before invoking, or rename and favorite could not
    // be dispatched.
    library::register_remote_action(app->action_host.registry);  // as the launcher does

    // Returns the JSON result, or a null JSON on failure, so the ASSERT_EQ against `kDone` fails
    // as well.
    const auto done = [&](const std::string& resource, const std::string& action, const nlohmann::json& arguments) {
        const auto result = invoke_resource_action(*app, resource, action, arguments, doc);
        EXPECT_TRUE(result) << action << ": " << (result ? "" : result.error());
        return result ? *result : nlohmann::json();
    };
    const nlohmann::json kDone = {{"state", "done"}};

    // Actions reach the document with the application as their origin.
    ASSERT_EQ(done(row, "rename", {{"value", "Desk 2"}}), kDone);
    ASSERT_EQ(done(row, "favorite", nlohmann::json::object()), kDone);
    auto stored = library::load_profiles(doc);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].name, "Desk 2");
    EXPECT_TRUE(stored[0].favorite);
    // One journal record per dispatched action: the rename and the favorite toggle.
    EXPECT_EQ(app->action_host.journal.records().size(), 2u);

    // Operations run through the dispatcher and change the record.
    ASSERT_EQ(done("remote.connections", "new", nlohmann::json::object()), kDone);
    // Running `new` moves the app off the list screen.
    EXPECT_FALSE(std::holds_alternative<ListScreen>(app->screen));

    // The listing is what the specifications say, as JSON.
    const auto listed = resources_json(*app, doc);
    ASSERT_EQ(listed.size(), 1u);
    // The only child is the connection, and its actions keep the order open, connect, rename,
    // favorite, delete, so index 2 is rename.
    const auto& rename = listed[0]["children"][0]["actions"][2];
    EXPECT_EQ(rename, (nlohmann::json{
                          {"id", "rename"},
                          {"label", "Rename connection"},
                          {"kind", "action"},
                          {"input", {{"name", "value"}, {"title", "New name"}, {"placeholder", "connection name"}}}}));
    // Index 1 is connect; its operation class 1 is listed as "effect", and its unavailable reason
    // is carried through.
    EXPECT_EQ(listed[0]["children"][0]["actions"][1]["class"], "effect");
    EXPECT_EQ(listed[0]["children"][0]["actions"][1]["unavailable"]["id"], "live_session_capability_required");
    // Index 4 is delete, the one action marked destructive; rename, which is not destructive,
    // carries no such key at all.
    EXPECT_EQ(listed[0]["children"][0]["actions"][4]["destructive"], true);

    // No session, no operation yet.
    EXPECT_EQ(session_status_json(*app),
              (nlohmann::json{{"session", nullptr}, {"operation", nullptr}, {"sync", {{"state", "off"}}}}));
}

}  // namespace
}  // namespace remote::app
