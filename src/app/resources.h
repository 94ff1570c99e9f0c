#pragma once
// The resources the record offers to other software: the connection collection with one
// resource per saved connection, and the live session when there is one. Built afresh on
// every call.
#include <expected>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/remote_app.h"
#include "platform/actions/resources.h"
#include "platform/document/document.h"

namespace remote::app {

std::vector<platform::ResourceDescription> resources(RemoteApp& app, const platform::Document& doc);

// The resources as JSON for the automation endpoint: id, kind, label, actions, children. An
// action has id, label, kind ("action" or "operation"), class ("effect", "view"; operations
// only) and, where they apply, description, input, contract, destructive and unavailable.
nlohmann::json resources_json(RemoteApp& app, const platform::Document& doc);

// Invokes the action `action_id` of the resource `resource_id` with text arguments. Everything
// is checked before anything runs, so a refusal changes nothing. An action is dispatched to
// the document; Connect and SendText begin in the background and answer
// {"state":"pending","operation":HANDLE}, finished on later frames by
// `poll_automation_operation` and read back through `session_status_json`; every other
// operation runs at once and answers {"state":"done"}.
[[nodiscard]] std::expected<nlohmann::json, std::string> invoke_resource_action(RemoteApp& app,
                                                                                const std::string& resource_id,
                                                                                const std::string& action_id,
                                                                                const nlohmann::json& arguments,
                                                                                platform::Document& doc);

// Polls the background operation begun by `invoke_resource_action`, once per frame; never waits.
void poll_automation_operation(RemoteApp& app);

// {"session": null or {connection, name, state, message?}, "operation": null or {id, resource,
// action, state, code?, message?}, "sync": {state, detail?}}: the live session, the last
// background operation and whether replication runs.
nlohmann::json session_status_json(const RemoteApp& app);
// The live terminal's screen: its lines (UTF-8, trailing blanks dropped), the cursor, the
// screen in use and the view's place in the scrollback; an error without an SSH terminal.
[[nodiscard]] std::expected<nlohmann::json, std::string> terminal_json(const RemoteApp& app);

}  // namespace remote::app
