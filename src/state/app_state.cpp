/*
 * Computes the facts the window derives from AppState rather than storing: profile lookup by id,
 * whether a profile may start a session, and the presence and last use the list shows.
 * ValidityMemo caches each profile's validation verdict by id, together with the fields validation
 * reads. A cached verdict is reused only while those fields are unchanged, so an edited profile is
 * validated again. availability() consults that memo only after the transport itself is Ready.
 */
#include "state/app_state.h"

#include <algorithm>

namespace remote::state {

namespace {

// Profiles are few next to this; entries of deleted profiles are dropped all at once here.
constexpr std::size_t kMaxRemembered = 65536;

}  // namespace

// A hit needs both the id and every field that validation reads to match. On a miss, the draft
// form of the profile is validated and the verdict stored, replacing any stale entry for that id.
bool ValidityMemo::validates(const doc::ConnectionProfile& p) const {
    const auto same = [&](const Entry& e) {
        return e.port == p.port && e.kind == p.kind && e.auth == p.auth && e.host == p.host && e.name == p.name &&
               e.user == p.user && e.group == p.group;
    };
    if (const auto it = entries_.find(p.id); it != entries_.end() && same(it->second)) return it->second.valid;
    // A profile is valid when validation reports no problems at all.
    const bool valid = doc::validate(doc::profile_to_draft(p)).empty();
    // Reaching the cap empties the whole map rather than evicting single entries. Later calls
    // simply validate again.
    if (entries_.size() >= kMaxRemembered) entries_.clear();
    entries_.insert_or_assign(p.id, Entry{p.name, p.host, p.user, p.group, p.port, p.kind, p.auth, valid});
    return valid;
}

platform::TextInput SessionView::make_secret_input() {
    auto input = platform::TextInput::local(kFieldCount).with_placeholder("Enter the answer");
    // Room for any password or passphrase a person types.
    input.set_max_chars(512);
    // Masked so the typed secret is never drawn as text.
    input.set_masked(true);
    return input;
}

bool keeps_secrets(const AppState& state, const doc::Uuid& id) {
    const auto* profile = find_profile(state, id);
    return profile != nullptr &&
           (profile->kind == doc::ConnectionKind::Ssh || profile->kind == doc::ConnectionKind::Vnc);
}

std::optional<session::SecretPrompt> secret_prompt(const AppState& state) {
    // No prompt without a session, and none outside Connecting. Even then, the status may carry no
    // prompt.
    if (!state.live.session) return std::nullopt;
    auto status = state.live.session->status();
    if (status.state != session::Status::State::Connecting) return std::nullopt;
    // status is a local copy, so its prompt can be moved out.
    return std::move(status.prompt);
}

const doc::ConnectionProfile* find_profile(const AppState& state, const doc::Uuid& id) {
    // Linear search by id that returns the first match, or null. The pointer points into profiles,
    // so it lasts only while that vector is not resized.
    const auto it = std::ranges::find(state.profiles, id, &doc::ConnectionProfile::id);
    return it == state.profiles.end() ? nullptr : &*it;
}

doc::ConnectionProfile* find_profile(AppState& state, const doc::Uuid& id) {
    const auto it = std::ranges::find(state.profiles, id, &doc::ConnectionProfile::id);
    return it == state.profiles.end() ? nullptr : &*it;
}

session::TransportAvailability availability(const AppState& state, const doc::ConnectionProfile& profile) {
    // This overload reads live_sessions_enabled() on every call. Use the three-argument form when
    // checking many profiles.
    return availability(state, profile, session::live_sessions_enabled());
}

session::TransportAvailability availability(const AppState& state, const doc::ConnectionProfile& profile,
                                            bool live_sessions) {
    const auto transport = session::transport_availability(profile.kind, live_sessions);
    // Any transport verdict other than Ready is returned as is, even for an invalid profile. Only
    // a Ready transport is then checked against validation.
    if (transport != session::TransportAvailability::Ready) return transport;
    return state.validity.validates(profile) ? transport : session::TransportAvailability::InvalidProfile;
}

doc::Presence shown_presence(const AppState& state, const doc::ConnectionProfile& profile) {
    // Online needs a session, owned by this profile, whose last polled status (not a fresh status
    // call) was Connected.
    const bool connected = state.live.session && state.live.active_connection == profile.id &&
                           state.live.polled_status.state == session::Status::State::Connected;
    return connected ? doc::Presence::Online : profile.presence;
}

const std::string& shown_last_used(const AppState& state, const doc::ConnectionProfile& profile) {
    // Static, so the returned reference outlives the call.
    static const std::string just_now = "just now";
    return state.live.started.contains(profile.id) ? just_now : profile.last_used;
}

}  // namespace remote::state
