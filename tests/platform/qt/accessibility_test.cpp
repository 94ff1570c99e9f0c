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

// A list whose rows can be removed, a search field and a masked field; every action is recorded
// and a text given to the search field becomes its value.
class ListApp final : public Application, public AutomationTarget {
public:
    std::vector<std::string> rows{"a", "b"};
    std::vector<std::string> ran;
    std::string search = "se";
    std::optional<std::size_t> caret;  // the end of the search text when not given
    bool search_focused = false;
    std::string new_label = "New";
    bool favorite = true;
    std::string pin = "1234";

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
        root.children.push_back(AccessNode{.role = AccessRole::TextField,
                                           .label = "Search",
                                           .value = search,
                                           .caret = caret,
                                           .id = "field",
                                           .actionable = true,
                                           .states = {.focused = search_focused}});
        root.children.push_back(std::move(list));
        // The same command offered twice, and a node with neither id nor action.
        root.children.push_back(
            AccessNode{.role = AccessRole::Button, .label = new_label, .id = "new", .actionable = true});
        root.children.push_back(
            AccessNode{.role = AccessRole::Button, .label = "New connection", .id = "new", .actionable = true});
        root.children.push_back(AccessNode{.role = AccessRole::ToggleButton,
                                           .label = "Fav",
                                           .id = "fav",
                                           .actionable = true,
                                           .states = {.checked = favorite}});
        root.children.push_back(AccessNode{.role = AccessRole::TextField,
                                           .label = "PIN",
                                           .value = pin,
                                           .id = "pin",
                                           .actionable = true,
                                           .states = {.masked = true}});
        return root;
    }
    std::expected<bool, std::string> semantic_action(std::string_view id, const SemanticArgument& argument,
                                                     Document&) override {
        std::string shown(id);
        if (const auto* text = std::get_if<std::string>(&argument)) {
            shown += "=" + *text;
            if (id == "field") search = *text;
        }
        ran.push_back(shown);
        return true;
    }
};

// What the bridge told Qt's accessibility layer, one line per event.
std::vector<std::string> told;

void record(QAccessibleEvent& event) {
    QAccessibleInterface* iface = event.accessibleInterface();
    std::string line = iface != nullptr ? iface->text(QAccessible::Name).toStdString() : "?";
    switch (event.type()) {
    case QAccessible::ObjectCreated: line = "created " + line; break;
    case QAccessible::ObjectDestroyed: line = "destroyed " + line; break;
    case QAccessible::NameChanged: line = "name " + line; break;
    case QAccessible::Focus: line = "focus " + line; break;
    case QAccessible::SelectionAdd: line = "selected " + line; break;
    case QAccessible::SelectionRemove: line = "unselected " + line; break;
    case QAccessible::StateChanged: {
        const auto changed = static_cast<QAccessibleStateChangeEvent&>(event).changedStates();
        line = std::string(changed.checked ? "checked " : "") + (changed.focused ? "focused " : "") + line;
        break;
    }
    case QAccessible::TextCaretMoved:
        line = "caret " + line + " " + std::to_string(static_cast<QAccessibleTextCursorEvent&>(event).cursorPosition());
        break;
    case QAccessible::TextUpdated: {
        const auto& text = static_cast<QAccessibleTextUpdateEvent&>(event);
        line = "text " + line + " @" + std::to_string(text.changePosition()) + " -" + text.textRemoved().toStdString() +
               " +" + text.textInserted().toStdString();
        break;
    }
    default: line = "other " + std::to_string(event.type()) + " " + line;
    }
    told.push_back(line);
}

