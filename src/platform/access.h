#pragma once
// The accessibility tree as plain data: what assistive technology reads and what automation
// drives. Nodes with a semantic id are actionable; activating one calls the application's
// semantic action with that id.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/geometry.h"

namespace remote::platform {

enum class AccessRole : std::uint8_t {
    Application,
    Region,
    Navigation,
    Group,
    Heading,
    Button,
    ToggleButton,
    TextField,
    List,
    ListItem,
    RadioGroup,
    RadioOption,
    Option,
    Note,
    Alert,
    Status,
    Dialog,
    Terminal,
    RemoteDesktop,
    StatusText,
};

const char* access_role_name(AccessRole role);

struct AccessStates {
    std::optional<bool> selected;
    std::optional<bool> checked;
    std::optional<bool> expanded;
    bool focused = false;
    bool modal = false;
    bool live = false;
    // A text field whose text is secret: assistive technology is never given its value.
    bool masked = false;
    friend bool operator==(const AccessStates&, const AccessStates&) = default;
};

struct AccessNode {
    AccessRole role = AccessRole::Group;
    std::string label;
    std::optional<std::string> description;
    std::optional<std::string> value;
    // Text fields: the caret, as a byte offset into the value (its end when not given).
    std::optional<std::size_t> caret;
    // The node's id text. `actionable` tells whether it is a semantic id or only an identity.
    std::optional<std::string> id;
    bool actionable = false;
    AccessStates states;
    std::optional<Rect> bounds;
    std::vector<AccessNode> children;

    AccessNode with_children(std::vector<AccessNode> nodes) &&;
};

// One actionable node as automation sees it.
struct SemanticBinding {
    std::string id;
    AccessRole role;
    std::string label;
    std::optional<Rect> bounds;
    friend bool operator==(const SemanticBinding&, const SemanticBinding&) = default;
};

// The actionable nodes of a tree in document order (depth first).
std::vector<SemanticBinding> semantic_action_bindings(const AccessNode& root);

// The node with id `id` (actionable or not), or null.
const AccessNode* find_access_node(const AccessNode& root, std::string_view id);

}  // namespace remote::platform
