/*
 * Implements the automation line protocol. A request line is size-checked, parsed strictly as
 * JSON, checked to be an object within the depth limit, and read into one alternative of
 * AutomationRequest; any member the call does not read is rejected. answer_automation_request then
 * passes the call to an EndpointHandler and wraps either the result or the error as a one-line
 * JSON reply with an `ok` flag. encode_automation_request writes a call back into the request
 * form. The AutomationTarget defaults answer with a "not available" error, so an application
 * overrides only what it offers.
 */
#include "platform/automation.h"

#include <fmt/format.h>

#include <array>

#include "platform/result.h"
#include "platform/strict_json.h"

namespace remote::platform {

// Shared wording for the defaults below; for example, not_available("imports") gives "not
// available: the application does not offer imports".
std::string not_available(std::string_view what) {
    return fmt::format("not available: the application does not offer {}", what);
}

std::expected<AccessNode, std::string> AutomationTarget::accessibility_tree() const {
    return std::unexpected(not_available("the accessibility tree"));
}

// The default ignores its arguments. answer_automation_request reports an error from an override
// as that error, and a false result as "semantic id not handled".
std::expected<bool, std::string> AutomationTarget::semantic_action(std::string_view, const SemanticArgument&,
                                                                   Document&) {
    return std::unexpected(not_available("semantic actions"));
}

std::expected<nlohmann::json, std::string> AutomationTarget::resources(Document&) {
    return std::unexpected(not_available("resources"));
}

std::expected<nlohmann::json, std::string> AutomationTarget::invoke_action(const std::string&, const std::string&,
                                                                           const nlohmann::json&, Document&) {
    return std::unexpected(not_available("resource actions"));
}

std::expected<nlohmann::json, std::string> AutomationTarget::session_status() const {
    return std::unexpected(not_available("the session status"));
}

std::expected<nlohmann::json, std::string> AutomationTarget::import_entries(const std::string&, const nlohmann::json&,
                                                                            bool, Document&) {
    return std::unexpected(not_available("imports"));
}

std::expected<nlohmann::json, std::string> AutomationTarget::terminal_contents() const {
    return std::unexpected(not_available("the terminal"));
}

namespace {

using nlohmann::json;

// Name, usage and summary of each call, for help output; the std::array size must equal the number
// of initializers.
constexpr std::array<AutomationCallInfo, 7> kCalls{{
    {"resources", "", "list the resources and their actions"},
    {"invoke", "RESOURCE ACTION [NAME=TEXT ...]", "invoke a resource's action with text arguments"},
    {"semantic", "ID [TEXT | --stdin | --kind N]",
     "run a semantic id, with no argument, a text (--stdin: one line read from standard input) or an argument "
     "kind 0-9"},
    {"tree", "", "read the accessibility tree"},
    {"screenshot", "FILE.png", "write the current frame into a PNG file"},
    {"status", "", "read the live session's status"},
    {"terminal", "", "read the terminal's visible lines, cursor and screen (main or alternate)"},
}};

// Counts nesting levels. A scalar is 0; an empty object or array is 1, because the loop finds no
// child; {"a":[1]} is 2, one level more than its array. The recursion goes as deep as the value
// itself.
std::size_t depth_of(const json& value) {
    if (!value.is_structured()) return 0;
    std::size_t deepest = 0;
    for (const auto& child : value) deepest = std::max(deepest, depth_of(child));
    return deepest + 1;
}

// The members of a request object, each taken once; what is left over is an error.
class Members {
public:
    // Holds a reference to the request, so a Members must not outlive the json it was built from.
    explicit Members(const json& object) : object_(object) {}

