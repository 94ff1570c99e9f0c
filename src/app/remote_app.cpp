/*
 * Implements RemoteApp's launcher, accessibility and automation entry points, mostly by forwarding
 * to free functions that take the application record. The constructor fills the shared AppState
 * with the start-up profiles and devices, the text inputs and an optional wake notifier, then
 * selects the first listed profile. Repaints follow two flags: chrome.dirty and the session's
 * surface damage. is_dirty and damage read these flags, and clear_dirty resets both. poll drains
 * session, notice and automation work, while wake_fd and next_wake tell the launcher when to call
 * again.
 */
#include "app/remote_app.h"

#include <cmath>

#include <fmt/format.h>

#include "app/import_command.h"
#include "app/intents.h"
#include "app/resources.h"
#include "app/semantic_actions.h"
#include "app/session_supervisor.h"
#include "platform/result.h"
#include "ssh_config/import_plan.h"
#include "ui/accessibility.h"
#include "ui/frame.h"
#include "ui/input_routing.h"
#include "ui/overlays.h"
#include "ui/visible_list.h"

namespace remote::app {

namespace {

// Each input's local id equals its position in the array: position 0 carries the search
// placeholder and positions 1 to 5 the form's placeholders.
std::array<platform::TextInput, kFieldCount> make_inputs() {
    return {
        platform::TextInput::local(0).with_placeholder("Search machines\u2026  ( / )"),
        platform::TextInput::local(1).with_placeholder("My machine"),
        platform::TextInput::local(2).with_placeholder("hostname or IP"),
        platform::TextInput::local(3).with_placeholder("Port"),
        platform::TextInput::local(4).with_placeholder("username"),
        platform::TextInput::local(5).with_placeholder("group (optional)"),
    };
}

}  // namespace

RemoteApp::RemoteApp(std::vector<doc::ConnectionProfile> initial_profiles,
                     std::vector<doc::DiscoveredDevice> initial_devices)
    : state::AppState{
          .profiles = std::move(initial_profiles),
          .devices = std::move(initial_devices),
          .inputs = make_inputs(),
          .created_at = std::chrono::steady_clock::now(),
          .notifier = platform::Notifier::create().value_or(nullptr),
      } {
    const auto visible = ui::visible_list(profiles, "");
    // The initial selection uses an empty search, so it is the first profile in the list's visible
    // order, or none when there are no profiles.
    if (!visible.empty()) list.selected = visible.front()->id;
}

void RemoteApp::poll() {
    // Cleared before looking, so whatever a worker publishes from here on rings again.
    if (notifier) notifier->clear();
    poll_session(*this);
    ui::expire_notice(*this, std::chrono::steady_clock::now());
    // A background operation begun from outside is finished here.
    poll_automation_operation(*this);
}

std::optional<int> RemoteApp::wake_fd() const {
    // Without a notifier no descriptor is offered for the launcher to watch.
    if (!notifier) return std::nullopt;
    return notifier->fd();
}

void RemoteApp::layout(platform::Rect box, platform::Point origin) {
    ui::layout_pass(*this, box, origin);
}

void RemoteApp::paint(platform::Canvas& canvas) {
    ui::paint_frame(*this, canvas);
}

bool RemoteApp::handle_event(const platform::Event& event, const platform::Modifiers& mods, double scale,
                             platform::Document& doc) {
    // Each intent the router produces is applied at once against the same document, so a handled
    // event may already have dispatched a library change before this returns.
    return ui::route_event(*this, event, mods, scale,
                           [&](const UiIntent& intent) { apply_intent(*this, intent, doc); });
}

std::expected<platform::AccessNode, std::string> RemoteApp::accessibility_tree() const {
    return ui::accessibility_tree(*this);
}

std::expected<bool, std::string> RemoteApp::semantic_action(std::string_view id,
                                                            const platform::SemanticArgument& argument,
                                                            platform::Document& doc) {
    return run_semantic_action(*this, id, argument, doc);
}

std::expected<nlohmann::json, std::string> RemoteApp::resources(platform::Document& doc) {
    return resources_json(*this, doc);
}

std::expected<nlohmann::json, std::string> RemoteApp::invoke_action(const std::string& resource,
                                                                    const std::string& action,
                                                                    const nlohmann::json& arguments,
                                                                    platform::Document& doc) {
    return invoke_resource_action(*this, resource, action, arguments, doc);
}

std::expected<nlohmann::json, std::string> RemoteApp::import_entries(const std::string& source,
                                                                     const nlohmann::json& entries, bool dry_run,
                                                                     platform::Document& doc) {
    // Only the ssh-config source is known; the echoed name is cut to 40 characters.
    if (source != "ssh-config") return std::unexpected(fmt::format("unknown import source `{}`", source.substr(0, 40)));
    // Malformed entries fail here, before any planning, so nothing is written.
    REMOTE_TRY_ASSIGN(auto read, ssh_config::entries_from_json(entries));
    // The import is planned against the in-memory profiles, and dry_run is passed through
    // unchanged.
    return import_ssh_entries(doc, action_host, profiles, read, dry_run);
}

std::expected<nlohmann::json, std::string> RemoteApp::session_status() const {
    return session_status_json(*this);
}

std::expected<nlohmann::json, std::string> RemoteApp::terminal_contents() const {
    return terminal_json(*this);
}

void RemoteApp::set_reduce_motion(bool on) {
    chrome.reduce_motion = on;
    // With motion reduced the flap jumps straight to its target, so wants_frame stops asking for
    // animation frames.
    if (on) chrome.flap.position = ui::flap_target(*this);
}

bool RemoteApp::wants_frame() const {
    // Frames are wanted while the flap is at least 0.001 from its target, e.g. position 0.5 with
    // target 1.0; with motion reduced this test is skipped.
    if (!chrome.reduce_motion && std::abs(chrome.flap.position - ui::flap_target(*this)) >= 0.001) return true;
    if (chrome.tooltip.pending()) return true;
    return false;
}

std::optional<std::chrono::milliseconds> RemoteApp::next_wake() const {
    return ui::notice_time_left(*this, std::chrono::steady_clock::now());
}

void RemoteApp::damage(std::vector<platform::Rect>& areas) const {
    // A dirty chrome reports the whole content rect alone; surface damage is added only when the
    // chrome is clean.
    if (chrome.dirty) {
        areas.push_back(chrome.content_rect);
    } else if (live.surface_damage) {
        areas.push_back(*live.surface_damage);
    }
}

}  // namespace remote::app
