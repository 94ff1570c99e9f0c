#include "platform/qt/accessibility.h"

#include <QAccessibleActionInterface>
#include <QGuiApplication>
#include <QRect>
#include <cmath>

#include "platform/document/document.h"

namespace remote::platform::qt {

QAccessible::Role qt_role(AccessRole role) {
    switch (role) {
    case AccessRole::Application: return QAccessible::Window;
    case AccessRole::Region: return QAccessible::Section;
    case AccessRole::Navigation: return QAccessible::Grouping;
    case AccessRole::Group: return QAccessible::Grouping;
    case AccessRole::Heading: return QAccessible::StaticText;  // this Qt has no heading role
    case AccessRole::Button: return QAccessible::Button;
    case AccessRole::ToggleButton: return QAccessible::Button;  // with the checkable state
    case AccessRole::TextField: return QAccessible::EditableText;
    case AccessRole::List: return QAccessible::List;
    case AccessRole::ListItem: return QAccessible::ListItem;
    case AccessRole::RadioGroup: return QAccessible::Grouping;
    case AccessRole::RadioOption: return QAccessible::RadioButton;
    case AccessRole::Option: return QAccessible::ListItem;
    case AccessRole::Note: return QAccessible::StaticText;
    case AccessRole::Alert: return QAccessible::AlertMessage;
    case AccessRole::Status: return QAccessible::StatusBar;
    case AccessRole::Dialog: return QAccessible::Dialog;
    case AccessRole::Terminal: return QAccessible::Terminal;
    case AccessRole::RemoteDesktop: return QAccessible::Canvas;
    case AccessRole::StatusText: return QAccessible::StaticText;
    }
    return QAccessible::Grouping;
}

// One node, found again by its key in whatever tree is current.
class NodeAccessible final : public QAccessibleInterface, public QAccessibleActionInterface {
public:
    NodeAccessible(AccessibilityBridge& bridge, std::string key) : bridge_(bridge), key_(std::move(key)) {}

    bool isValid() const override { return entry() != nullptr; }
    // Only the root stands for a Qt object (the window); the nodes are the application's own.
    QObject* object() const override { return is_root() ? &bridge_.window() : nullptr; }
    QWindow* window() const override { return &bridge_.window(); }

    QAccessibleInterface* parent() const override {
        const auto* e = entry();
        if (e == nullptr || is_root()) return nullptr;
        return bridge_.interface_for(e->parent);
    }
    int childCount() const override {
        const auto* e = entry();
        return e == nullptr ? 0 : static_cast<int>(e->children.size());
    }
    QAccessibleInterface* child(int index) const override {
        const auto* e = entry();
        if (e == nullptr || index < 0 || index >= static_cast<int>(e->children.size())) return nullptr;
        return bridge_.interface_for(e->children[static_cast<std::size_t>(index)]);
    }
    int indexOfChild(const QAccessibleInterface* child) const override {
        const auto* e = entry();
        const auto* node = dynamic_cast<const NodeAccessible*>(child);
        if (e == nullptr || node == nullptr) return -1;
        for (std::size_t i = 0; i < e->children.size(); ++i) {
            if (e->children[i] == node->key_) return static_cast<int>(i);
        }
        return -1;
    }
    QAccessibleInterface* childAt(int x, int y) const override {
        for (int i = childCount() - 1; i >= 0; --i) {
            QAccessibleInterface* c = child(i);
            if (c != nullptr && c->rect().contains(x, y)) return c;
        }
        return nullptr;
    }

    QString text(QAccessible::Text t) const override {
        const auto* e = entry();
        if (e == nullptr) return {};
        const AccessNode& n = *e->node;
        switch (t) {
        case QAccessible::Name: return QString::fromStdString(n.label);
        case QAccessible::Description: return n.description ? QString::fromStdString(*n.description) : QString();
        case QAccessible::Value: return n.value ? QString::fromStdString(*n.value) : QString();
        default: return {};
        }
    }
    void setText(QAccessible::Text t, const QString& text) override {
        const auto* e = entry();
        if (t == QAccessible::Value && e != nullptr && e->node->role == AccessRole::TextField) {
            bridge_.activate(key_, text.toStdString());
        }
    }
    QRect rect() const override {
        const auto* e = entry();
        if (e == nullptr) return {};
        if (is_root()) return QRect(bridge_.window().mapToGlobal(QPoint(0, 0)), bridge_.window().size());
        if (!e->node->bounds) return {};
        const Rect& b = *e->node->bounds;
        const QPoint origin = bridge_.window().mapToGlobal(
            QPoint(static_cast<int>(std::floor(b.x0)), static_cast<int>(std::floor(b.y0))));
        return QRect(origin, QSize(static_cast<int>(std::ceil(b.width())), static_cast<int>(std::ceil(b.height()))));
    }
    QAccessible::Role role() const override {
        const auto* e = entry();
        return e == nullptr ? QAccessible::NoRole : qt_role(e->node->role);
    }
    QAccessible::State state() const override {
        QAccessible::State s;
        const auto* e = entry();
        if (e == nullptr) {
            s.invalid = true;
            return s;
        }
        const AccessNode& n = *e->node;
        if (!is_root() && !n.bounds) s.invisible = s.offscreen = true;
        if (n.actionable) s.focusable = true;
        if (n.states.selected) {
            s.selectable = true;
            s.selected = *n.states.selected;
        }
        if (n.states.checked) {
            s.checkable = true;
            s.checked = *n.states.checked;
        }
        if (n.role == AccessRole::ToggleButton) s.checkable = true;
        if (n.states.expanded) {
            s.expandable = true;
            s.expanded = *n.states.expanded;
            s.collapsed = !*n.states.expanded;
        }
        s.focused = n.states.focused;
        s.modal = n.states.modal;
        if (n.states.live) s.active = true;
        if (n.role == AccessRole::TextField) s.editable = true;
        return s;
    }