    [[nodiscard]] std::expected<std::string, std::string> text(const char* name) {
        // Every name asked for counts as taken, whether or not it is present or valid; leftover
        // only looks at names that are present.
        taken_.push_back(name);
        const auto it = object_.find(name);
        if (it == object_.end()) return std::unexpected(fmt::format("missing member `{}`", name));
        if (!it->is_string()) {
            return std::unexpected(fmt::format("member `{}` must be a string, not {}", name, json_type_name(*it)));
        }
        return it->get<std::string>();
    }
    // Returns a pointer into the request object, or nullptr when the member is absent. Unlike
    // text, this checks no type, so each caller checks it.
    const json* optional(const char* name) {
        taken_.push_back(name);
        const auto it = object_.find(name);
        return it == object_.end() ? nullptr : &*it;
    }
    // Reports only the first unknown member in the object's iteration order (sorted by key in
    // nlohmann's default json); for example, {"call":"tree","x":1} gives "unknown member `x`".
    [[nodiscard]] std::optional<std::string> leftover() const {
        for (const auto& [name, value] : object_.items()) {
            if (std::find(taken_.begin(), taken_.end(), name) == taken_.end()) {
                return fmt::format("unknown member `{}`", name);
            }
        }
        return std::nullopt;
    }

private:
    const json& object_;
    std::vector<std::string> taken_;
};

// Reads the members of one call kind and builds its alternative. Calls with no members read
// nothing more here, so the caller's leftover check rejects any extra member they carry.
[[nodiscard]] std::expected<AutomationRequest, std::string> read_call(const std::string& call, Members& m) {
    if (call == "resources") return ResourcesCall{};
    if (call == "tree") return TreeCall{};
    if (call == "status") return StatusCall{};
    if (call == "terminal") return TerminalCall{};
    if (call == "invoke") {
        InvokeCall c;
        REMOTE_TRY_ASSIGN(c.resource, m.text("resource"));
        REMOTE_TRY_ASSIGN(c.action, m.text("action"));
        // `arguments` is optional. When present, it must be an object whose values are all
        // strings; the first value that is not a string is refused by its name.
        if (const json* args = m.optional("arguments")) {
            if (!args->is_object()) return std::unexpected("member `arguments` must be an object of texts");
            for (const auto& [name, value] : args->items()) {
                if (!value.is_string()) return std::unexpected(fmt::format("argument `{}` must be a string", name));
            }
            c.arguments = *args;
        }
        return c;
    }
    if (call == "semantic") {
        SemanticCall c;
        REMOTE_TRY_ASSIGN(c.id, m.text("id"));
        const json* text = m.optional("text");
        const json* kind = m.optional("kind");
        // `text` and `kind` exclude each other; with neither, c.argument keeps its default value,
        // the no-argument case.
        if (text != nullptr && kind != nullptr) return std::unexpected("give either `text` or `kind`, not both");
        if (text != nullptr) {
            if (!text->is_string()) return std::unexpected("member `text` must be a string");
            c.argument = text->get<std::string>();
        } else if (kind != nullptr) {
            // Both conditions must hold: the value is a JSON integer, so 2.0 or "2" is refused,
            // and it lies in [0, kArgumentKindCount). Only then is the cast below a valid
            // enumerator.
            if (!kind->is_number_integer() || kind->get<std::int64_t>() < 0 ||
                kind->get<std::int64_t>() >= kArgumentKindCount) {
                return std::unexpected(
                    fmt::format("member `kind` must be an integer from 0 to {}", kArgumentKindCount - 1));
            }
            c.argument = static_cast<ArgumentKind>(kind->get<std::int64_t>());
        }
        return c;
    }
    if (call == "import") {
        ImportCall c;
        REMOTE_TRY_ASSIGN(c.source, m.text("source"));
        const json* entries = m.optional("entries");
        // `entries` is required even though it is read through optional. Any array passes;
        // checking its elements is left to the handler.
        if (entries == nullptr || !entries->is_array()) return std::unexpected("member `entries` must be an array");
        c.entries = *entries;
        // Without `dry_run`, c.dry_run keeps its default.
        if (const json* dry_run = m.optional("dry_run")) {
            if (!dry_run->is_boolean()) return std::unexpected("member `dry_run` must be true or false");
            c.dry_run = dry_run->get<bool>();
        }
        return c;
    }
    if (call == "screenshot") {
        REMOTE_TRY_ASSIGN(std::string path, m.text("path"));
        // Only absolute names, meaning those starting with '/', are accepted; an empty path is
        // refused before front() is called.
        if (path.empty() || path.front() != '/') return std::unexpected("member `path` must be an absolute file name");
        return ScreenshotCall{std::move(path)};
    }
    // At most 40 bytes of an unknown call name are echoed back. The cut can split a UTF-8
    // sequence, and the reply's dump replaces invalid bytes instead of throwing.
    return std::unexpected(fmt::format("unknown call `{}`", call.substr(0, 40)));
}

// The reply's x/y/width/height form, taken from the rectangle's first corner and size.
json rect_json(const Rect& r) {
    return json{{"x", r.x0}, {"y", r.y0}, {"width", r.width()}, {"height", r.height()}};
}

}  // namespace

// Views the static array, so the span stays valid for the whole program.
std::span<const AutomationCallInfo> automation_calls() {
    return kCalls;
}

// The checks run cheapest first: byte length, then parsing, then object shape, then depth, then
// members.
std::expected<AutomationRequest, std::string> parse_automation_request(std::string_view line) {
    if (line.size() > kMaxAutomationRequestBytes) {
        return std::unexpected(fmt::format("request too long: more than {} bytes", kMaxAutomationRequestBytes));
    }
    REMOTE_TRY_ASSIGN_MAP(const json request, error_context("malformed request"), parse_strict_json(line));
    if (!request.is_object()) return std::unexpected("a request is a JSON object");
    // An object with only scalar members has depth 1.
    if (depth_of(request) > kMaxAutomationRequestDepth) {
        return std::unexpected(fmt::format("request nested deeper than {} levels", kMaxAutomationRequestDepth));
    }
    Members members(request);
    // `call` is read through Members like any other member, so it counts as taken and is never
    // reported as unknown.
    REMOTE_TRY_ASSIGN(const std::string call, members.text("call"));
    REMOTE_TRY_ASSIGN(AutomationRequest result, read_call(call, members));
    // Leftovers are checked only after the call has been read, so a request with both a malformed
    // member and an unknown one reports the malformed one.
    if (auto extra = members.leftover()) return std::unexpected(*extra);
    return result;
}

// Writes the member names read_call expects, so the output parses back into the same call. Invoke
// always writes `arguments` and import always writes `dry_run`, while semantic writes `text` or
// `kind` only when its argument holds one.
std::string encode_automation_request(const AutomationRequest& request) {
    json out;
    std::visit(
        [&](const auto& c) {
            using T = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<T, ResourcesCall>) {
                out = {{"call", "resources"}};
            } else if constexpr (std::is_same_v<T, InvokeCall>) {
                out = {{"call", "invoke"}, {"resource", c.resource}, {"action", c.action}, {"arguments", c.arguments}};
            } else if constexpr (std::is_same_v<T, SemanticCall>) {
                out = {{"call", "semantic"}, {"id", c.id}};
                if (const auto* text = std::get_if<std::string>(&c.argument)) out["text"] = *text;
                if (const auto* kind = std::get_if<ArgumentKind>(&c.argument)) out["kind"] = static_cast<int>(*kind);
            } else if constexpr (std::is_same_v<T, TreeCall>) {
                out = {{"call", "tree"}};
            } else if constexpr (std::is_same_v<T, ScreenshotCall>) {
                out = {{"call", "screenshot"}, {"path", c.path}};
            } else if constexpr (std::is_same_v<T, ImportCall>) {
                out = {{"call", "import"}, {"source", c.source}, {"entries", c.entries}, {"dry_run", c.dry_run}};
            } else if constexpr (std::is_same_v<T, StatusCall>) {
                out = {{"call", "status"}};
            } else {
                // The final branch covers any alternative not named above and writes it as a
                // terminal call.
                out = {{"call", "terminal"}};
            }
        },
        request);
    // An indent of -1 dumps on a single line, and the replace handler substitutes invalid UTF-8
    // instead of throwing.
    return out.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Optional fields appear only when set, and `actionable` only on nodes that have an id. selected,
// checked and expanded carry their stored values; focused, modal and live are written only as
// true. `states` is left out when empty.
json access_tree_json(const AccessNode& node) {
    json out{{"role", access_role_name(node.role)}, {"label", node.label}};
    if (node.description) out["description"] = *node.description;
    if (node.value) out["value"] = *node.value;
    if (node.id) {
        out["id"] = *node.id;
        out["actionable"] = node.actionable;
    }
    json states = json::object();
    if (node.states.selected) states["selected"] = *node.states.selected;
    if (node.states.checked) states["checked"] = *node.states.checked;
    if (node.states.expanded) states["expanded"] = *node.states.expanded;
    if (node.states.focused) states["focused"] = true;
    if (node.states.modal) states["modal"] = true;
    if (node.states.live) states["live"] = true;
    if (!states.empty()) out["states"] = std::move(states);
    if (node.bounds) out["bounds"] = rect_json(*node.bounds);
    if (!node.children.empty()) {
        json children = json::array();
        // Recurses once per level of the tree, in child order.
        for (const auto& child : node.children) children.push_back(access_tree_json(child));
        out["children"] = std::move(children);
    }
    return out;
}

// Nests the handler's result under `result`; for example, a handled semantic call gives
// {"ok":true,"result":{"handled":true}}.
std::string automation_success(const json& result) {
    return json{{"ok", true}, {"result", result}}.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string automation_failure(std::string_view error) {
    // One line whatever the text holds: the dump escapes line breaks.
    return json{{"ok", false}, {"error", std::string(error)}}.dump(-1, ' ', false, json::error_handler_t::replace);
}

// A parse failure and a handler failure both become an ok:false line, so each request shown here
// gets exactly one reply line.
std::string answer_automation_request(EndpointHandler& handler, std::string_view line) {
    auto request = parse_automation_request(line);
    if (!request) return automation_failure(request.error());
    // Shared by the calls whose handler returns JSON; semantic, tree and screenshot shape their
    // own success or failure.
    const auto answer = [](const std::expected<json, std::string>& r) {
        return r ? automation_success(*r) : automation_failure(r.error());
    };
    return std::visit(
        [&](const auto& c) -> std::string {
            using T = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<T, ResourcesCall>) {
                return answer(handler.resources());
            } else if constexpr (std::is_same_v<T, InvokeCall>) {
                return answer(handler.invoke_action(c.resource, c.action, c.arguments));
            } else if constexpr (std::is_same_v<T, SemanticCall>) {
                auto handled = handler.semantic_action(c.id, c.argument);
                if (!handled) return automation_failure(handled.error());
                // A handler that ran but did not recognise the id is a failure too; for example,
                // id "foo" gives "semantic id not handled: foo".
                if (!*handled) return automation_failure(fmt::format("semantic id not handled: {}", c.id));
                return automation_success(json{{"handled", true}});
            } else if constexpr (std::is_same_v<T, TreeCall>) {
                auto tree = handler.accessibility_tree();
                if (!tree) return automation_failure(tree.error());
                return automation_success(access_tree_json(*tree));
            } else if constexpr (std::is_same_v<T, ScreenshotCall>) {
                auto written = handler.write_screenshot(c.path);
                if (!written) return automation_failure(written.error());
                // On success the reply echoes the requested path.
                return automation_success(json{{"path", c.path}});
            } else if constexpr (std::is_same_v<T, ImportCall>) {
                return answer(handler.import_entries(c.source, c.entries, c.dry_run));
            } else if constexpr (std::is_same_v<T, StatusCall>) {
                return answer(handler.session_status());
            } else {
                return answer(handler.terminal_contents());
            }
        },
        *request);
}

}  // namespace remote::platform
