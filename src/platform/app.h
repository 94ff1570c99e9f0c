#pragma once
// The application interface: what the launcher calls on the one application record, on the UI
// thread, one call at a time. Every operation has a default; an application overrides the ones
// it needs. What other parts of the toolkit call (the action framework, the accessibility
// bridge) lives with them, not here.
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/canvas.h"
#include "platform/event.h"
#include "platform/geometry.h"
#include "platform/sync_state.h"

namespace remote::platform {

class Document;          // platform/document/document.h
struct FieldLimit;       // platform/document/document.h
class AutomationTarget;  // platform/automation.h
class ActionRegistry;    // platform/actions/registry.h
struct ActionHost;       // platform/actions/action_host.h

class Application {
public:
    virtual ~Application() = default;

    // Creates the application's layout node. Returns false when the layout engine refuses.
    virtual bool init_layout() { return true; }
    // The replicated document changed: after it was opened, after a local change and after
    // changes from other replicas were merged.
    virtual void document_changed(Document& doc) {}
    // Whether replication runs: after the document was opened and whenever that changes.
    virtual void sync_state_changed(const SyncState& state) {}
    // Takes what background work published since the last call (a session's output, its
    // status, a finished operation) and marks the application dirty when that changed what it
    // shows. Called before the launcher decides whether to paint; never waits.
    virtual void poll() {}
    // A descriptor that becomes readable when background work has published something: the
    // launcher watches it and calls `poll`. None when nothing works in the background.
    [[nodiscard]] virtual std::optional<int> wake_fd() const { return std::nullopt; }
    // The layout box of the application's node and the origin where it is placed.
    virtual void layout(Rect box, Point origin) {}
    virtual void paint(Canvas& canvas) {}
    // `scale` is the window's scale factor (physical pixels per logical unit). Returns whether
    // the application consumed the event; one it did not is left to the window.
    virtual bool handle_event(const Event& event, const Modifiers& mods, double scale, Document& doc) { return false; }
    virtual void set_reduce_motion(bool on) {}
    // Whether another frame should follow soon: only while something animates. Work in the
    // background wakes the launcher through `wake_fd` instead.
    virtual bool wants_frame() const { return false; }
    // How long until something shown changes with time alone (a message that clears itself):
    // the launcher calls `poll` again after it, without frames in between. None when nothing waits.
    [[nodiscard]] virtual std::optional<std::chrono::milliseconds> next_wake() const { return std::nullopt; }
    virtual bool is_dirty() const { return true; }
    // Appends the areas that need repainting.
    virtual void damage(std::vector<Rect>& areas) const {}
    virtual void clear_dirty() {}
    // The application's typed-action state, or nullptr when it dispatches no typed actions.
    // The launcher fills its registry through the registration callback; the toolkit side
    // takes the heads it captured (ActionHost::take_action_heads).
    virtual ActionHost* actions() { return nullptr; }
    // What the accessibility bridge and the automation endpoint ask of the application, or
    // nullptr when it answers none of it (every such request is then "not available").
    virtual AutomationTarget* automation() { return nullptr; }
};

// What the launcher hands to the init callback.
struct InitContext {
    std::optional<std::string> scene;  // the chosen review scene, if any
};

struct WindowSize {
    int width = 0;
    int height = 0;
};

// A command of the program run instead of the window: `remote NAME ARGS...`.
struct ProgramCommand {
    std::string name;
    std::string usage;  // the line --help shows, after "remote "
    // Gets the arguments after NAME; returns the exit status.
    std::function<int(const std::vector<std::string>&)> run;
};

struct LaunchDescriptor {
    std::string application_id;
    std::string display_name;
    std::string version;
    std::vector<std::string> review_scenes;
    // The review scenes that show what they name today; --help lists only these.
    std::vector<std::string> available_scenes;
    std::function<std::unique_ptr<Application>()> fresh_instance;
    std::function<std::unique_ptr<Application>(const InitContext&)> init;
    // Registers the application's action types in the registry of its action host.
    std::function<void(ActionRegistry&)> register_actions;
    // The schema's field limits, installed on the document once it is open and before anything
    // from another replica is merged into it.
    std::function<std::vector<FieldLimit>()> field_limits;
    std::function<WindowSize()> initial_window_size;
    // This device's endpoint id as text, or why it is not available.
    std::function<std::expected<std::string, std::string>()> device_id;
    std::vector<ProgramCommand> commands;
};

// Creates the window, runs the event loop and ends the process with its exit code.
[[noreturn]] void run_or_exit(const LaunchDescriptor& descriptor, int argc, char** argv);

}  // namespace remote::platform
