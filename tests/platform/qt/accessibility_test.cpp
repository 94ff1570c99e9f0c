// The accessibility bridge: Qt's view of the application's tree, found again by stable keys
// across rebuilt trees, and node actions that run semantic ids.
#include "platform/qt/accessibility.h"

#include <gtest/gtest.h>

#include <QAccessibleActionInterface>
#include <QGuiApplication>
#include <QWindow>

#include "platform/document/document.h"

namespace remote::platform::qt {
namespace {

// A list whose rows can be removed; every action is recorded.
class ListApp final : public Application, public AutomationTarget {
public:
    std::vector<std::string> rows{"a", "b"};
    std::vector<std::string> ran;

    AutomationTarget* automation() override { return this; }
    std::expected<AccessNode, std::string> accessibility_tree() const override {
        AccessNode root{.role = AccessRole::Application, .label = "Remote"};
        AccessNode list{.role = AccessRole::List, .label = "Saved", .id = "list"};
        double y = 0;
        for (const auto& row : rows) {
            AccessNode item{.role = AccessRole::ListItem,
                            .label = "Row " + row,
                            .id = "row:" + row,
                            .actionable = true,
                            .states = {.selected = row == "b"}};
            if (row != "c") item.bounds = Rect{0, y, 100, y + 20};  // "c" is scrolled out of view
            y += 20;
            list.children.push_back(std::move(item));
        }
        root.children.push_back(AccessNode{
            .role = AccessRole::TextField, .label = "Search", .value = "se", .id = "field", .actionable = true});
        root.children.push_back(std::move(list));
        // The same command offered twice, and a node with neither id nor action.
        root.children.push_back(
            AccessNode{.role = AccessRole::Button, .label = "New", .id = "new", .actionable = true});
        root.children.push_back(
            AccessNode{.role = AccessRole::Button, .label = "New connection", .id = "new", .actionable = true});
        root.children.push_back(AccessNode{.role = AccessRole::ToggleButton,
                                           .label = "Fav",
                                           .id = "fav",
                                           .actionable = true,
                                           .states = {.checked = true}});
        return root;
    }
    std::expected<bool, std::string> semantic_action(std::string_view id, const SemanticArgument& argument,
                                                     Document&) override {
        std::string shown(id);
        if (const auto* text = std::get_if<std::string>(&argument)) shown += "=" + *text;
        ran.push_back(shown);
        return true;
    }
};

class Bridge : public ::testing::Test {
protected:
    ListApp app;
    Document doc{ActorId{}};
    QWindow window;
    int repaints = 0;
    AccessibilityBridge bridge{window, app, doc, [this] { ++repaints; }};

    QAccessibleInterface* child(QAccessibleInterface* parent, const QString& name) {
        for (int i = 0; i < parent->childCount(); ++i) {
            if (parent->child(i)->text(QAccessible::Name) == name) return parent->child(i);
        }
        return nullptr;
    }
};

TEST_F(Bridge, RootIsTheWindowWithTheApplicationsNodes) {
    QAccessibleInterface* root = bridge.root();
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->object(), &window);
    EXPECT_EQ(root->role(), QAccessible::Window);
    EXPECT_EQ(root->text(QAccessible::Name), "Remote");
    ASSERT_EQ(root->childCount(), 5);
    QAccessibleInterface* list = root->child(1);
    EXPECT_EQ(list->role(), QAccessible::List);
    EXPECT_EQ(list->parent(), root);
    EXPECT_EQ(root->indexOfChild(list), 1);
    ASSERT_EQ(list->childCount(), 2);
    QAccessibleInterface* b = list->child(1);
    EXPECT_EQ(b->role(), QAccessible::ListItem);
    EXPECT_TRUE(b->state().selected);
    EXPECT_FALSE(list->child(0)->state().selected);
    EXPECT_EQ(b->rect().size(), QSize(100, 20));
    EXPECT_EQ(root->child(0)->text(QAccessible::Value), "se");
    EXPECT_TRUE(root->child(0)->state().editable);
    EXPECT_TRUE(root->child(4)->state().checkable);
    EXPECT_TRUE(root->child(4)->state().checked);
    // Both places that offer one command are there, each its own node.
    EXPECT_NE(root->child(2), root->child(3));
    EXPECT_EQ(root->child(3)->text(QAccessible::Name), "New connection");
}

TEST_F(Bridge, NodesAreFoundAgainByKeyAfterTheTreeChanges) {
    QAccessibleInterface* list = bridge.root()->child(1);
    QAccessibleInterface* b = child(list, "Row b");
    ASSERT_NE(b, nullptr);
    // "a" goes away and "c" comes, out of view: "b" is the same interface at a new place.
    app.rows = {"b", "c"};
    bridge.invalidate();
    EXPECT_EQ(list->child(0), b);
    EXPECT_EQ(list->indexOfChild(b), 0);
    QAccessibleInterface* c = list->child(1);
    EXPECT_EQ(c->text(QAccessible::Name), "Row c");
    EXPECT_TRUE(c->rect().isNull());
    EXPECT_TRUE(c->state().invisible);
    // A node that went away answers as invalid and comes back as the same interface.
    app.rows = {"c"};
    bridge.invalidate();
    EXPECT_FALSE(b->isValid());
    EXPECT_EQ(b->text(QAccessible::Name), "");
    app.rows = {"b"};
    bridge.invalidate();
    EXPECT_TRUE(b->isValid());
    EXPECT_EQ(list->child(0), b);
}

TEST_F(Bridge, ActionsRunTheNodesSemanticId) {
    QAccessibleInterface* root = bridge.root();
    QAccessibleInterface* row = root->child(1)->child(0);
    auto* action = row->actionInterface();
    ASSERT_NE(action, nullptr);
    EXPECT_EQ(action->actionNames(), QStringList{QAccessibleActionInterface::pressAction()});
    EXPECT_EQ(action->localizedActionDescription(QAccessibleActionInterface::pressAction()), "row:a");
    action->doAction(QAccessibleActionInterface::pressAction());
    root->child(3)->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    root->child(4)->actionInterface()->doAction(QAccessibleActionInterface::toggleAction());
    root->child(0)->actionInterface()->doAction(QAccessibleActionInterface::setFocusAction());
    root->child(0)->setText(QAccessible::Value, "db");
    // An action a node does not offer runs nothing; the list has no action at all.
    row->actionInterface()->doAction(QAccessibleActionInterface::toggleAction());
    EXPECT_EQ(root->child(1)->actionInterface(), nullptr);
    EXPECT_EQ(app.ran, (std::vector<std::string>{"row:a", "new", "fav", "field", "field=db"}));
    EXPECT_EQ(repaints, 5);
}

}  // namespace
}  // namespace remote::platform::qt

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
