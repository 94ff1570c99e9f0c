/*
 * Checks how a connection profile's kind, its fields and the REMOTE_LIVE_SESSIONS variable combine
 * into a TransportAvailability verdict, and how each verdict maps to a code and a user message.
 * The first test walks a table of rows: each row sets or unsets the variable in its own ScopedEnv
 * and then compares both overloads of availability against the expected verdict. The second test
 * checks availability_code and availability_message together for each verdict.
 */
#include <gtest/gtest.h>

#include "doc/sample_library.h"
#include "session/session.h"
#include "support/support.h"

namespace remote::session {
namespace {

using doc::AuthMethod;
using doc::ConnectionKind;
using TA = TransportAvailability;

// Each profile gets a fresh id and the fixed name "P", so rows differ only in kind, host, auth and
// port; a blank name is tested separately at the end.
doc::ConnectionProfile make(ConnectionKind kind, std::string host, AuthMethod auth, std::uint16_t port) {
    return {.id = doc::Uuid::new_v4(), .name = "P", .host = std::move(host), .port = port, .kind = kind, .auth = auth};
}

// The rows show an order of checks: SSH and VNC need the variable set, RDP stays
// BackendUnavailable even with it set, and InvalidProfile is reported only for profiles that would
// otherwise be Ready, as the two empty-host rows at the end show.
TEST(Availability, ByKindEnvironmentAndValidity) {
    const std::string endpoint = doc::demo_endpoint(2);
    const struct {
        // Null means the variable is unset, not set to empty; an empty string still enables live
        // sessions, as the third row shows.
        const char* live;  // REMOTE_LIVE_SESSIONS; null: unset
        doc::ConnectionProfile profile;
        TA expected;
    } rows[] = {
        {nullptr, make(ConnectionKind::Ssh, "h", AuthMethod::Password, 22), TA::CapabilityRequired},
        {nullptr, make(ConnectionKind::Vnc, "h", AuthMethod::Password, 5900), TA::CapabilityRequired},
        {"", make(ConnectionKind::Ssh, "h", AuthMethod::PublicKey, 22), TA::Ready},
        {"no", make(ConnectionKind::Vnc, "h", AuthMethod::Password, 5900), TA::Ready},  // any value counts
        {"\xff", make(ConnectionKind::Ssh, "h", AuthMethod::Password, 22), TA::CapabilityRequired},
        {"1", make(ConnectionKind::Rdp, "h", AuthMethod::Password, 3389), TA::BackendUnavailable},
        {nullptr, make(ConnectionKind::Velto, endpoint, AuthMethod::DeviceIdentity, 0), TA::Ready},
        // A profile that would be ready but does not validate.
        {nullptr, make(ConnectionKind::Velto, "studio", AuthMethod::DeviceIdentity, 0), TA::InvalidProfile},
        {nullptr, make(ConnectionKind::Velto, endpoint, AuthMethod::Password, 0), TA::InvalidProfile},
        {"1", make(ConnectionKind::Ssh, "h", AuthMethod::DeviceIdentity, 22), TA::InvalidProfile},
        {"1", make(ConnectionKind::Ssh, "h", AuthMethod::Password, 0), TA::InvalidProfile},
        {"1", make(ConnectionKind::Vnc, " ", AuthMethod::Password, 5900), TA::InvalidProfile},
        // Not ready for another reason first: that reason wins.
        {nullptr, make(ConnectionKind::Ssh, "", AuthMethod::Password, 22), TA::CapabilityRequired},
        {"1", make(ConnectionKind::Rdp, "", AuthMethod::Password, 0), TA::BackendUnavailable},
    };
    for (const auto& row : rows) {
        // Each row gets a fresh ScopedEnv scoped to the loop body, so the variable is set or unset
        // explicitly every time.
        remote::test::ScopedEnv env;
        if (row.live != nullptr)
            env.set("REMOTE_LIVE_SESSIONS", row.live);
        else
            env.unset("REMOTE_LIVE_SESSIONS");
        // The host is quoted in the trace so that empty or whitespace-only hosts are visible when
        // a row fails.
        SCOPED_TRACE(std::string(doc::kind_stored_label(row.profile.kind)) + " '" + row.profile.host +
                     "' live=" + (row.live ? row.live : "(unset)"));
        // The flag is expected to be true whenever the variable is set, whatever its value, except
        // for the one value in the table that the expectation excludes.
        EXPECT_EQ(live_sessions_enabled(), row.live != nullptr && std::string_view(row.live) != "\xff");
        EXPECT_EQ(availability(row.profile), row.expected);
        // Passing the current flag explicitly must give the same verdict as the one-argument form,
        // which therefore reads the environment itself.
        EXPECT_EQ(availability(row.profile, live_sessions_enabled()), row.expected);
    }
    // A device profile's verdict is remembered by host only while the rest of it validates:
    // the same endpoint under a blank name is still refused.
    auto blank = make(ConnectionKind::Velto, endpoint, AuthMethod::DeviceIdentity, 0);
    // With the flag false, a Velto profile at the demo endpoint is still Ready, because Velto rows
    // never depend on the variable.
    EXPECT_EQ(availability(blank, false), TA::Ready);
    // Only the name changes here, and a name of whitespace alone counts as blank.
    blank.name = " \t";
    EXPECT_EQ(availability(blank, false), TA::InvalidProfile);
}

// Messages depend on kind only for some verdicts: CapabilityRequired names SSH or VNC but gives
// Velto a generic sentence.
TEST(Availability, MessagesAndCodes) {
    const struct {
        TA availability;
        ConnectionKind kind;
        std::optional<std::string> code;
        std::string message;
    } rows[] = {
        {TA::Ready, ConnectionKind::Ssh, std::nullopt, "This transport is ready to connect."},
        {TA::CapabilityRequired, ConnectionKind::Ssh, "live_session_capability_required",
         "SSH is installed, but this build has not been granted live network access."},
        {TA::CapabilityRequired, ConnectionKind::Vnc, "live_session_capability_required",
         "VNC is installed, but this build has not been granted live network access."},
        {TA::CapabilityRequired, ConnectionKind::Velto, "live_session_capability_required",
         "This transport needs a capability before it can connect."},
        {TA::BackendUnavailable, ConnectionKind::Rdp, "transport_backend_unavailable",
         "RDP profiles are preserved, but this Velto build has no RDP client backend."},
        {TA::InvalidProfile, ConnectionKind::Vnc, "invalid_connection_profile",
         "This saved connection has incompatible target or authentication settings."},
    };
    for (const auto& row : rows) {
        // Ready has no code, so the optional is compared against nullopt.
        EXPECT_EQ(availability_code(row.availability), row.code);
        EXPECT_EQ(availability_message(row.availability, row.kind), row.message);
    }
}

}  // namespace
}  // namespace remote::session
