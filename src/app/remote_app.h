#pragma once
// The application record: all state of the program and the interface the window layer
// calls. Behaviour lives in free functions grouped by concern (startup, layout, lists, ...).
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app/intent.h"
#include "doc/profile.h"
#include "doc/sample_library.h"
#include "platform/actions/action_host.h"
#include "platform/app.h"
#include "platform/automation.h"
#include "platform/flap.h"
#include "platform/queue.h"
#include "platform/text_input.h"
#include "platform/tooltip.h"
#include "session/session.h"
#include "ssh/host_key_identity.h"

namespace remote::app {

// The open confirmation, with a snapshot of the profile's target and access.
struct PendingConfirmation {
    enum class Kind : std::uint8_t { Connect, Delete, TrustKey, ForgetKey };
    Kind kind = Kind::Connect;
    std::string snapshot;
    doc::Uuid id;
    // For TrustKey: the observed key.
    std::optional<ssh::HostKeyIdentity> observed;
};

// A request for the window layer's device relay (filled by device sessions).
struct HostRequest {
    std::string kind;
    std::uint64_t session_id = 0;
};

// The last background operation begun over the automation endpoint; its outcome once it has one.
struct AutomationOperation {
    session::OperationHandle handle{};
    std::string resource;
    std::string action;
    std::optional<session::OperationOutcome> outcome;
};

struct HitRegion {
    platform::Rect rect;
    UiIntent intent;
};

class RemoteApp final : public platform::Application, public platform::AutomationTarget {
public:
    RemoteApp(std::vector<doc::ConnectionProfile> profiles, std::vector<doc::DiscoveredDevice> devices);

    // ---- the application interface (what the launcher calls) ----
    bool init_layout() override { return true; }
    void document_changed(platform::Document& doc) override;
    void sync_state_changed(const platform::SyncState& state) override {
        sync_state = state;
        dirty = true;
    }
    void poll() override;
    std::optional<int> wake_fd() const override;
    void layout(platform::Rect box, platform::Point origin) override;
    void paint(platform::Canvas& canvas) override;
    bool handle_event(const platform::Event& event, const platform::Modifiers& mods, double scale,
                      platform::Document& doc) override;
    void set_reduce_motion(bool on) override;
    bool wants_frame() const override;
    bool is_dirty() const override { return dirty || surface_damage.has_value(); }
    void damage(std::vector<platform::Rect>& areas) const override;
    void clear_dirty() override {
        dirty = false;
        surface_damage.reset();
    }
    platform::ActionHost* actions() override { return &action_host; }
    platform::AutomationTarget* automation() override { return this; }

    // ---- what assistive technology and automation ask ----
    std::expected<platform::AccessNode, std::string> accessibility_tree() const override;
    std::expected<bool, std::string> semantic_action(std::string_view id, const platform::SemanticArgument& argument,
                                                     platform::Document& doc) override;
    std::expected<nlohmann::json, std::string> resources(platform::Document& doc) override;
    std::expected<nlohmann::json, std::string> invoke_action(const std::string& resource, const std::string& action,
                                                             const nlohmann::json& arguments,
                                                             platform::Document& doc) override;
    std::expected<nlohmann::json, std::string> session_status() const override;

    // ---- what the rest of the toolkit asks ----
    std::vector<std::string> operation_type_ids() const { return {"remote.operation"}; }
    std::set<std::string> operation_type_set() const { return {"remote.operation"}; }
    std::string type_name() const { return "RemoteApp"; }
    platform::Rect content_rect() const { return content_rect_; }
    bool is_loading() const { return !library_loaded; }

    // ---- state ----
    std::array<platform::TextInput, kFieldCount> inputs;
    std::vector<doc::ConnectionProfile> profiles;
    std::string search;
    doc::ProfileDraft draft;
    std::vector<doc::DiscoveredDevice> devices;
    Screen screen = ListScreen{};
    std::optional<doc::Uuid> selected;
    std::optional<doc::Uuid> active_connection;
    std::optional<session::LiveSession> session;
    std::uint64_t session_epoch = 0;
    std::uint64_t next_session_id = 1;
    std::optional<session::PendingOperation> pending_operation;
    std::optional<AutomationOperation> automation_operation;
    std::optional<PendingConfirmation> confirmation;
    std::optional<std::string> notice;
    // Whether replication runs, as the store last said.
    platform::SyncState sync_state;
    std::vector<HostRequest> host_requests;
    std::vector<HitRegion> hit_regions;
    platform::ActionHost action_host;
    platform::TooltipHost tooltip{std::chrono::milliseconds(500)};
    platform::FlapState flap;
    // Where the connected session's picture was placed by the last layout.
    std::optional<platform::Rect> frame_rect;
    platform::Rect content_rect_{};
    platform::Point pointer{};
    double list_scroll = 0.0;
    double list_scroll_max = 0.0;
    bool form_submitted = false;
    bool name_touched = false;
    bool host_touched = false;
    bool port_touched = false;
    std::optional<FormField> focused_field;
    bool scale_fit = true;
    bool fullscreen = false;
    bool dirty = true;
    // What a poll found changed on the connected session's surface alone (output, a new
    // picture): repainted without the rest of the window.
    std::optional<platform::Rect> surface_damage;
    // The live session's status when it was last polled, to tell a new one.
    session::Status polled_status;
    bool library_loaded = false;
    bool narrow = false;
    bool reduce_motion = false;
    std::optional<bool> layout_override;
    std::chrono::steady_clock::time_point created_at;
    // Rung by session workers when they publish something; the launcher watches it and polls.
    std::shared_ptr<platform::Notifier> notifier;

    // Set by the first effective document sync; never cleared.
    bool doc_synced = false;
    // When the previous paint ran (the flap animation measures from it).
    std::optional<std::chrono::steady_clock::time_point> last_paint;
};

}  // namespace remote::app
