#include "platform/qt/accessibility.h"

#include <QAccessibleActionInterface>
#include <QGuiApplication>
#include <QRect>
#include <algorithm>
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

namespace {

// Whether assistive technology reads the node as text: a text field, or a terminal with its
// lines (read-only).
bool reads_as_text(const AccessNode& node) {
    return node.role == AccessRole::TextField || (node.role == AccessRole::Terminal && node.value);
}

// What a text field shows assistive technology: its value, or nothing when it is masked.
QString field_text(const AccessNode& node) {
    if (node.states.masked || !node.value) return {};
    return QString::fromStdString(*node.value);
}

// Where a text field's caret is, in the UTF-16 units of field_text().
int field_caret(const AccessNode& node) {
    if (node.states.masked || !node.value) return 0;
    const std::string& value = *node.value;
    const std::size_t caret = std::min(node.caret.value_or(value.size()), value.size());
    return static_cast<int>(QString::fromUtf8(value.data(), static_cast<qsizetype>(caret)).size());
}

// The one run of text that differs between two values: the longest common start and end are
// kept, and a surrogate pair is never split between the kept and the changed part.
struct TextChange {
    int position = 0;
    QString removed;
    QString inserted;
};

TextChange text_change(const QString& was, const QString& now) {
    const qsizetype shorter = std::min(was.size(), now.size());
    qsizetype prefix = 0;
    while (prefix < shorter && was[prefix] == now[prefix]) ++prefix;
    if (prefix > 0 && was[prefix - 1].isHighSurrogate()) --prefix;
    qsizetype suffix = 0;
    while (suffix < shorter - prefix && was[was.size() - 1 - suffix] == now[now.size() - 1 - suffix]) ++suffix;
    if (suffix > 0 && was[was.size() - suffix].isLowSurrogate()) --suffix;
    return {static_cast<int>(prefix), was.mid(prefix, was.size() - prefix - suffix),
            now.mid(prefix, now.size() - prefix - suffix)};
}

}  // namespace

