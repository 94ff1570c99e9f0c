// The accessibility tree of each screen and state, and the semantic ids that drive them.
#include "ui/accessibility.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/semantic_actions.h"
#include "platform/document/document.h"
#include "support/support.h"
#include "ui/frame.h"
#include "ui/screen_support.h"

namespace remote::ui::test {
namespace {

using platform::AccessNode;
using platform::AccessRole;
using platform::ArgumentKind;
using platform::find_access_node;

// Depth-first, parent before children, so out follows tree order; the stored pointers point into
// the tree and stay valid only while it lives.
void collect(const AccessNode& node, AccessRole role, std::vector<const AccessNode*>& out) {
    if (node.role == role) out.push_back(&node);
    for (const auto& child : node.children) collect(child, role, out);
}
// Every node of the role at or below root, in tree order.
std::vector<const AccessNode*> nodes_of(const AccessNode& root, AccessRole role) {
    std::vector<const AccessNode*> out;
    collect(root, role, out);
    return out;
}

// Per-row ids take the form remote.connection:<uuid>:<verb>, with verbs such as select, connect,
// favorite, edit and delete in these tests.
std::string row_id(const doc::ConnectionProfile& p, const char* verb) {
    return "remote.connection:" + p.id.to_string() + ":" + verb;
}

TEST(AccessibilityTree, NavigationDependsOnTheLayout) {
    // At 1280 wide there is no toggle and the navigation list shows. At 600 the toggle appears and
    // the list shows only when navigation is open, with expanded matching that.
    const struct {
        double width;
        std::optional<bool> navigation;
        bool toggle;
        bool group;
        std::optional<bool> expanded;
    } rows[] = {
        {1280, std::nullopt, false, true, std::nullopt},
        {600, false, true, false, false},
        {600, true, true, true, true},
    };
    for (const auto& row : rows) {
        auto a = make_app({profile("alpha")}, row.width, 800, row.navigation);
        // Painted before the tree is built, so the nodes can carry the bounds the frame drew.
        paint(*a);
        const AccessNode tree = accessibility_tree(*a);
        EXPECT_EQ(tree.label, "Remote");
        const AccessNode* toggle = find_access_node(tree, "remote.nav.toggle");
        EXPECT_EQ(toggle != nullptr, row.toggle) << row.width;
        EXPECT_EQ(find_access_node(tree, "remote.nav.list") != nullptr, row.group) << row.width;
        if (toggle != nullptr) {
            EXPECT_EQ(toggle->states.expanded, row.expanded);
            // row.expanded is dereferenced only inside this branch, and every row expecting a
            // toggle gives it a value.
            EXPECT_EQ(toggle->label, *row.expanded ? "Close navigation" : "Open navigation");
            // The node's bounds must equal the hit region painting recorded for the
            // ToggleNavigation intent.
            EXPECT_EQ(toggle->bounds, region_of(*a, UiIntent::plain(IntentCode::ToggleNavigation)));
            EXPECT_TRUE(toggle->bounds.has_value());
        }
    }
}

// The sync state has one rail entry (none without a sync folder) and one node whose id stays,
// with the reason or what was set aside in its label.
TEST(AccessibilityTree, SyncStateIsDrawnInTheRailAndListed) {
    using Kind = platform::SyncState::Kind;
    // Off draws nothing, so its node has no bounds; every other state draws a word in the rail,
    // and its node's bounds must contain that word.
    const struct {
        platform::SyncState state;
        const char* word;  // drawn in the rail; nullptr: nothing drawn
        const char* label;
        const char* value;
    } rows[] = {
        {{Kind::Off, ""}, nullptr, "Sync off", "off"},
        {{Kind::Ok, ""}, "Sync ok", "Sync ok", "ok"},
        {{Kind::Paused, "sync log x: not a regular file"},
         "Paused",
         "Sync paused: sync log x: not a regular file",
         "paused"},
        {{Kind::Recovered, "4 damaged bytes set aside in /s/x.damaged"},
         "Recovered",
         "Sync recovered: 4 damaged bytes set aside in /s/x.damaged",
         "recovered"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.value);
        auto a = make_app({profile("alpha")}, 1280, 800);
        a->sync_state_changed(row.state);
        // A sync state change must mark the app dirty before anything is painted.
        EXPECT_TRUE(a->is_dirty());
        const auto canvas = paint(*a);
        const AccessNode tree = accessibility_tree(*a);
        const AccessNode* node = find_access_node(tree, "remote.sync.status");
        ASSERT_NE(node, nullptr);
        EXPECT_FALSE(node->actionable);
        EXPECT_EQ(node->label, row.label);
        EXPECT_EQ(node->value, std::optional<std::string>(row.value));
        EXPECT_EQ(node->bounds.has_value(), row.word != nullptr);
        if (row.word == nullptr) continue;
        // text_at locates the drawn word on the canvas; the node's bounds must contain that point
        // and be no wider than the rail.
        const platform::Point at = text_at(canvas, row.word);
        ASSERT_TRUE(node->bounds.has_value());
        EXPECT_TRUE(node->bounds->contains(at)) << at.x << "," << at.y;
        EXPECT_LE(node->bounds->width(), kRailWidth);
    }
    // A closed narrow rail draws nothing; the node stays, without bounds.
    auto narrow = make_app({profile("alpha")}, 600, 800, false);
    narrow->sync_state_changed({Kind::Paused, "why"});
    const auto canvas = paint(*narrow);
    EXPECT_EQ(canvas.find_text("Paused"), nullptr);
    const AccessNode* node = find_access_node(accessibility_tree(*narrow), "remote.sync.status");
    ASSERT_NE(node, nullptr);
    EXPECT_FALSE(node->bounds.has_value());
}

TEST(AccessibilityTree, RowsCarryTheirStateAndOnlyDrawnOnesHaveBounds) {
    std::vector<doc::ConnectionProfile> profiles;
    // host00 to host29: thirty rows, more than 800 pixels of height shows at once, so the last
    // lies out of view.
    for (int i = 0; i < 30; ++i) profiles.push_back(profile(fmt::format("host{:02}", i)));
    auto a = make_app(profiles, 1280, 800);
    paint(*a);
    const AccessNode tree = accessibility_tree(*a);
    const AccessNode* list = find_access_node(tree, "remote.list");
    ASSERT_NE(list, nullptr);
    EXPECT_FALSE(list->actionable);
    // All thirty rows are children of the list, drawn or not.
    ASSERT_EQ(list->children.size(), 30u);
    const auto& first = list->children.front();
    const auto& last = list->children.back();
    EXPECT_EQ(first.id, row_id(profiles[0], "select"));
    // The first row is selected without any action; the last reports selected false rather than
    // leaving the state empty.
    EXPECT_EQ(first.states.selected, std::optional<bool>(true));
    EXPECT_EQ(first.bounds, region_of(*a, UiIntent::for_profile(IntentCode::Select, profiles[0].id)));
    ASSERT_TRUE(first.bounds.has_value());
    // Scrolled out of view: still there, without bounds, and its children likewise.
    EXPECT_EQ(last.id, row_id(profiles[29], "select"));
    EXPECT_EQ(last.states.selected, std::optional<bool>(false));
    EXPECT_FALSE(last.bounds.has_value());
    for (const auto& child : last.children) EXPECT_FALSE(child.bounds.has_value()) << child.label;
    // The empty-list node is absent while rows exist.
    EXPECT_EQ(find_access_node(tree, "remote.list.empty"), nullptr);
}

TEST(AccessibilityTree, ConnectOnlyForReadyRowsAndTheStatusInTheLabel) {
    // ScopedEnv restores REMOTE_LIVE_SESSIONS when the test ends; setting it to 1 grants live
    // sessions for this test.
    remote::test::ScopedEnv env;
    env.set("REMOTE_LIVE_SESSIONS", "1");
    auto ssh = profile("alpha");
    ssh.favorite = true;
    ssh.user = "alice";
    auto rdp = profile("legacy", doc::ConnectionKind::Rdp, "desk.example.net");
    auto a = make_app({ssh, rdp}, 1280, 800);
    paint(*a);
    const AccessNode tree = accessibility_tree(*a);
    const AccessNode* ssh_row = find_access_node(tree, row_id(ssh, "select"));
    ASSERT_NE(ssh_row, nullptr);
    // The row label joins name, kind, user@host:port, availability and last use. The RDP row below
    // has no user, so it has no user@ part, and it shows port 3389.
    EXPECT_EQ(ssh_row->label, "alpha, SSH, alice@host.example.net:22, ready to connect, last used Never");
    ASSERT_NE(find_access_node(tree, row_id(ssh, "connect")), nullptr);
    const AccessNode* favorite = find_access_node(tree, row_id(ssh, "favorite"));
    ASSERT_NE(favorite, nullptr);
    EXPECT_EQ(favorite->label, "Remove from favourites");
    EXPECT_EQ(favorite->states.checked, std::optional<bool>(true));

    const AccessNode* rdp_row = find_access_node(tree, row_id(rdp, "select"));
    ASSERT_NE(rdp_row, nullptr);
    // An RDP row without a usable backend gets no connect node but keeps its edit node, and its
    // label carries the availability_message text.
    EXPECT_EQ(find_access_node(tree, row_id(rdp, "connect")), nullptr);
    EXPECT_EQ(rdp_row->label, "legacy, RDP, desk.example.net:3389, " +
                                  session::availability_message(session::TransportAvailability::BackendUnavailable,
                                                                doc::ConnectionKind::Rdp) +
                                  ", last used Never");
    ASSERT_NE(find_access_node(tree, row_id(rdp, "edit")), nullptr);
    EXPECT_FALSE(ssh_row->description.has_value());
    EXPECT_FALSE(rdp_row->description.has_value());

    // Without the grant the SSH row says, as its pill's tooltip does, what grants it.
    env.unset("REMOTE_LIVE_SESSIONS");
    // The tree is rebuilt without painting again after the variable is unset; the SSH row now
    // carries the hint as its description and loses its connect node.
    const AccessNode ungranted = accessibility_tree(*a);
    ssh_row = find_access_node(ungranted, row_id(ssh, "select"));
    ASSERT_NE(ssh_row, nullptr);
    EXPECT_EQ(ssh_row->description, std::optional<std::string>(session::kLiveSessionsHint));
    EXPECT_EQ(find_access_node(ungranted, row_id(ssh, "connect")), nullptr);
}

TEST(AccessibilityTree, EmptyListSaysWhy) {
    // Neither app is painted, and the empty-list node is there anyway; its label tells an empty
    // store apart from a search that matches nothing.
    auto empty = make_app({}, 1280, 800);
    const AccessNode empty_tree = accessibility_tree(*empty);
    EXPECT_EQ(find_access_node(empty_tree, "remote.list.empty")->label,
              "No machines yet. Add a connection to reach it over SSH, VNC, or the Velto relay.");
    auto filtered = make_app({profile("alpha")}, 1280, 800);
    filtered->list.search = "zzz";
    const AccessNode filtered_tree = accessibility_tree(*filtered);
    EXPECT_EQ(find_access_node(filtered_tree, "remote.list.empty")->label, "No machines match your search.");
}

// ---- the form, driven through semantic ids ----

class SemanticIds : public ::testing::Test {
protected:
    void SetUp() override {
        // vnc comes first and ssh second in every fixture's app.
        a = make_app({vnc, ssh}, 1280, 800);
        paint(*a);
    }
    // Returns whether the action was handled, and paints after each action so trees built next
    // reflect it.
    bool run(std::string_view id, const platform::SemanticArgument& argument = std::monostate{}) {
        const bool handled = app::run_semantic_action(*a, id, argument, doc);
        paint(*a);
        return handled;
    }
    // Ids of every text field in tree order, which is what the form tests compare.
    std::vector<std::string> field_ids() {
        std::vector<std::string> ids;
        const AccessNode tree = accessibility_tree(*a);
        for (const auto* n : nodes_of(tree, AccessRole::TextField)) ids.push_back(*n->id);
        return ids;
    }

