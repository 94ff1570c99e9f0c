#pragma once
// The application's state: the saved connections and devices, the screen shown, and one
// sub-record per part of the window (the list, the form, the live session, the operations
// waiting on it, and the chrome around them). `ui` draws from it and routes input into it;
// `app` owns it and applies intents to it. Facts that follow from other fields (a profile's
// availability, shown presence and last use) are computed by the helpers below, never
// written into copies.
#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "doc/profile.h"
#include "doc/sample_library.h"
#include "platform/flap.h"
#include "platform/geometry.h"
#include "platform/queue.h"
#include "platform/sync_state.h"
#include "platform/text_input.h"
#include "platform/tooltip.h"
#include "session/session.h"
#include "state/intent.h"

namespace remote::state {

// The open confirmation, with a snapshot of the profile's target and access.
struct PendingConfirmation {
    enum class Kind : std::uint8_t { Connect, Delete, TrustKey, ForgetKey, EndSession };
    Kind kind = Kind::Connect;
    std::string snapshot;
    doc::Uuid id;
    // For TrustKey: the observed key.
    std::optional<ssh::HostKeyIdentity> observed;
};

// The last background operation begun over the automation endpoint; its outcome once it has one.
struct AutomationOperation {
    session::OperationHandle handle{};
    std::string resource;
    std::string action;
    std::optional<session::OperationOutcome> outcome;
};

// Where the last frame drew something that takes a click, and what the click means.
struct HitRegion {
    platform::Rect rect;
    UiIntent intent;
};

// Something that explains itself on hover without being a hit region (an availability pill):
// its tooltip shows unless a region registered after it lies under the pointer.
struct TooltipArea {
    platform::TooltipTarget target;
    std::size_t regions_below = 0;  // hit regions registered before it
};

// The list screen: the search text, the selected row and how far the list is scrolled.
struct ListView {
    std::string search;
    std::optional<doc::Uuid> selected;
    double scroll = 0.0;
    double scroll_max = 0.0;
};

// The edit form: the draft, whether Save was pressed, and which fields the user has changed
// (a problem is shown for a field once it was touched or the form submitted).
struct FormView {
    doc::ProfileDraft draft;
    bool submitted = false;
    bool name_touched = false;
    bool host_touched = false;
    bool port_touched = false;
};

// Text selected on the terminal, by the terminal's line numbers (which stay with their lines
// as output scrolls them into the scrollback): from the anchor, where the press was, to the
// head, where the pointer is. Word and line selections grow to whole words or lines.
struct TerminalSelection {
    enum class Unit : std::uint8_t { Cell, Word, Line };
    std::uint64_t anchor_line = 0;
    std::size_t anchor_column = 0;
    std::uint64_t head_line = 0;
    std::size_t head_column = 0;
    Unit unit = Unit::Cell;
    bool dragging = true;
    friend bool operator==(const TerminalSelection&, const TerminalSelection&) = default;
};

// Presses counted for double and triple clicks.
struct ClickCount {
    std::chrono::steady_clock::time_point at{};
    platform::Point where{};
    int count = 0;
};

// The live session and how it is shown.
struct SessionView {
    std::optional<doc::Uuid> active_connection;
    std::optional<session::LiveSession> session;
    // Raised whenever a session starts or ends; operations waiting on a session compare it.
    std::uint64_t epoch = 0;
    bool scale_fit = true;
    // Whether the window has the user's focus; remote desktops get the clipboard only then.
    bool window_focused = false;
    bool fullscreen = false;
    // Where the connected session's picture was placed by the last layout.
    std::optional<platform::Rect> frame_rect;
    // What a poll found changed on the session's surface alone (output, a new picture):
    // repainted without the rest of the window.
    std::optional<platform::Rect> surface_damage;
    // The status when the session was last polled, to tell a new one.
    session::Status polled_status;
    // The terminal: its font size, whether the remote program may write the clipboard (the
    // user allows it from the toolbar; off by default), the selection, the clicks counted for
    // word and line selection, and the pointer buttons a program asking for mouse reports was
    // told are held.
    double terminal_text_size = 14.0;
    bool clipboard_writes = false;
    std::optional<TerminalSelection> selection;
    ClickCount clicks;
    std::optional<std::uint8_t> terminal_button;
    // The cell the last motion report named: motion within one cell is not reported again.
    std::optional<std::pair<std::size_t, std::size_t>> terminal_motion_cell;
    // Profiles a session was started for during this run: shown as used "just now" (the
    // stored library is not written for it).
    std::set<doc::Uuid> started;
    // The masked field the session card shows while the login waits for a secret, and the
    // question it answers. Its text is wiped when it is sent, when a new question comes and
    // when the session ends.
    platform::TextInput secret_input = make_secret_input();
    std::uint32_t secret_serial = 0;
    // "Remember on this device" under the field; cleared with each new question.
    bool remember_secret = false;

