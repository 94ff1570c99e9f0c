#pragma once
// Whether replication through the sync folder runs, in the terms the user is shown: plain data
// the store publishes and the application draws, lists for assistive technology and reports
// over automation.
#include <cstdint>
#include <string>
#include <string_view>

namespace remote::platform {

struct SyncState {
    enum class Kind : std::uint8_t {
        Off,        // no sync folder is configured
        Ok,         // changes go out and come in
        Paused,     // something stops them; `detail` says what
        Recovered,  // running again after a repair; `detail` says what was set aside
    };
    Kind kind = Kind::Off;
    std::string detail;  // one line; empty for Off, and for Ok unless changes were refused
    friend bool operator==(const SyncState&, const SyncState&) = default;
};

// The state's name as automation reports it: "off", "ok", "paused", "recovered".
inline std::string_view sync_state_name(SyncState::Kind kind) {
    switch (kind) {
    case SyncState::Kind::Off: return "off";
    case SyncState::Kind::Ok: return "ok";
    case SyncState::Kind::Paused: return "paused";
    case SyncState::Kind::Recovered: return "recovered";
    }
    return "off";
}

// The one line for the user: "Sync ok", "Sync paused: WHY", "Sync recovered: WHAT".
inline std::string sync_state_text(const SyncState& state) {
    switch (state.kind) {
    case SyncState::Kind::Off: return "Sync off";
    case SyncState::Kind::Ok: return state.detail.empty() ? "Sync ok" : "Sync ok: " + state.detail;
    case SyncState::Kind::Paused: return "Sync paused: " + state.detail;
    case SyncState::Kind::Recovered: return "Sync recovered: " + state.detail;
    }
    return "Sync off";
}

}  // namespace remote::platform