    void* interface_cast(QAccessible::InterfaceType type) override {
        const auto* e = entry();
        if (type == QAccessible::ActionInterface && e != nullptr && e->node->actionable) {
            return static_cast<QAccessibleActionInterface*>(this);
        }
        return nullptr;
    }

    // The default action runs the node's semantic id with no argument.
    QStringList actionNames() const override {
        const auto* e = entry();
        if (e == nullptr || !e->node->actionable) return {};
        if (e->node->role == AccessRole::TextField) return {setFocusAction()};
        if (e->node->role == AccessRole::ToggleButton) return {toggleAction()};
        return {pressAction()};
    }
    void doAction(const QString& name) override {
        if (actionNames().contains(name)) bridge_.activate(key_, std::monostate{});
    }
    QStringList keyBindingsForAction(const QString&) const override { return {}; }
    // The action's description is the semantic id it runs: automation finds a node by it.
    QString localizedActionDescription(const QString& name) const override {
        const auto* e = entry();
        if (e == nullptr || !e->node->id || !actionNames().contains(name)) return {};
        return QString::fromStdString(*e->node->id);
    }

private:
    bool is_root() const { return key_ == AccessibilityBridge::kRootKey; }
    const AccessibilityBridge::Entry* entry() const { return bridge_.entry(key_); }

    AccessibilityBridge& bridge_;
    std::string key_;
};

AccessibilityBridge::AccessibilityBridge(QWindow& window, Application& app, Document& doc,
                                         std::function<void()> after_action)
    : window_(window), app_(app), doc_(doc), after_action_(std::move(after_action)) {}

AccessibilityBridge::~AccessibilityBridge() {
    for (const auto& [key, id] : interfaces_) QAccessible::deleteAccessibleInterface(id);
}

QAccessibleInterface* AccessibilityBridge::root() {
    return interface_for(kRootKey);
}

void AccessibilityBridge::invalidate() {
    stale_ = true;
    // Nobody listens unless an accessibility client is attached: then rebuild at once and tell
    // it when the structure or the texts changed.
    if (!QAccessible::isActive()) return;
    refresh();
    const std::string shape = tree_ ? access_tree_json(*tree_).dump() : std::string();
    if (shape == last_shape_) return;
    last_shape_ = shape;
    QAccessibleEvent event(root(), QAccessible::ObjectReorder);
    QAccessible::updateAccessibility(&event);
}

void AccessibilityBridge::refresh() {
    stale_ = false;
    entries_.clear();
    tree_.reset();
    if (AutomationTarget* target = app_.automation()) {
        if (auto tree = target->accessibility_tree()) tree_ = std::move(*tree);
    }
    if (!tree_) {
        tree_.emplace();
        tree_->role = AccessRole::Application;
        tree_->label = QGuiApplication::applicationDisplayName().toStdString();
    }
    index(*tree_, kRootKey, kRootKey);
}

void AccessibilityBridge::index(const AccessNode& node, const std::string& key, const std::string& parent) {
    Entry& e = entries_[key];
    e.node = &node;
    e.parent = parent;
    for (const AccessNode& child : node.children) {
        // A node is known by its id; one without an id by its role and label under its
        // parent. The same id twice (one command offered in two places) is told apart by
        // its order.
        std::string base = child.id ? "#" + *child.id : key + "/" + access_role_name(child.role) + ":" + child.label;
        std::string child_key = base;
        for (int n = 2; entries_.contains(child_key); ++n) child_key = base + "~" + std::to_string(n);
        e.children.push_back(child_key);
        entries_[child_key];  // reserve the key before its own children take theirs
        index(child, child_key, key);
    }
}

const AccessibilityBridge::Entry* AccessibilityBridge::entry(const std::string& key) {
    if (stale_) refresh();
    const auto it = entries_.find(key);
    return it == entries_.end() ? nullptr : &it->second;
}

QAccessibleInterface* AccessibilityBridge::interface_for(const std::string& key) {
    if (const auto it = interfaces_.find(key); it != interfaces_.end())
        return QAccessible::accessibleInterface(it->second);
    auto* iface = new NodeAccessible(*this, key);
    interfaces_[key] = QAccessible::registerAccessibleInterface(iface);
    return iface;
}

bool AccessibilityBridge::activate(const std::string& key, const SemanticArgument& argument) {
    const Entry* e = entry(key);
    AutomationTarget* target = app_.automation();
    if (e == nullptr || !e->node->actionable || !e->node->id || target == nullptr) return false;
    const std::string id = *e->node->id;
    const std::size_t changes = doc_.change_count();
    const auto handled = target->semantic_action(id, argument, doc_);
    if (doc_.change_count() != changes) app_.document_changed(doc_);
    invalidate();
    if (after_action_) after_action_();
    return handled.value_or(false);
}

}  // namespace remote::platform::qt