class Bridge : public ::testing::Test {
protected:
    ListApp app;
    Document doc{ActorId{}};
    QWindow window;
    int repaints = 0;
    bool listening = false;
    AccessibilityBridge bridge{window, app, doc, [this] { ++repaints; },
                               AccessibilityListener{[this] { return listening; }, record}};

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
    ASSERT_EQ(root->childCount(), 6);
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

TEST_F(Bridge, TextFieldsReadAndEditTheirValueAsText) {
    QAccessibleInterface* root = bridge.root();
    QAccessibleInterface* search = root->child(0);
    QAccessibleTextInterface* text = search->textInterface();
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text->text(0, -1), "se");
    EXPECT_EQ(text->characterCount(), 2);
    EXPECT_EQ(text->cursorPosition(), 2);
    // The caret is a byte offset in the tree and a UTF-16 offset to Qt.
    app.search = "x\U0001F600y";
    app.caret = 5;
    bridge.invalidate();
    EXPECT_EQ(text->cursorPosition(), 3);
    app.search = "se";
    app.caret.reset();
    bridge.invalidate();
    // Offsets out of the text are clamped, never read past it.
    EXPECT_EQ(text->text(1, 99), "e");
    EXPECT_EQ(text->text(-4, 1), "s");
    EXPECT_EQ(text->text(5, 1), "");
    // Each edit sets the whole value through the field's semantic id.
    QAccessibleEditableTextInterface* edit = search->editableTextInterface();
    ASSERT_NE(edit, nullptr);
    edit->insertText(2, "x");
    edit->deleteText(0, 1);
    edit->replaceText(0, -1, "db");
    edit->insertText(99, "!");
    EXPECT_EQ(app.ran, (std::vector<std::string>{"field=sex", "field=ex", "field=db", "field=db!"}));
    EXPECT_EQ(text->text(0, -1), "db!");

    // A masked field offers editing but never gives its text away.
    QAccessibleInterface* pin = root->child(5);
    ASSERT_NE(pin->textInterface(), nullptr);
    EXPECT_TRUE(pin->state().passwordEdit);
    EXPECT_EQ(pin->textInterface()->characterCount(), 0);
    EXPECT_EQ(pin->textInterface()->text(0, -1), "");
    EXPECT_EQ(pin->text(QAccessible::Value), "");
    pin->editableTextInterface()->insertText(0, "99");
    EXPECT_EQ(app.ran.back(), "pin=99");

    // Only text fields are text.
    EXPECT_EQ(root->child(2)->textInterface(), nullptr);
    EXPECT_EQ(root->child(2)->editableTextInterface(), nullptr);
}

class Events : public Bridge {
protected:
    void SetUp() override {
        told.clear();
        listening = true;
        bridge.root()->child(1)->child(0);  // a client has seen the tree and row "a"
    }
};

TEST_F(Events, ChangesAreToldAsNativeWidgetsTellThem) {
    bridge.invalidate();
    EXPECT_TRUE(told.empty()) << "nothing changed, nothing told";

    app.rows = {"b", "c"};
    app.new_label = "Add";
    app.favorite = false;
    app.search = "sea";
    app.search_focused = true;
    bridge.invalidate();
    EXPECT_EQ(told, (std::vector<std::string>{"destroyed Row a", "text Search @2 - +a", "caret Search 3",
                                              "created Row c", "name Add", "checked Fav", "focus Search"}));

    told.clear();
    app.search_focused = false;
    bridge.invalidate();
    EXPECT_EQ(told, (std::vector<std::string>{"focused Search"}));

    // "a" comes back; "b" goes, but no client ever held it, so its going is not told.
    told.clear();
    app.rows = {"a", "c"};
    bridge.invalidate();
    EXPECT_EQ(told, (std::vector<std::string>{"created Row a"}));
}

TEST_F(Events, TextChangesNameOnlyTheChangedRun) {
    struct Row {
        std::string before, after;
        std::vector<std::string> told;
    };
    const Row rows[] = {
        {"se", "sea", {"text Search @2 - +a", "caret Search 3"}},
        {"sea", "sa", {"text Search @1 -e +", "caret Search 2"}},
        {"aa", "aaa", {"text Search @2 - +a", "caret Search 3"}},
        {"abc", "xyz", {"text Search @0 -abc +xyz"}},
        // A changed character outside the basic plane is replaced whole, never half a pair.
        {"x\U0001F600", "x\U0001F601", {"text Search @1 -\U0001F600 +\U0001F601"}},
    };
    for (const Row& row : rows) {
        app.search = row.before;
        bridge.invalidate();
        told.clear();
        app.search = row.after;
        bridge.invalidate();
        EXPECT_EQ(told, row.told) << row.before << " -> " << row.after;
    }
    // The caret moving over unchanged text is told alone.
    told.clear();
    app.caret = 1;
    bridge.invalidate();
    EXPECT_EQ(told, (std::vector<std::string>{"caret Search 1"}));
    // A masked field's text changes are never told.
    told.clear();
    app.pin = "12345";
    bridge.invalidate();
    EXPECT_TRUE(told.empty());
}

}  // namespace
}  // namespace remote::platform::qt

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
