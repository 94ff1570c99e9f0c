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

class AccessibilityBridge {
public:
    // `after_action` runs after a node's action ran (a document change has been passed to the
    // application by then), so the window can repaint.
    AccessibilityBridge(QWindow& window, Application& app, Document& doc, std::function<void()> after_action);
    ~AccessibilityBridge();
    AccessibilityBridge(const AccessibilityBridge&) = delete;
    AccessibilityBridge& operator=(const AccessibilityBridge&) = delete;

    // The window's accessible root: the application node with its children.
    QAccessibleInterface* root();
    // The state may have changed (a frame was painted, an action ran): the tree is rebuilt when
    // next asked, and listeners hear of a changed structure.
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
    QWindow& window() const { return window_; }

    static constexpr const char* kRootKey = "";

private:
    void refresh();
    void index(const AccessNode& node, const std::string& key, const std::string& parent);

    QWindow& window_;
    Application& app_;
    Document& doc_;
    std::function<void()> after_action_;
    bool stale_ = true;
    std::optional<AccessNode> tree_;
    std::string last_shape_;  // the tree's JSON, to tell listeners only of real changes
    std::unordered_map<std::string, Entry> entries_;
    std::unordered_map<std::string, QAccessible::Id> interfaces_;
};

// The Qt role for a node's role (the root takes the window's).
QAccessible::Role qt_role(AccessRole role);

}  // namespace remote::platform::qt
