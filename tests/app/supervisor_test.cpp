// Starting and ending sessions, and the two background operations that wait on them.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>

#include <algorithm>
#include <limits>
#include <thread>

#include "app/session_supervisor.h"
#include "doc/endpoint.h"
#include "support/support.h"

namespace remote::app {
namespace {

// A loopback port that takes connections into its backlog and never answers; closing it
// resets them.
class SilentPort {
public:
    // Binds to loopback with port 0 from the zeroed address, so the system picks a free port, and
    // getsockname reads it back. It listens with a backlog of 8 but never accepts, so clients
    // connect and then hear nothing.
    SilentPort() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(fd_, 8);
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
    }
    ~SilentPort() { close(); }
    // Idempotent: fd_ becomes -1 after the first close, so the destructor's call does nothing
    // after an explicit close.
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    std::uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// Threads of this process named like a session worker ("remote-ssh", "remote-vnc").
int worker_threads() {
    // Walks /proc/self/task and reads each thread's comm file. It returns -1 if the directory
    // cannot be opened, which makes a later expectation of 0 fail.
    int count = 0;
    DIR* tasks = ::opendir("/proc/self/task");
    if (tasks == nullptr) return -1;
    while (const dirent* entry = ::readdir(tasks)) {
        // Skips the "." and ".." entries.
        if (entry->d_name[0] == '.') continue;
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string name;
        std::getline(comm, name);
        if (name == "remote-ssh" || name == "remote-vnc") ++count;
    }
    ::closedir(tasks);
    return count;
}

using doc::AuthMethod;
using doc::ConnectionKind;
using State = session::Status::State;

// Builds a profile with a fresh random id on every call and the user "ops", so two calls never
// share an id.
doc::ConnectionProfile profile(std::string name, ConnectionKind kind, std::string host, std::uint16_t port,
                               AuthMethod auth) {
    doc::ConnectionProfile p;
    p.id = doc::Uuid::new_v4();
    p.name = std::move(name);
    p.kind = kind;
    p.host = std::move(host);
    p.port = port;
    p.auth = auth;
    p.user = "ops";
    return p;
}

class Supervisor : public ::testing::Test {
protected:
    // Live sessions start switched off. The SSH known-hosts file points into a temp state
    // directory whose permissions are owner-only, and a password variable is set.
    void SetUp() override {
        env.unset("REMOTE_LIVE_SESSIONS");
        env.set("REMOTE_SSH_KNOWN_HOSTS", (dir.path() / "state" / "known-hosts.json").string());
        env.set("REMOTE_SSH_PASSWORD", "not used");
        std::filesystem::create_directories(dir.path() / "state");
        std::filesystem::permissions(dir.path() / "state", std::filesystem::perms::owner_all);
        // Port 1 on loopback refuses at once, so live attempts end quickly.
        ssh = profile("Shell", ConnectionKind::Ssh, "127.0.0.1", 1, AuthMethod::Password);
        vnc = profile("Desk", ConnectionKind::Vnc, "127.0.0.1", 1, AuthMethod::Password);
        // RDP never connects, so its host only needs to be a plausible name.
        rdp = profile("Old", ConnectionKind::Rdp, "old.example", 3389, AuthMethod::Password);
        velto = profile("Box", ConnectionKind::Velto, "not an endpoint", 0, AuthMethod::DeviceIdentity);
        // Gives RDP a stored last-used text, so its unchanged display can be compared against a
        // real value.
        rdp.last_used = "Yesterday";
        // Profile order matters: later tests use profiles[0] as ssh, profiles[1] as vnc and
        // profiles[3] as velto.
        app = std::make_unique<RemoteApp>(std::vector{ssh, vnc, rdp, velto}, std::vector<doc::DiscoveredDevice>{});
    }