    static platform::TextInput make_secret_input();
};

// Background work the action framework or the automation endpoint waits on.
struct Operations {
    std::optional<session::PendingOperation> pending;
    std::optional<AutomationOperation> automation;
};

// Everything around the screens: notices, the confirmation, focus, pointer, hit regions,
// the navigation flap and what the next frame must repaint.
struct Chrome {
    std::optional<std::string> notice;
    // A notice set as plain information (no warning): drawn neutral while the notice still
    // shows this text.
    std::optional<std::string> neutral_notice;
    // The notice text the clock runs for, and when it clears itself (from its first paint).
    std::optional<std::string> timed_notice;
    std::chrono::steady_clock::time_point notice_expires{};
    std::optional<PendingConfirmation> confirmation;
    std::optional<FormField> focused_field;
    // Which of the session card's buttons the keyboard is on (Tab moves it, Enter presses it).
    std::size_t card_focus = 0;
    std::vector<HitRegion> hit_regions;
    std::vector<TooltipArea> tooltip_areas;  // rebuilt with the hit regions
    platform::TooltipHost tooltip{std::chrono::milliseconds(500)};
    platform::FlapState flap;
    platform::Rect content_rect{};
    platform::Point pointer{};
    bool narrow = false;
    bool reduce_motion = false;
    std::optional<bool> layout_override;
    bool dirty = true;
    // When the previous paint ran (the flap animation measures from it).
    std::optional<std::chrono::steady_clock::time_point> last_paint;
};

// Remembers whether each profile validates, so the list can count ready profiles on every
// paint without checking thousands of device endpoint ids each time. The verdict depends on
// the profile's fields alone; an entry is checked against the fields it was made from.
class ValidityMemo {
public:
    bool validates(const doc::ConnectionProfile& profile) const;

private:
    // The fields validation reads, as they were when the verdict was made.
    struct Entry {
        std::string name, host, user, group;
        std::uint16_t port = 0;
        doc::ConnectionKind kind = doc::ConnectionKind::Ssh;
        doc::AuthMethod auth = doc::AuthMethod::Password;
        bool valid = false;
    };
    mutable std::map<doc::Uuid, Entry> entries_;
};

struct AppState {
    std::vector<doc::ConnectionProfile> profiles;
    std::vector<doc::DiscoveredDevice> devices;
    // The six text inputs, by `FormField`.
    std::array<platform::TextInput, kFieldCount> inputs;
    Screen screen = ListScreen{};
    ListView list;
    FormView form;
    SessionView live;
    Operations operations;
    Chrome chrome;
    bool library_loaded = false;
    // Whether replication runs, as the store last said.
    platform::SyncState sync_state;
    // Set by the first effective document sync; never cleared.
    bool doc_synced = false;
    std::chrono::steady_clock::time_point created_at;
    // Rung by session workers when they publish something; the launcher watches it and polls.
    std::shared_ptr<platform::Notifier> notifier;
    ValidityMemo validity;
};

// ---- facts computed from the state ----

// The question the live session waits on, if any.
std::optional<session::SecretPrompt> secret_prompt(const AppState& state);
// Whether the connection `id` logs in with secrets this device may remember (SSH and VNC).
bool keeps_secrets(const AppState& state, const doc::Uuid& id);

const doc::ConnectionProfile* find_profile(const AppState& state, const doc::Uuid& id);
doc::ConnectionProfile* find_profile(AppState& state, const doc::Uuid& id);
// Whether `profile` may start a session now; with `live_sessions` given, the environment is
// not read.
session::TransportAvailability availability(const AppState& state, const doc::ConnectionProfile& profile);
session::TransportAvailability availability(const AppState& state, const doc::ConnectionProfile& profile,
                                            bool live_sessions);
// Online while the profile's session is connected, else what the library says.
doc::Presence shown_presence(const AppState& state, const doc::ConnectionProfile& profile);
// "just now" once a session was started for the profile in this run, else what the library says.
const std::string& shown_last_used(const AppState& state, const doc::ConnectionProfile& profile);

}  // namespace remote::state
