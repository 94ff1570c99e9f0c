#pragma once
// The accessibility tree as assistive technology sees it through Qt's accessibility bridge
// (AT-SPI on Linux). The application rebuilds its tree for every state, so no interface holds
// a node: each one holds a stable key (the node's id, or its place under its parent for nodes
// without one) and looks the node up in the latest tree whenever it is asked.
#include <QAccessible>
#include <QWindow>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/access.h"
#include "platform/app.h"
#include "platform/automation.h"

namespace remote::platform::qt {

class NodeAccessible;

// Where the bridge tells of changes: by default Qt's accessibility layer, while a client is
// attached to it.
struct AccessibilityListener {
    std::function<bool()> attached = [] { return QAccessible::isActive(); };
    std::function<void(QAccessibleEvent&)> tell = [](QAccessibleEvent& event) {
        QAccessible::updateAccessibility(&event);
    };
};

class AccessibilityBridge {
public:
    // `after_action` runs after a node's action ran (a document change has been passed to the
    // application by then), so the window can repaint.
    AccessibilityBridge(QWindow& window, Application& app, Document& doc, std::function<void()> after_action,
                        AccessibilityListener listener = {});
    ~AccessibilityBridge();
    AccessibilityBridge(const AccessibilityBridge&) = delete;
    AccessibilityBridge& operator=(const AccessibilityBridge&) = delete;

    // The window's accessible root: the application node with its children.
    QAccessibleInterface* root();
    // The state may have changed (a frame was painted, an action ran): the tree is rebuilt when
    // next asked. With a client attached it is rebuilt at once and compared with the one the
    // client last saw, and each difference is told as the event a native widget would send:
    // nodes added and removed, a new focus, changed names, descriptions, texts and states.
    void invalidate();

    // ---- what the node interfaces ask ----
    struct Entry {
        const AccessNode* node = nullptr;
        std::string parent;  // empty for the root
        std::vector<std::string> children;
    };
    const Entry* entry(const std::string& key);
    QAccessibleInterface* interface_for(const std::string& key);
    // Runs the node's semantic action, with a text for text fields; returns whether it was handled.
    bool activate(const std::string& key, const SemanticArgument& argument);
    // The key of the node that has the keyboard focus, if any.
    std::optional<std::string> focused_key();
    QWindow& window() const { return window_; }

    static constexpr const char* kRootKey = "";

private:
    // One build of the tree with its nodes indexed by key. The tree lives on the heap so that
    // the entries' node pointers survive moving the snapshot.
    struct Snapshot {
        std::unique_ptr<AccessNode> tree;
        std::unordered_map<std::string, Entry> entries;
        std::optional<std::string> focused;
    };
    Snapshot build() const;
    static void index(Snapshot& snapshot, const AccessNode& node, const std::string& key, const std::string& parent);
    void refresh();
    // Makes `next` current, telling listeners what differs from the current snapshot.
    void announce(Snapshot next);
    void tell(QAccessibleEvent&& event) { listener_.tell(event); }
    // The interface of a key that a client may already hold (one was handed out), or null.
    QAccessibleInterface* known_interface(const std::string& key) const;

    QWindow& window_;
    Application& app_;
    Document& doc_;
    std::function<void()> after_action_;
    AccessibilityListener listener_;
    bool stale_ = true;
    Snapshot current_;
    std::unordered_map<std::string, QAccessible::Id> interfaces_;
    QMetaObject::Connection activation_;
};

// The Qt role for a node's role (the root takes the window's).
QAccessible::Role qt_role(AccessRole role);

}  // namespace remote::platform::qt