    // Returns nullopt when no session exists, so tests can tell "no session" apart from any state.
    std::optional<session::Status> status() const {
        if (!app->live.session) return std::nullopt;
        return app->live.session->status();
    }
    // Dereferences the find result, so the id must be in the record's profiles.
    const doc::ConnectionProfile& in_app(const doc::Uuid& id) const {
        return *std::find_if(app->profiles.begin(), app->profiles.end(), [&](const auto& p) { return p.id == id; });
    }
    // Polls until the operation has an outcome or 10 s pass.
    std::optional<session::OperationOutcome> wait_outcome(const session::OperationHandle& h) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            if (auto outcome = poll_workers(*app, h, false)) return outcome;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return std::nullopt;
    }

    test::ScopedEnv env;
    test::TempDir dir;
    doc::ConnectionProfile ssh, vnc, rdp, velto;
    std::unique_ptr<RemoteApp> app;
    // Two distinct handles, so a poll with the wrong one can be told apart from the pending
    // operation.
    session::OperationHandle h1{1}, h2{2};
};

// A start for an id not in the record leaves the epoch, screen, session and active connection as
// they were.
TEST_F(Supervisor, UnknownIdChangesNothing) {
    app->screen = ListScreen{};
    start_session(*app, doc::Uuid::new_v4());
    EXPECT_EQ(app->live.epoch, 0u);
    EXPECT_EQ(app->screen, Screen{ListScreen{}});
    EXPECT_FALSE(app->live.session.has_value());
    EXPECT_FALSE(app->live.active_connection.has_value());
}

// With REMOTE_LIVE_SESSIONS unset, SSH and VNC report "not granted" and Velto with a non-endpoint
// host reports incompatible settings. RDP is unavailable even when the variable is set. Any set
// value, even "" or "yes", starts a real SSH or VNC worker, so presence alone counts.
TEST_F(Supervisor, StartingByKindAndEnvironment) {
    const struct {
        const char* name;
        std::optional<std::string> live;  // REMOTE_LIVE_SESSIONS
        const doc::ConnectionProfile* profile;
        State state;
        std::string message;  // when not live
        bool marks_used;
    } cases[] = {
        {"ssh, unset", std::nullopt, &ssh, State::Unavailable,
         "SSH is installed, but this build has not been granted live network access.", false},
        {"vnc, unset", std::nullopt, &vnc, State::Unavailable,
         "VNC is installed, but this build has not been granted live network access.", false},
        {"rdp, set", "1", &rdp, State::Unavailable,
         "RDP profiles are preserved, but this Velto build has no RDP client backend.", false},
        {"velto, unset", std::nullopt, &velto, State::Unavailable,
         "This saved connection has incompatible target or authentication settings.", false},
        {"ssh, empty", "", &ssh, State::Connecting, "", true},
        {"vnc, set", "yes", &vnc, State::Connecting, "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.live)
            env.set("REMOTE_LIVE_SESSIONS", *c.live);
        else
            env.unset("REMOTE_LIVE_SESSIONS");
        // Starting adds one to the epoch and ending adds one more, so each row expects epoch + 1
        // and then epoch + 2 from this baseline.
        const auto epoch = app->live.epoch;
        const auto before = in_app(c.profile->id).last_used;
        // Fullscreen is set beforehand to prove that a start clears it.
        app->live.fullscreen = true;
        start_session(*app, c.profile->id);
        EXPECT_EQ(app->live.epoch, epoch + 1);
        EXPECT_EQ(app->screen, Screen{SessionScreen{c.profile->id}});
        EXPECT_EQ(app->live.active_connection, c.profile->id);
        EXPECT_FALSE(app->live.fullscreen);
        EXPECT_EQ(app->live.session->pointer_buttons(), 0) << "a new session holds no buttons";
        ASSERT_TRUE(status());
        if (c.state == State::Connecting) {
            // A real worker: it reports Connecting first, then fails against the closed port.
            EXPECT_TRUE(status()->state == State::Connecting || status()->state == State::Failed);
        } else {
            EXPECT_EQ(status()->state, c.state);
            EXPECT_EQ(status()->message, c.message);
        }
        // A live start shows "just now" through the shown value only. Refused starts show the
        // stored text unchanged.
        EXPECT_EQ(state::shown_last_used(*app, in_app(c.profile->id)), c.marks_used ? "just now" : before);
        EXPECT_EQ(in_app(c.profile->id).last_used, before) << "the stored record is not written for it";
        end_session(*app);
        // Dropping the session tells the worker to finish; it is never joined, so wait for it
        // here rather than let it run into the process's exit.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (worker_threads() > 0 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_EQ(worker_threads(), 0) << "the worker left after the session ended";
        EXPECT_EQ(app->live.epoch, epoch + 2);
        EXPECT_EQ(app->screen, Screen{ListScreen{}});
        EXPECT_FALSE(app->live.session || app->live.active_connection || app->live.fullscreen);
    }
}

// The box gets an endpoint id derived from seed {7}, which passes availability. Each row then
// fails on relay resolution, so only the relay message differs.
TEST_F(Supervisor, AVeltoProfileWithoutAUsableRelayFailsAndQueuesNothing) {
    auto& box = app->profiles[3];
    box.host = doc::EndpointId::from_secret_seed({7}).to_string();
    ASSERT_EQ(session::availability(box), session::TransportAvailability::Ready) << "fixture must be a valid device";
    // The settings file is the other way to name the relay; a broken one is reported with its line.
    env.set("XDG_CONFIG_HOME", (dir.path() / "config").string());
    // With XDG_CONFIG_HOME set, this is the settings path the relay lookup reads.
    const auto settings = dir.path() / "config" / "velto" / "remote" / "settings.conf";
    std::filesystem::create_directories(settings.parent_path());
    const struct {
        std::optional<std::string> relay;
        std::optional<std::string> file;
        std::string message_part;
    } cases[] = {
        {std::nullopt, std::nullopt, "VELTO_RELAY is not set"},
        {"", std::nullopt, "relay = host:port' to " + settings.string()},
        {"no-port", std::nullopt, "VELTO_RELAY"},
        {std::nullopt, "# the office relay\nrelay = nowhere\n", settings.string() + ":2: relay address 'nowhere'"},
        {"no-port", "relay = 127.0.0.1:9\n", "VELTO_RELAY: relay address 'no-port'"},  // the variable wins
    };
    for (const auto& c : cases) {
        if (c.relay)
            env.set("VELTO_RELAY", *c.relay);
        else
            env.unset("VELTO_RELAY");
        // The file is removed each row so an earlier row's content cannot leak into the next.
        std::filesystem::remove(settings);
        if (c.file) test::write_file(settings, *c.file);
        start_session(*app, box.id);
        ASSERT_TRUE(status());
        EXPECT_EQ(status()->state, State::Failed);
        EXPECT_NE(status()->message.find(c.message_part), std::string::npos) << status()->message;
    }
}

// A worker that fails wakes the UI thread through the record's descriptor, and the poll that
// follows marks the record dirty: the window repaints without any input.
TEST_F(Supervisor, AWorkersNewStatusWakesThePollThatMarksTheRecordDirty) {
    env.set("REMOTE_LIVE_SESSIONS", "1");
    const auto fd = app->wake_fd();
    ASSERT_TRUE(fd);
    SilentPort silent;
    // profiles[1] is vnc. Aiming it at the silent port keeps the worker in Connecting until the
    // port closes.
    app->profiles[1].port = silent.port();
    start_session(*app, vnc.id);
    // One poll and then clear_dirty give a clean baseline before the worker changes state.
    app->poll();
    app->clear_dirty();
    ASSERT_EQ(status()->state, State::Connecting) << "the server has not said a word";
    // Closing the listener resets the queued connection, which drives the worker to Failed.
    silent.close();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (status()->state == State::Connecting && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(status()->state, State::Failed);
    // A zero-timeout poll checks readability without blocking.
    pollfd watched{*fd, POLLIN, 0};
    EXPECT_EQ(::poll(&watched, 1, 0), 1) << "the worker rang";
    EXPECT_FALSE(app->is_dirty()) << "nothing is taken before the poll";
    app->poll();
    EXPECT_TRUE(app->is_dirty());
    EXPECT_EQ(::poll(&watched, 1, 0), 0) << "the poll cleared the wake-up";
    app->clear_dirty();
    app->poll();
    EXPECT_FALSE(app->is_dirty()) << "an unchanged session leaves the record clean";
}

// At the maximum epoch, a start does not wrap. The epoch stays put, and the session shows a failed
// status with this message while the screen still moves to the session. Ending also leaves the
// epoch at the maximum.
TEST_F(Supervisor, EpochAtMaximum) {
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    app->live.epoch = kMax;
    start_session(*app, rdp.id);
    EXPECT_EQ(app->live.epoch, kMax);
    ASSERT_TRUE(status());
    EXPECT_EQ(*status(), session::Status::failed("remote session identity exhausted; restart the application"));
    EXPECT_EQ(app->screen, Screen{SessionScreen{rdp.id}});
    end_session(*app);
    EXPECT_EQ(app->live.epoch, kMax);
    EXPECT_EQ(app->screen, Screen{ListScreen{}});
}

// Each refusal returns OperationRefused with a message and leaves nothing pending. For the
// empty-host profile, the message is the first problem that validate reports for its draft.
TEST_F(Supervisor, ConnectRefusals) {
    auto bad = profile("Bad", ConnectionKind::Ssh, "", 22, AuthMethod::Password);
    app->profiles.push_back(bad);
    env.set("REMOTE_LIVE_SESSIONS", "1");
    const auto first_problem = doc::validate(doc::profile_to_draft(bad)).front();
    const struct {
        const char* name;
        doc::Uuid id;
        std::string message;
    } cases[] = {
        {"missing", doc::Uuid::new_v4(), "saved connection no longer exists"},
        {"rdp", rdp.id, "RDP profiles are preserved, but this Velto build has no RDP client backend."},
        {"invalid", bad.id, first_problem},
        {"velto without an endpoint id", velto.id, "Velto device node must be an exact certified endpoint id."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = begin_connect(*app, h1, c.id);
        ASSERT_TRUE(std::holds_alternative<OperationRefused>(result));
        EXPECT_EQ(std::get<OperationRefused>(result).message, c.message);
        EXPECT_FALSE(app->operations.pending.has_value());
    }
}

TEST_F(Supervisor, ConnectPollOutcomes) {
    env.set("REMOTE_LIVE_SESSIONS", "1");
    // A real worker waits on a silent server, then fails when the server goes away:
    // connect_failed with the worker's text.
    SilentPort silent, silent_vnc;
    app->profiles[0].port = silent.port();
    app->profiles[1].port = silent_vnc.port();
    // Both profiles aim at silent ports, so the connect stays pending until its port closes.
    ASSERT_TRUE(std::holds_alternative<OperationPending>(begin_connect(*app, h1, ssh.id)));
    EXPECT_FALSE(poll_workers(*app, h1, false)) << "still connecting";
    silent.close();
    // Polling with h2 gives nothing, because the pending operation belongs to h1.
    EXPECT_FALSE(poll_workers(*app, h2, false)) << "another handle is not this operation";
    auto outcome = wait_outcome(h1);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->kind, session::OperationOutcome::Kind::Failed);
    EXPECT_EQ(outcome->code, "remote.connect_failed");
    // The failure text is the session's own status message.
    EXPECT_EQ(outcome->message, status()->message);
    EXPECT_FALSE(app->operations.pending);

    // Superseded by a newer session.
    ASSERT_TRUE(std::holds_alternative<OperationPending>(begin_connect(*app, h1, vnc.id)));
    // A new session raises the epoch above the one the pending connect recorded, so the next poll
    // reports it as replaced.
    start_session(*app, rdp.id);
    EXPECT_EQ(poll_workers(*app, h1, false),
              session::OperationOutcome::failed("remote.session_replaced",
                                                "the connection attempt was superseded by a newer session"));

    // Cancelled while current: the session ends and the list shows.
    ASSERT_TRUE(std::holds_alternative<OperationPending>(begin_connect(*app, h2, vnc.id)));
    // Cancelling with the matching handle ends the session and returns to the list.
    EXPECT_EQ(poll_workers(*app, h2, true),
              session::OperationOutcome::cancelled("remote connection attempt cancelled"));
    EXPECT_FALSE(app->live.session);
    EXPECT_EQ(app->screen, Screen{ListScreen{}});

    // The status a still-current connect ends on.
    const struct {
        const char* name;
        std::optional<session::Status> status;
        std::optional<session::OperationOutcome> outcome;
    } polled[] = {
        {"connecting", session::Status::connecting(), std::nullopt},
        {"connected", session::Status::connected(), session::OperationOutcome::completed()},
        {"closed", session::Status::closed(),
         session::OperationOutcome::failed("remote.connection_closed",
                                           "remote connection closed before it became ready")},
        {"none", std::nullopt,
         session::OperationOutcome::failed("remote.connection_closed",
                                           "remote connection closed before it became ready")},
        {"unavailable", session::Status::unavailable("u"),
         session::OperationOutcome::failed("remote.transport_unavailable", "u")},
        {"failed", session::Status::failed("f"), session::OperationOutcome::failed("remote.connect_failed", "f")},
    };
    // Each row hand-builds a pending connect at the current epoch on the active connection, so
    // only the session status decides. Connecting keeps the operation pending. Closed and no
    // session both map to connection_closed, and the pending operation is cleared exactly when an
    // outcome is returned.
    for (const auto& c : polled) {
        SCOPED_TRACE(c.name);
        app->live.active_connection = ssh.id;
        if (c.status)
            app->live.session = session::PreviewSession{*c.status};
        else
            app->live.session.reset();
        app->operations.pending = session::PendingConnect{h1, ssh.id, app->live.epoch};
        EXPECT_EQ(poll_workers(*app, h1, false), c.outcome);
        EXPECT_EQ(app->operations.pending.has_value(), !c.outcome.has_value());
    }
}

TEST_F(Supervisor, SendTextRefusalsAndAcknowledgements) {
    // With no active session, the refusal says the session is no longer active.
    EXPECT_EQ(std::get<OperationRefused>(begin_send_text(*app, h1, ssh.id, "ls")).message,
              "that remote session is no longer active");
    app->live.active_connection = ssh.id;
    // A connected preview session is still refused, because text needs an SSH terminal.
    app->live.session = session::PreviewSession{session::Status::connected()};
    EXPECT_EQ(std::get<OperationRefused>(begin_send_text(*app, h1, ssh.id, "ls")).message,
              "text input requires a connected SSH terminal");

    // Acknowledgements as the worker gives them, on a pending operation built by hand.
    const struct {
        const char* name;
        int answer;  // 0 none yet, 1 ok, 2 error, 3 sender dropped, 4 session replaced
        std::optional<session::OperationOutcome> outcome;
    } cases[] = {
        {"not yet", 0, std::nullopt},
        {"ok", 1, session::OperationOutcome::completed()},
        {"error", 2, session::OperationOutcome::failed("remote.input_failed", "write failed")},
        {"worker lost", 3,
         session::OperationOutcome::failed("remote.input_worker_lost",
                                           "remote input worker stopped before acknowledgement")},
        {"replaced", 4,
         session::OperationOutcome::failed("remote.session_replaced",
                                           "the SSH session ended before input delivery was acknowledged")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh one-shot pair each row. The receiver goes into the pending operation and the
        // sender plays the worker.
        auto [sender, receiver] = platform::one_shot<ssh::SshInputResult>();
        // Records the current epoch, so raising the epoch later makes this operation stale.
        app->operations.pending = session::PendingSendText{std::move(receiver), h1, ssh.id, app->live.epoch};
        if (c.answer == 1) std::move(sender).send(ssh::SshInputResult{});
        if (c.answer == 2) std::move(sender).send(std::unexpected(std::string("write failed")));
        if (c.answer == 3) {
            // Moving the sender into a local that dies at the end of the block drops it without
            // sending.
            auto gone = std::move(sender);
        }
        if (c.answer == 4) ++app->live.epoch;
        EXPECT_EQ(poll_workers(*app, h1, true), c.outcome) << "cancel changes nothing for text";
        // Cleared between rows so each row starts with only its own pending operation.
        app->operations.pending.reset();
    }
}

}  // namespace
}  // namespace remote::app