    doc::ConnectionProfile vnc = profile("screen", doc::ConnectionKind::Vnc);
    doc::ConnectionProfile ssh = profile("shell");
    std::unique_ptr<app::RemoteApp> a;
    platform::Document doc{platform::ActorId{}};
};

TEST_F(SemanticIds, FormFieldsFollowTheKind) {
    // A new form starts with five fields, including user. Choosing VNC, with a Toggle argument
    // that kind ids accept, drops user. The third kind keeps only name and host, relabels host and
    // swaps the authentication group.
    ASSERT_TRUE(run("remote.connection.new"));
    EXPECT_EQ(field_ids(), (std::vector<std::string>{"remote.field:name", "remote.field:host", "remote.field:port",
                                                     "remote.field:user", "remote.field:group"}));
    ASSERT_TRUE(run("remote.kind:VNC", ArgumentKind::Toggle));
    EXPECT_EQ(field_ids(), (std::vector<std::string>{"remote.field:name", "remote.field:host", "remote.field:port",
                                                     "remote.field:group"}));
    ASSERT_TRUE(run("remote.kind:Velto"));
    EXPECT_EQ(field_ids(), (std::vector<std::string>{"remote.field:name", "remote.field:host"}));
    const AccessNode tree = accessibility_tree(*a);
    EXPECT_EQ(find_access_node(tree, "remote.field:host")->label, "Device node");
    EXPECT_EQ(find_access_node(tree, "remote.form.authentication"), nullptr);
    EXPECT_NE(find_access_node(tree, "remote.form.velto-authentication"), nullptr);
    EXPECT_EQ(find_access_node(tree, "remote.kind:Velto")->states.selected, std::optional<bool>(true));
    EXPECT_EQ(find_access_node(tree, "remote.form.heading")->label, "New connection");
}

TEST_F(SemanticIds, FieldTextsAndRefusals) {
    ASSERT_TRUE(run("remote.connection.new"));
    // Non-digits are dropped from port text, so "22a0b1" becomes "2201", and setting a field's
    // text also focuses it.
    EXPECT_TRUE(run("remote.field:port", std::string("22a0b1")));
    EXPECT_EQ(a->form.draft.port, "2201");
    EXPECT_EQ(a->chrome.focused_field, state::FormField::Port);
    const AccessNode tree = accessibility_tree(*a);
    const AccessNode* port = find_access_node(tree, "remote.field:port");
    EXPECT_EQ(port->value, std::optional<std::string>("2201"));
    EXPECT_TRUE(port->states.focused);
    // Focus alone moves focused_field without changing any text.
    EXPECT_TRUE(run("remote.field:name", ArgumentKind::Focus));
    EXPECT_EQ(a->chrome.focused_field, state::FormField::Name);

    ASSERT_TRUE(run("remote.kind:VNC"));
    // The draft is copied after switching to VNC, so every refused row below is checked against
    // this VNC draft, including public-key auth, which VNC refuses.
    const auto draft = a->form.draft;
    // Refused ids change nothing.
    const struct {
        std::string id;
        platform::SemanticArgument argument;
    } refused[] = {
        {"remote.auth:public-key", std::monostate{}},  // not for VNC
        {"remote.field:nickname", std::string("x")},
        {"remote.field:name", ArgumentKind::Toggle},
        {"remote.form.save", ArgumentKind::Activate},
        {"remote.device:x", std::monostate{}},
        {"remote.connection:not-a-uuid:edit", std::monostate{}},
        {"remote.connection:" + ssh.id.to_string() + ":launch", std::monostate{}},
        {"remote.connection:" + ssh.id.to_string() + ":edit", ArgumentKind::Focus},
        {"remote.unknown", std::monostate{}},
    };
    // Each refused id must report false, leave the draft equal and keep the form screen open.
    for (const auto& row : refused) {
        EXPECT_FALSE(run(row.id, row.argument)) << row.id;
        EXPECT_EQ(a->form.draft, draft) << row.id;
        EXPECT_TRUE(std::holds_alternative<state::FormScreen>(a->screen)) << row.id;
    }
}

TEST_F(SemanticIds, SearchTextReselectsAndSelectScrolls) {
    // "SHE" finds "shell", so the search ignores case, and the selection moves to the one match.
    EXPECT_TRUE(run("remote.field:search", std::string("SHE")));
    EXPECT_EQ(a->list.search, "SHE");
    EXPECT_EQ(a->list.selected, ssh.id);
    // Kind 9 selects only what the filtered list shows.
    EXPECT_FALSE(run(row_id(vnc, "select"), ArgumentKind::ScrollIntoView));
    EXPECT_EQ(a->list.selected, ssh.id);
    // Clearing the search shows vnc again, and the same scroll request is now handled and selects
    // it.
    EXPECT_TRUE(run("remote.field:search", std::string("")));
    EXPECT_TRUE(run(row_id(vnc, "select"), ArgumentKind::ScrollIntoView));
    EXPECT_EQ(a->list.selected, vnc.id);
}

TEST_F(SemanticIds, ConnectOpensTheConfirmationWhichTakesEveryCommand) {
    remote::test::ScopedEnv env;
    env.set("REMOTE_LIVE_SESSIONS", "1");
    // With the grant, connect opens a confirmation and starts no session yet.
    ASSERT_TRUE(run(row_id(ssh, "connect")));
    ASSERT_TRUE(a->chrome.confirmation.has_value());
    EXPECT_FALSE(a->live.session.has_value());
    const AccessNode tree = accessibility_tree(*a);
    const auto dialogs = nodes_of(tree, AccessRole::Dialog);
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_TRUE(dialogs[0]->states.modal);
    EXPECT_EQ(dialogs[0]->description,
              std::optional<std::string>("The target and access are rechecked before a remote session opens."));
    // Two children; the second, labelled Connect, is drawn.
    ASSERT_EQ(dialogs[0]->children.size(), 2u);
    EXPECT_EQ(dialogs[0]->children[1].label, "Connect");
    EXPECT_TRUE(dialogs[0]->children[1].bounds.has_value());
    // The dialog is the root's last child but one at most (a notice may follow).
    EXPECT_EQ(&tree.children.back(), dialogs[0]);

    // While the dialog is open, other commands are refused, and so is cancel with an Activate
    // argument; plain cancel closes it and leaves no dialog in the tree.
    EXPECT_FALSE(run("remote.form.save"));
    EXPECT_FALSE(run("remote.connection.new"));
    EXPECT_FALSE(run("remote.confirmation.cancel", ArgumentKind::Activate));
    EXPECT_TRUE(run("remote.confirmation.cancel"));
    EXPECT_FALSE(a->chrome.confirmation.has_value());
    const AccessNode after = accessibility_tree(*a);
    EXPECT_EQ(nodes_of(after, AccessRole::Dialog).size(), 0u);
}

TEST_F(SemanticIds, EditingOffersDeleteWhichAsksFirst) {
    // Editing shows the Edit heading and a delete node under the same row id.
    ASSERT_TRUE(run(row_id(ssh, "edit")));
    AccessNode tree = accessibility_tree(*a);
    EXPECT_EQ(find_access_node(tree, "remote.form.heading")->label, "Edit connection");
    ASSERT_NE(find_access_node(tree, row_id(ssh, "delete")), nullptr);
    // Delete opens a confirmation dialog instead of deleting, and the dialog's second child is
    // labelled Delete.
    ASSERT_TRUE(run(row_id(ssh, "delete")));
    tree = accessibility_tree(*a);
    const auto dialogs = nodes_of(tree, AccessRole::Dialog);
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_EQ(dialogs[0]->description,
              std::optional<std::string>("This removes the shared saved profile, not the remote machine."));
    EXPECT_EQ(dialogs[0]->children[1].label, "Delete");
}

}  // namespace
}  // namespace remote::ui::test
