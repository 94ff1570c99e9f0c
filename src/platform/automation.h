#pragma once
// The automation endpoint's protocol: what other programs of the same user may ask the running
// application, one JSON request per line, one JSON answer per line.
//
//   {"call":"resources"}
//   {"call":"invoke","resource":ID,"action":ID,"arguments":{NAME:TEXT,...}}
//   {"call":"semantic","id":ID}                       (no argument)
//   {"call":"semantic","id":ID,"text":TEXT}           (a text argument)
//   {"call":"semantic","id":ID,"kind":N}              (an argument of kind N)
//   {"call":"tree"}
//   {"call":"screenshot","path":"/absolute/file.png"}
//   {"call":"status"}
//   {"call":"import","source":NAME,"entries":[...],"dry_run":BOOL}   (what `remote import` sends)
//   {"call":"terminal"}
//
// The answer is {"ok":true,"result":...} or {"ok":false,"error":"one line"}. A request is read
// and checked whole before anything is asked of the application, so a refused request changes
// nothing.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "platform/access.h"

namespace remote::platform {

class Document;  // platform/document/document.h

// A request line longer than this is refused without being parsed: every request the calls
// take fits many times over, and the reader must not grow without bound for one client.
inline constexpr std::size_t kMaxAutomationRequestBytes = 64 * 1024;
// Requests are flat records with one small object of arguments; anything deeper is not ours.
inline constexpr std::size_t kMaxAutomationRequestDepth = 4;

// The kinds of argument a semantic action can carry besides a text, by their position in the
// framework's enumeration.
enum class ArgumentKind : std::uint8_t {
    Activate = 0,
    Focus = 1,
    Toggle = 2,
    Increment = 3,
    Decrement = 4,
    Expand = 5,
    Collapse = 6,
    Dismiss = 7,
    ShowMenu = 8,
    ScrollIntoView = 9,
};
inline constexpr int kArgumentKindCount = 10;

// No argument, a text, or an argument of a kind.
using SemanticArgument = std::variant<std::monostate, std::string, ArgumentKind>;

// What the accessibility bridge and the automation endpoint ask of the application. Every
// operation has a default that says it is not available; an application overrides those it
// can answer. Calls run on the UI thread, one at a time.
class AutomationTarget {
public:
    virtual ~AutomationTarget() = default;

    // The accessibility tree of the current state; reading it changes nothing.
    [[nodiscard]] virtual std::expected<AccessNode, std::string> accessibility_tree() const;
    // Runs a semantic action; the value tells whether the id was handled (an unhandled id
    // changes nothing).
    [[nodiscard]] virtual std::expected<bool, std::string> semantic_action(std::string_view id,
                                                                           const SemanticArgument& argument,
                                                                           Document& doc);
    // The application's resources and their action specifications.
    [[nodiscard]] virtual std::expected<nlohmann::json, std::string> resources(Document& doc);
    // Invokes the action `action` of the resource `resource` with text arguments.
    [[nodiscard]] virtual std::expected<nlohmann::json, std::string> invoke_action(const std::string& resource,
                                                                                   const std::string& action,
                                                                                   const nlohmann::json& arguments,
                                                                                   Document& doc);
    // The live session's status.
    [[nodiscard]] virtual std::expected<nlohmann::json, std::string> session_status() const;
    // Imports entries read from `source` (for example "ssh-config") into the application's data,
    // or with `dry_run` only says what that would change.
    [[nodiscard]] virtual std::expected<nlohmann::json, std::string> import_entries(const std::string& source,
                                                                                    const nlohmann::json& entries,
                                                                                    bool dry_run, Document& doc);
    // What the live session's terminal shows: its visible lines, cursor and screen in use.
    [[nodiscard]] virtual std::expected<nlohmann::json, std::string> terminal_contents() const;
};

// The one-line refusal of an operation the application does not offer.
std::string not_available(std::string_view what);

// What the endpoint serves: the application's operations plus what only the window can do.
// The launcher implements it over the application and its document.
class EndpointHandler {
public:
    virtual ~EndpointHandler() = default;
    [[nodiscard]] virtual std::expected<AccessNode, std::string> accessibility_tree() {
        return std::unexpected(not_available("the accessibility tree"));
    }
    [[nodiscard]] virtual std::expected<bool, std::string> semantic_action(std::string_view id,
                                                                           const SemanticArgument& argument) {
        return std::unexpected(not_available("semantic actions"));
    }
    [[nodiscard]] virtual std::expected<nlohmann::json, std::string> resources() {
        return std::unexpected(not_available("resources"));
    }
    [[nodiscard]] virtual std::expected<nlohmann::json, std::string> invoke_action(const std::string& resource,
                                                                                   const std::string& action,
                                                                                   const nlohmann::json& arguments) {
        return std::unexpected(not_available("resource actions"));
    }
    [[nodiscard]] virtual std::expected<nlohmann::json, std::string> session_status() {
        return std::unexpected(not_available("the session status"));
    }
    [[nodiscard]] virtual std::expected<nlohmann::json, std::string> import_entries(const std::string& source,
                                                                                    const nlohmann::json& entries,
                                                                                    bool dry_run) {
        return std::unexpected(not_available("imports"));
    }
    [[nodiscard]] virtual std::expected<nlohmann::json, std::string> terminal_contents() {
        return std::unexpected(not_available("the terminal"));
    }
    // Renders the current frame into a PNG file at `path` (absolute).
    [[nodiscard]] virtual std::expected<void, std::string> write_screenshot(const std::string& path) {
        return std::unexpected(not_available("screenshots"));
    }
};

struct ResourcesCall {};
struct InvokeCall {
    std::string resource;
    std::string action;
    nlohmann::json arguments = nlohmann::json::object();  // names to texts
};
struct SemanticCall {
    std::string id;
    SemanticArgument argument;
    // `remote ctl` only: the text argument is read from standard input (one line), so that a
    // secret never stands on a command line other processes can read.
    bool text_from_stdin = false;
};
struct TreeCall {};
struct ScreenshotCall {
    std::string path;
};
struct StatusCall {};
struct ImportCall {
    std::string source;
    nlohmann::json entries = nlohmann::json::array();  // read by the application
    bool dry_run = false;
};
struct TerminalCall {};
using AutomationRequest = std::variant<ResourcesCall, InvokeCall, SemanticCall, TreeCall, ScreenshotCall, StatusCall,
                                       ImportCall, TerminalCall>;

// The calls by name, with a one-line summary each, in the order the help lists them.
struct AutomationCallInfo {
    std::string_view name;
    std::string_view arguments;
    std::string_view summary;
};
std::span<const AutomationCallInfo> automation_calls();

// Reads one request line (without its newline). Errors are one line of text.
[[nodiscard]] std::expected<AutomationRequest, std::string> parse_automation_request(std::string_view line);
// The request as its JSON line (without newline): what the client sends.
std::string encode_automation_request(const AutomationRequest& request);

// Answers one request line: the answer line without its newline.
std::string answer_automation_request(EndpointHandler& handler, std::string_view line);

// The tree as JSON: role, label, description, value, id, actionable, states, bounds, children.
nlohmann::json access_tree_json(const AccessNode& node);

// The answer lines.
std::string automation_success(const nlohmann::json& result);
std::string automation_failure(std::string_view error);

}  // namespace remote::platform
