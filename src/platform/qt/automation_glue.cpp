/*
 * Answers automation endpoint requests from the application's automation target, and serves the
 * endpoint socket from the Qt event loop. Each ApplicationEndpoint request fetches the target anew
 * and fails with a not-available message when the application has none. Requests that can alter
 * the document run inside changing(), which passes any document change to the application and then
 * calls the `changed` callback. EndpointService opens the server, watches its poll descriptor with
 * a socket notifier and serves requests in rounds on the UI thread, with context_ as the receiver
 * of every callback.
 */
#include "platform/qt/automation_glue.h"

#include <QTimer>

#include "platform/document/document.h"
#include "platform/log.h"

namespace remote::platform::qt {

template <typename Call>
auto ApplicationEndpoint::changing(Call call) {
    // The change count is read before and after the call, so the application hears of a change
    // only when the count moved. `changed_` runs either way, for example after a dry-run import
    // that altered nothing. The call's result, error or not, is returned as it came.
    const std::size_t changes = doc_.change_count();
    auto result = call();
    if (doc_.change_count() != changes) app_.document_changed(doc_);
    if (changed_) changed_();
    return result;
}

// Read-only requests go straight to the target without changing(), so neither the application nor
// `changed_` is notified.
std::expected<AccessNode, std::string> ApplicationEndpoint::accessibility_tree() {
    AutomationTarget* target = app_.automation();
    if (target == nullptr) return std::unexpected(not_available("the accessibility tree"));
    return target->accessibility_tree();
}

std::expected<bool, std::string> ApplicationEndpoint::semantic_action(std::string_view id,
                                                                      const SemanticArgument& argument) {
    AutomationTarget* target = app_.automation();
    if (target == nullptr) return std::unexpected(not_available("semantic actions"));
    return changing([&] { return target->semantic_action(id, argument, doc_); });
}

std::expected<nlohmann::json, std::string> ApplicationEndpoint::resources() {
    AutomationTarget* target = app_.automation();
    if (target == nullptr) return std::unexpected(not_available("resources"));
    return target->resources(doc_);
}

std::expected<nlohmann::json, std::string> ApplicationEndpoint::invoke_action(const std::string& resource,
                                                                              const std::string& action,
                                                                              const nlohmann::json& arguments) {
    AutomationTarget* target = app_.automation();
    if (target == nullptr) return std::unexpected(not_available("resource actions"));
    return changing([&] { return target->invoke_action(resource, action, arguments, doc_); });
}

std::expected<nlohmann::json, std::string> ApplicationEndpoint::session_status() {
    AutomationTarget* target = app_.automation();
    if (target == nullptr) return std::unexpected(not_available("the session status"));
    return target->session_status();
}

std::expected<nlohmann::json, std::string> ApplicationEndpoint::import_entries(const std::string& source,
                                                                               const nlohmann::json& entries,
                                                                               bool dry_run) {
    AutomationTarget* target = app_.automation();
    if (target == nullptr) return std::unexpected(not_available("imports"));
    return changing([&] { return target->import_entries(source, entries, dry_run, doc_); });
}

std::expected<nlohmann::json, std::string> ApplicationEndpoint::terminal_contents() {
    AutomationTarget* target = app_.automation();
    if (target == nullptr) return std::unexpected(not_available("the terminal"));
    return target->terminal_contents();
}

// Screenshots need no automation target, only the callback given at construction.
std::expected<void, std::string> ApplicationEndpoint::write_screenshot(const std::string& path) {
    if (!screenshot_) return std::unexpected(not_available("screenshots"));
    return screenshot_(path);
}

EndpointService::EndpointService(EndpointHandler& handler) : handler_(handler) {
    auto runtime = runtime_directory();
    if (!runtime) return;  // no runtime directory, no endpoint: `remote ctl` says why
    // On failure server_ stays null and no notifier is made, so serve() never runs.
    auto server = AutomationServer::open(*runtime);
    if (!server) {
        warn("automation endpoint not available: " + server.error());
        return;
    }
    server_ = std::move(*server);
    notifier_ = std::make_unique<QSocketNotifier>(server_->poll_fd(), QSocketNotifier::Read);
    // context_ is the last member and so is destroyed first, which drops this connection and any
    // pending zero-timer before the notifier and server go.
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, &context_, [this] { serve(); });
}

EndpointService::~EndpointService() = default;

void EndpointService::serve() {
    // Requests beyond one round wait for the next turn of the event loop, so frames and input
    // keep their place between them.
    if (server_->service(handler_)) QTimer::singleShot(0, &context_, [this] { serve(); });
}

}  // namespace remote::platform::qt
