#pragma once
// Serves the automation endpoint on the UI thread: the socket is watched by the event loop, and
// requests are answered between frames by the application and its document.
#include <QObject>
#include <QSocketNotifier>
#include <functional>
#include <memory>

#include "platform/app.h"
#include "platform/automation.h"
#include "platform/automation_server.h"

namespace remote::platform::qt {

// The endpoint's requests as calls on the application. `changed` runs after every call that
// may have changed the state (a document change has been passed to the application by then);
// `screenshot` renders the current frame into a PNG file.
class ApplicationEndpoint final : public EndpointHandler {
public:
    using Screenshot = std::function<std::expected<void, std::string>(const std::string& path)>;
    ApplicationEndpoint(Application& app, Document& doc, std::function<void()> changed, Screenshot screenshot)
        : app_(app), doc_(doc), changed_(std::move(changed)), screenshot_(std::move(screenshot)) {}

    std::expected<AccessNode, std::string> accessibility_tree() override;
    std::expected<bool, std::string> semantic_action(std::string_view id, const SemanticArgument& argument) override;
    std::expected<nlohmann::json, std::string> resources() override;
    std::expected<nlohmann::json, std::string> invoke_action(const std::string& resource, const std::string& action,
                                                             const nlohmann::json& arguments) override;
    std::expected<nlohmann::json, std::string> session_status() override;
    std::expected<nlohmann::json, std::string> import_entries(const std::string& source, const nlohmann::json& entries,
                                                              bool dry_run) override;
    std::expected<nlohmann::json, std::string> terminal_contents() override;
    std::expected<void, std::string> write_screenshot(const std::string& path) override;

private:
    // Runs `call` and then tells the application about a document change it made.
    template <typename Call>
    auto changing(Call call);

    Application& app_;
    Document& doc_;
    std::function<void()> changed_;
    Screenshot screenshot_;
};

// Opens the endpoint in the user's runtime directory and serves it while it lives. Without a
// runtime directory there is no endpoint; any other failure is a warning, and the program runs
// on without it.
class EndpointService {
public:
    explicit EndpointService(EndpointHandler& handler);
    ~EndpointService();

private:
    void serve();

    EndpointHandler& handler_;
    std::unique_ptr<AutomationServer> server_;
    std::unique_ptr<QSocketNotifier> notifier_;
    QObject context_;
};

}  // namespace remote::platform::qt
