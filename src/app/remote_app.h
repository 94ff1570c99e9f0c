#pragma once
// The program as the launcher sees it: the application's state with the interfaces the
// window layer, assistive technology and automation call. Behaviour lives in free functions
// grouped by concern (startup, intents, confirmations, the session supervisor, ...).
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "doc/profile.h"
#include "doc/sample_library.h"
#include "platform/actions/action_host.h"
#include "platform/app.h"
#include "platform/automation.h"
#include "state/app_state.h"

namespace remote::app {

// The state's types, as the application's own code names them.
using state::AutomationOperation;
using state::find_profile;
using state::FormField;
using state::FormScreen;
using state::HitRegion;
using state::IntentCode;
using state::kFieldCount;
using state::ListScreen;
using state::PendingConfirmation;
using state::Screen;
using state::SessionScreen;
using state::UiIntent;

// The program: it owns the application's state and answers the launcher, assistive
// technology and automation from it.
class RemoteApp final : public state::AppState, public platform::Application, public platform::AutomationTarget {
public:
    RemoteApp(std::vector<doc::ConnectionProfile> profiles, std::vector<doc::DiscoveredDevice> devices);

    // ---- the application interface (what the launcher calls) ----
    bool init_layout() override { return true; }
    void document_changed(platform::Document& doc) override;
    void sync_state_changed(const platform::SyncState& state) override {
        sync_state = state;
        chrome.dirty = true;
    }
    void poll() override;
    [[nodiscard]] std::optional<int> wake_fd() const override;
    void layout(platform::Rect box, platform::Point origin) override;
    void paint(platform::Canvas& canvas) override;
    bool handle_event(const platform::Event& event, const platform::Modifiers& mods, double scale,
                      platform::Document& doc) override;
    void set_reduce_motion(bool on) override;
    bool wants_frame() const override;
    std::optional<std::chrono::milliseconds> next_wake() const override;
    bool is_dirty() const override { return chrome.dirty || live.surface_damage.has_value(); }
    void damage(std::vector<platform::Rect>& areas) const override;
    void clear_dirty() override {
        chrome.dirty = false;
        live.surface_damage.reset();
    }
    platform::ActionHost* actions() override { return &action_host; }
    platform::AutomationTarget* automation() override { return this; }

    // ---- what assistive technology and automation ask ----
    [[nodiscard]] std::expected<platform::AccessNode, std::string> accessibility_tree() const override;
    [[nodiscard]] std::expected<bool, std::string> semantic_action(std::string_view id,
                                                                   const platform::SemanticArgument& argument,
                                                                   platform::Document& doc) override;
    [[nodiscard]] std::expected<nlohmann::json, std::string> resources(platform::Document& doc) override;
    [[nodiscard]] std::expected<nlohmann::json, std::string> invoke_action(const std::string& resource,
                                                                           const std::string& action,
                                                                           const nlohmann::json& arguments,
                                                                           platform::Document& doc) override;
    [[nodiscard]] std::expected<nlohmann::json, std::string> session_status() const override;
    // "ssh-config" entries from `remote import`, planned against the listed profiles.
    [[nodiscard]] std::expected<nlohmann::json, std::string> import_entries(const std::string& source,
                                                                            const nlohmann::json& entries, bool dry_run,
                                                                            platform::Document& doc) override;
    [[nodiscard]] std::expected<nlohmann::json, std::string> terminal_contents() const override;

    platform::ActionHost action_host;
    // The review scene to set up once the first document sync has settled the library.
    std::string pending_scene;
};

}  // namespace remote::app
