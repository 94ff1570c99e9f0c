/*
 * Names accessibility roles and searches accessibility trees. Both searches recurse depth first,
 * visiting a parent before its children, so recursion depth follows how deeply the tree nests.
 * semantic_action_bindings collects the nodes that automation can activate, and find_access_node
 * looks up any node by its id text.
 */
#include "platform/access.h"

namespace remote::platform {

const char* access_role_name(AccessRole role) {
    switch (role) {
    case AccessRole::Application: return "application";
    case AccessRole::Region: return "region";
    case AccessRole::Navigation: return "navigation";
    case AccessRole::Group: return "group";
    case AccessRole::Heading: return "heading";
    case AccessRole::Button: return "button";
    case AccessRole::ToggleButton: return "toggle button";
    case AccessRole::TextField: return "text field";
    case AccessRole::List: return "list";
    case AccessRole::ListItem: return "list item";
    case AccessRole::RadioGroup: return "radio group";
    case AccessRole::RadioOption: return "radio option";
    case AccessRole::Option: return "option";
    case AccessRole::Note: return "note";
    case AccessRole::Alert: return "alert";
    case AccessRole::Status: return "status";
    case AccessRole::Dialog: return "dialog";
    case AccessRole::Terminal: return "terminal";
    case AccessRole::RemoteDesktop: return "remote desktop";
    case AccessRole::StatusText: return "status text";
    }
    // Reached only for values outside the enumerators; it gives the same name as the default node
    // role, Group.
    return "group";
}

// Rvalue-qualified so it chains on a temporary node; it replaces any existing children rather than
// appending to them.
AccessNode AccessNode::with_children(std::vector<AccessNode> nodes) && {
    children = std::move(nodes);
    return std::move(*this);
}

namespace {

void collect(const AccessNode& node, std::vector<SemanticBinding>& out) {
    // An actionable node without an id is skipped, but its children are still searched.
    if (node.actionable && node.id.has_value()) out.push_back({*node.id, node.role, node.label, node.bounds});
    for (const auto& child : node.children) collect(child, out);
}

}  // namespace

std::vector<SemanticBinding> semantic_action_bindings(const AccessNode& root) {
    std::vector<SemanticBinding> out;
    collect(root, out);
    return out;
}

// The pointer points into root's tree and is valid only while that tree is unchanged; with
// duplicate ids the first one in depth-first order wins.
const AccessNode* find_access_node(const AccessNode& root, std::string_view id) {
    if (root.id.has_value() && *root.id == id) return &root;
    for (const auto& child : root.children) {
        if (const auto* found = find_access_node(child, id)) return found;
    }
    return nullptr;
}

}  // namespace remote::platform
