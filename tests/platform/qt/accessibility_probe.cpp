// A minimal application for checking the accessibility bridge from outside: one button that
// counts its presses and a status line that shows the count.
#include <string>

#include "platform/app.h"
#include "platform/automation.h"

using namespace remote::platform;

namespace {

// The application is also its own automation target. The tree is rebuilt on every call from
// presses_, so the status label always shows the current count, e.g. "Pressed 2 times" after two
// presses.
class ProbeApp final : public Application, public AutomationTarget {
public:
    AutomationTarget* automation() override { return this; }
    bool is_dirty() const override { return dirty_; }
    void clear_dirty() override { dirty_ = false; }

    std::expected<AccessNode, std::string> accessibility_tree() const override {
        AccessNode root{.role = AccessRole::Application, .label = "Probe"};
        root.children.push_back(AccessNode{.role = AccessRole::Button,
                                           .label = "Press me",
                                           .id = "probe.press",
                                           .actionable = true,
                                           .bounds = Rect{10, 10, 110, 40}});
        // The second button has no bounds.
        root.children.push_back(
            AccessNode{.role = AccessRole::Button, .label = "Hidden", .id = "probe.hidden", .actionable = true});
        root.children.push_back(AccessNode{.role = AccessRole::StatusText,
                                           .label = "Pressed " + std::to_string(presses_) + " times",
                                           .id = "probe.status"});
        return root;
    }
    std::expected<bool, std::string> semantic_action(std::string_view id, const SemanticArgument& argument,
                                                     Document&) override {
        // Only "probe.press" with no argument counts a press. Any other id or argument returns
        // false and changes nothing.
        if (id != "probe.press" || !std::holds_alternative<std::monostate>(argument)) return false;
        ++presses_;
        dirty_ = true;
        return true;
    }

private:
    int presses_ = 0;
    // dirty_ starts true, so is_dirty reports true before any press until clear_dirty is called.
    bool dirty_ = true;
};

}  // namespace

int main(int argc, char** argv) {
    LaunchDescriptor d;
    d.application_id = "app.velto.RemoteProbe";
    d.display_name = "Probe";
    d.version = "0";
    // The launch hands over a fresh ProbeApp with its count at zero and a 400 by 300 window.
    d.init = [](const InitContext&) { return std::make_unique<ProbeApp>(); };
    d.initial_window_size = [] { return WindowSize{400, 300}; };
    run_or_exit(d, argc, argv);
}
