#pragma once
// Named semantic actions: the ids of the accessibility tree, run by assistive technology, key
// bindings and automation. Each becomes an intent or a direct edit of a form field.
#include <string_view>

#include "app/remote_app.h"
#include "platform/automation.h"
#include "platform/document/document.h"

namespace remote::app {

// Runs `id` with `argument`; returns whether it was handled. An unhandled id (unknown, with an
// argument it does not take, or naming something that is not there) changes nothing.
bool run_semantic_action(RemoteApp& app, std::string_view id, const platform::SemanticArgument& argument,
                         platform::Document& doc);

}  // namespace remote::app