// One node, found again by its key in whatever tree is current. Text fields also answer as
// text (their value) and as editable text (an edit sets the field to the edited value).
class NodeAccessible final : public QAccessibleInterface,
                             public QAccessibleActionInterface,
                             public QAccessibleTextInterface,
                             public QAccessibleEditableTextInterface {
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
    QAccessibleInterface* focusChild() const override {
        if (!is_root()) return nullptr;
        const auto key = bridge_.focused_key();
        return key ? bridge_.interface_for(*key) : nullptr;
    }

    QString text(QAccessible::Text t) const override {
        const auto* e = entry();
        if (e == nullptr) return {};
        const AccessNode& n = *e->node;
        switch (t) {
        case QAccessible::Name: return QString::fromStdString(n.label);
        case QAccessible::Description: return n.description ? QString::fromStdString(*n.description) : QString();
        case QAccessible::Value:
            if (reads_as_text(n)) return field_text(n);
            return n.value ? QString::fromStdString(*n.value) : QString();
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
        if (n.role == AccessRole::Terminal && n.value) s.readOnly = true;
        s.passwordEdit = n.states.masked;
        return s;
    }

    void* interface_cast(QAccessible::InterfaceType type) override {
        const auto* e = entry();
        if (e == nullptr) return nullptr;
        const bool field = reads_as_text(*e->node);
        const bool runs = e->node->role == AccessRole::TextField && e->node->actionable && e->node->id;
        switch (type) {
        case QAccessible::ActionInterface:
            return e->node->actionable ? static_cast<QAccessibleActionInterface*>(this) : nullptr;
        case QAccessible::TextInterface: return field ? static_cast<QAccessibleTextInterface*>(this) : nullptr;
        case QAccessible::EditableTextInterface:
            return field && runs ? static_cast<QAccessibleEditableTextInterface*>(this) : nullptr;
        default: return nullptr;
        }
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

    // ---- text: the field's value and caret; the tree carries no selection ----
    void selection(int, int* start, int* end) const override { *start = *end = 0; }
    int selectionCount() const override { return 0; }
    void addSelection(int, int) override {}
    void removeSelection(int) override {}
    void setSelection(int, int, int) override {}
    int cursorPosition() const override {
        const auto* e = entry();
        return e == nullptr ? 0 : field_caret(*e->node);
    }
    void setCursorPosition(int) override {}
    QString text(int start, int end) const override {
        const QString all = value_text();
        const auto [from, to] = clamp_range(all, start, end);
        return all.mid(from, to - from);
    }
    int characterCount() const override { return static_cast<int>(value_text().size()); }
    QRect characterRect(int) const override { return {}; }
    int offsetAtPoint(const QPoint&) const override { return -1; }
    void scrollToSubstring(int, int) override {}
    QString attributes(int, int* start, int* end) const override {
        *start = 0;
        *end = characterCount();
        return {};
    }

    // ---- editable text: every edit sets the whole value through the field's semantic id ----
    void deleteText(int start, int end) override { edit(start, end, {}); }
    void insertText(int offset, const QString& text) override { edit(offset, offset, text); }
    void replaceText(int start, int end, const QString& text) override { edit(start, end, text); }

private:
    bool is_root() const { return key_ == AccessibilityBridge::kRootKey; }
    QString value_text() const {
        const auto* e = entry();
        return e == nullptr ? QString() : field_text(*e->node);
    }
    // Offsets from a client are clamped to the text; an end of -1 means the end of the text.
    static std::pair<int, int> clamp_range(const QString& text, int start, int end) {
        const int size = static_cast<int>(text.size());
        const int from = std::clamp(start, 0, size);
        return {from, end < 0 ? size : std::clamp(end, from, size)};
    }
    void edit(int start, int end, const QString& with) {
        QString text = value_text();
        const auto [from, to] = clamp_range(text, start, end);
        text.replace(from, to - from, with);
        bridge_.activate(key_, text.toStdString());
    }
    const AccessibilityBridge::Entry* entry() const { return bridge_.entry(key_); }

    AccessibilityBridge& bridge_;
    std::string key_;
};

AccessibilityBridge::AccessibilityBridge(QWindow& window, Application& app, Document& doc,
                                         std::function<void()> after_action, AccessibilityListener listener)
    : window_(window), app_(app), doc_(doc), after_action_(std::move(after_action)), listener_(std::move(listener)) {
    // A window that comes to the front tells where its keyboard focus is, as a native one does.
    activation_ = QObject::connect(&window_, &QWindow::activeChanged, [this] {
        if (!window_.isActive() || !listener_.attached()) return;
        if (const auto key = focused_key()) tell(QAccessibleEvent(interface_for(*key), QAccessible::Focus));
    });
}

AccessibilityBridge::~AccessibilityBridge() {
    QObject::disconnect(activation_);
    for (const auto& [key, id] : interfaces_) QAccessible::deleteAccessibleInterface(id);
}

QAccessibleInterface* AccessibilityBridge::root() {
    return interface_for(kRootKey);
}

void AccessibilityBridge::invalidate() {
    // Nobody listens unless an accessibility client is attached: the tree waits until asked.
    if (!listener_.attached()) {
        stale_ = true;
        return;
    }
    // A tree no client has seen yet has nothing to compare with.
    if (!current_.tree) {
        refresh();
        return;
    }
    // The old tree keeps answering while what left it is told.
    stale_ = false;
    announce(build());
}

AccessibilityBridge::Snapshot AccessibilityBridge::build() const {
    Snapshot snapshot;
    if (AutomationTarget* target = app_.automation()) {
        if (auto tree = target->accessibility_tree()) snapshot.tree = std::make_unique<AccessNode>(std::move(*tree));
    }
    if (!snapshot.tree) {
        snapshot.tree = std::make_unique<AccessNode>();
        snapshot.tree->role = AccessRole::Application;
        snapshot.tree->label = QGuiApplication::applicationDisplayName().toStdString();
    }
    index(snapshot, *snapshot.tree, kRootKey, kRootKey);
    return snapshot;
}

void AccessibilityBridge::refresh() {
    current_ = build();
    stale_ = false;
}

void AccessibilityBridge::index(Snapshot& snapshot, const AccessNode& node, const std::string& key,
                                const std::string& parent) {
    Entry& e = snapshot.entries[key];
    e.node = &node;
    e.parent = parent;
    if (node.states.focused && !snapshot.focused) snapshot.focused = key;
    for (const AccessNode& child : node.children) {
        // A node is known by its id; one without an id by its role and label under its
        // parent. The same id twice (one command offered in two places) is told apart by
        // its order.
        std::string base = child.id ? "#" + *child.id : key + "/" + access_role_name(child.role) + ":" + child.label;
        std::string child_key = base;
        for (int n = 2; snapshot.entries.contains(child_key); ++n) child_key = base + "~" + std::to_string(n);
        snapshot.entries[key].children.push_back(child_key);
        snapshot.entries[child_key];  // reserve the key before its own children take theirs
        index(snapshot, child, child_key, key);
    }
}

namespace {

// Visits a snapshot's keys in document order.
template <typename Entries, typename Visit>
void each_key(const Entries& entries, const std::string& key, const Visit& visit) {
    const auto it = entries.find(key);
    if (it == entries.end()) return;
    visit(key, it->second);
    for (const std::string& child : it->second.children) each_key(entries, child, visit);
}

}  // namespace

void AccessibilityBridge::announce(Snapshot next) {
    // A node is new (or gone) to a snapshot when that snapshot lacks it or has it under
    // another parent; a moved node is told as removed from one place and added at the other.
    const auto lacks = [](const Snapshot& in, const std::string& key, const Entry& e) {
        const auto it = in.entries.find(key);
        return it == in.entries.end() || it->second.parent != e.parent;
    };
    const auto top_of_change = [&](const Snapshot& in, const Snapshot& other, const std::string& key, const Entry& e) {
        if (key == kRootKey || !lacks(other, key, e)) return false;
        if (e.parent == kRootKey) return true;
        const Entry& parent = in.entries.at(e.parent);
        return !lacks(other, e.parent, parent);
    };

    // Removed subtrees are told while the old tree still answers for them, and only where a
    // client may hold the node.
    each_key(current_.entries, kRootKey, [&](const std::string& key, const Entry& e) {
        if (!top_of_change(current_, next, key, e)) return;
        if (QAccessibleInterface* iface = known_interface(key))
            tell(QAccessibleEvent(iface, QAccessible::ObjectDestroyed));
    });

    Snapshot previous = std::exchange(current_, std::move(next));
    stale_ = false;

    each_key(current_.entries, kRootKey, [&](const std::string& key, const Entry& e) {
        if (top_of_change(current_, previous, key, e)) {
            tell(QAccessibleEvent(interface_for(key), QAccessible::ObjectCreated));
            return;
        }
        const auto it = previous.entries.find(key);
        if (it == previous.entries.end() || lacks(previous, key, e)) return;
        const AccessNode& was = *it->second.node;
        const AccessNode& now = *e.node;
        QAccessibleInterface* iface = nullptr;
        const auto node = [&] { return iface != nullptr ? iface : (iface = interface_for(key)); };
        if (was.label != now.label) tell(QAccessibleEvent(node(), QAccessible::NameChanged));
        if (was.description != now.description) tell(QAccessibleEvent(node(), QAccessible::DescriptionChanged));
        if (reads_as_text(now)) {
            const QString before = field_text(was);
            const QString after = field_text(now);
            if (before != after) {
                const TextChange change = text_change(before, after);
                tell(QAccessibleTextUpdateEvent(node(), change.position, change.removed, change.inserted));
            }
            if (field_caret(was) != field_caret(now)) tell(QAccessibleTextCursorEvent(node(), field_caret(now)));
        }
        QAccessible::State changed;
        changed.checked = was.states.checked != now.states.checked;
        changed.expanded = was.states.expanded != now.states.expanded;
        if (changed.checked || changed.expanded) tell(QAccessibleStateChangeEvent(node(), changed));
        if (was.states.selected != now.states.selected) {
            tell(QAccessibleEvent(node(), now.states.selected.value_or(false) ? QAccessible::SelectionAdd
                                                                              : QAccessible::SelectionRemove));
        }
    });

    // Focus last, once the node it lands on has been announced.
    if (current_.focused == previous.focused) return;
    if (current_.focused) {
        tell(QAccessibleEvent(interface_for(*current_.focused), QAccessible::Focus));
    } else if (QAccessibleInterface* iface = known_interface(*previous.focused); iface != nullptr && iface->isValid()) {
        QAccessible::State changed;
        changed.focused = true;
        tell(QAccessibleStateChangeEvent(iface, changed));
    }
}

const AccessibilityBridge::Entry* AccessibilityBridge::entry(const std::string& key) {
    if (stale_) refresh();
    const auto it = current_.entries.find(key);
    return it == current_.entries.end() ? nullptr : &it->second;
}

std::optional<std::string> AccessibilityBridge::focused_key() {
    if (stale_) refresh();
    return current_.focused;
}

QAccessibleInterface* AccessibilityBridge::interface_for(const std::string& key) {
    if (QAccessibleInterface* known = known_interface(key)) return known;
    auto* iface = new NodeAccessible(*this, key);
    interfaces_[key] = QAccessible::registerAccessibleInterface(iface);
    return iface;
}

QAccessibleInterface* AccessibilityBridge::known_interface(const std::string& key) const {
    const auto it = interfaces_.find(key);
    return it == interfaces_.end() ? nullptr : QAccessible::accessibleInterface(it->second);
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
