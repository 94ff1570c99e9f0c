/*
 * Gives the program an ordered, reliable byte stream between two peers over an ICE connection. A
 * private Agent owns the ICE agent, the GLib main loop on its own thread, and a mutex-guarded
 * state block. The agent's signal and receive callbacks run on that thread and update the block.
 * Reading, writing and waiting callers sleep on its condition variable. The call order is start,
 * then local_description and set_remote to trade texts with the peer, then wait_connected before
 * any read or write. shutdown, or destroying the stream, wakes all waiters, and ~Agent stops the
 * loop and releases the GLib objects.
 */
#include "device/ice_stream.h"

#include <netdb.h>
#include <nice/agent.h>
#include <pthread.h>
#include <sodium.h>
#include <sys/socket.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/result.h"

namespace remote::device {
namespace {

// The ICE component id used on every agent call; the stream is added with exactly one component.
constexpr guint kComponent = 1;
// One send to the agent at most; the reliable transport cuts it further.
constexpr std::size_t kSendPiece = 64 * 1024;
// A writer that the peer leaves waiting this long (its window full) gives up.
constexpr auto kWriteIdleLimit = std::chrono::seconds(90);

// Resolves a server name to numeric address text for the agent, using only the first result.
// AF_UNSPEC lets that result be IPv4 or IPv6. `what` names the server in the error.
[[nodiscard]] std::expected<std::string, std::string> numeric_address(const HostPort& server, const char* what) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    // A lookup error and an empty result give the same message as a later numeric conversion
    // failure.
    if (::getaddrinfo(server.host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr)
        return std::unexpected(fmt::format("{} '{}' does not resolve", what, server.host));
    char text[NI_MAXHOST] = {};
    const int rc = ::getnameinfo(found->ai_addr, found->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST);
    ::freeaddrinfo(found);
    if (rc != 0) return std::unexpected(fmt::format("{} '{}' does not resolve", what, server.host));
    return std::string(text);
}

// Printable ASCII and line ends only: what a session description is made of.
[[nodiscard]] bool plain_text(std::string_view text) {
    // Tabs and all other control bytes are rejected. An empty text passes.
    return std::all_of(text.begin(), text.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return (u >= 0x20 && u < 0x7f) || c == '\r' || c == '\n';
    });
}

}  // namespace

TurnServer::~TurnServer() {
    // Clears the secret in place before the string's storage is released. Each copy of a
    // TurnServer wipes its own.
    if (!password.empty()) sodium_memzero(password.data(), password.size());
}

// Gives display text for each route. The line after the switch covers a value outside the
// enumeration.
std::string_view route_path_text(RoutePath path) {
    switch (path) {
    case RoutePath::Direct: return "Direct peer-to-peer path";
    case RoutePath::Turn: return "Relayed through the TURN server";
    case RoutePath::RelayRoute: return "Relayed through the rendezvous relay: no direct or TURN path worked";
    case RoutePath::RelayOnly: return "Relayed through the rendezvous relay";
    }
    return "Relayed through the rendezvous relay";
}

// Reads the STUN and TURN settings. A variable that is set but empty counts as unset.
std::expected<IceSettings, std::string> ice_settings_from_environment() {
    IceSettings settings;
    const auto variable = [](const char* name) -> std::optional<std::string> {
        const char* value = std::getenv(name);
        if (value == nullptr || *value == '\0') return std::nullopt;
        return std::string(value);
    };
    if (auto stun = variable("VELTO_STUN")) {
        // A malformed host:port returns early, with the variable's name as the error context.
        REMOTE_TRY_ASSIGN_MAP(auto address, platform::error_context("VELTO_STUN"), parse_host_port(*stun));
        settings.stun = std::move(address);
    }
    if (auto turn = variable("VELTO_TURN")) {
        REMOTE_TRY_ASSIGN_MAP(auto address, platform::error_context("VELTO_TURN"), parse_host_port(*turn));
        auto user = variable("VELTO_TURN_USER");
        auto password = variable("VELTO_TURN_PASSWORD");
        // TURN without both the user and the password is an error. A password that was read is
        // wiped before returning.
        if (!user || !password) {
            if (password) sodium_memzero(password->data(), password->size());
            return std::unexpected("VELTO_TURN needs VELTO_TURN_USER and VELTO_TURN_PASSWORD");
        }
        settings.turn.emplace(std::move(address), std::move(*user), std::move(*password));
        sodium_memzero(password->data(), password->size());
    }
    return settings;
}

// Shared state between the agent's thread and the stream's callers. Every flag, the backlog and
// read_timeout are touched only under `mutex`, and each change is announced on `changed`.
struct IceStream::Agent {
    GMainContext* context = nullptr;
    GMainLoop* loop = nullptr;
    NiceAgent* agent = nullptr;
    guint stream_id = 0;
    std::thread thread;

    std::mutex mutex;
    std::condition_variable changed;
    bool gathered = false;
    bool ready = false;     // a pair works
    bool opened = false;    // the reliable transport is up
    bool writable = false;  // it said so since the last send that fell short
    bool failed = false;    // the checks failed, or the transport broke or closed
    bool shut = false;      // shut down by us
    bool overflow = false;  // the peer sent more than the backlog holds
    // Received bytes not yet read start at offset `taken`. Compaction happens in on_receive, so
    // read_exact only moves `taken` forward.
    Bytes backlog;
    std::size_t taken = 0;
    std::optional<std::chrono::milliseconds> read_timeout;
    // Separate from `mutex` so that one writer at a time owns a whole write_all, while readers and
    // callbacks still take `mutex` freely.
    std::mutex write_mutex;

    // When the thread runs, the shutdown is posted to the agent's own context, so it happens on
    // the loop thread. Whichever comes first, the close completion or the one-second timer, quits
    // the loop, and join returns once the loop ends.
    ~Agent() {
        if (thread.joinable()) {
            // Closing gives a TURN allocation back to the server; a server that does not
            // answer is waited for one second at most.
            g_main_context_invoke(
                context,
                [](gpointer self) -> gboolean {
                    auto* a = static_cast<Agent*>(self);
                    const auto quit = [](gpointer loop) -> gboolean {
                        g_main_loop_quit(static_cast<GMainLoop*>(loop));
                        return G_SOURCE_REMOVE;
                    };
                    // The completion callback gets the loop directly and quits it. If the timer
                    // fires first, the close callback later quits a loop that is no longer
                    // running.
                    nice_agent_close_async(
                        a->agent,
                        [](GObject*, GAsyncResult*, gpointer loop) { g_main_loop_quit(static_cast<GMainLoop*>(loop)); },
                        a->loop);
                    GSource* limit = g_timeout_source_new(1000);
                    g_source_set_callback(limit, quit, a->loop, nullptr);
                    g_source_attach(limit, a->context);
                    g_source_unref(limit);
                    return G_SOURCE_REMOVE;
                },
                this);
            thread.join();
        }
        // Released only after the thread is joined, so no callback can still reach this Agent.
        // Each pointer is checked because start can fail before all three exist.
        if (agent != nullptr) g_object_unref(agent);
        if (loop != nullptr) g_main_loop_unref(loop);
        if (context != nullptr) g_main_context_unref(context);
    }

    // Any one of these stops waiting readers and writers. A peer overflow counts as an end too.
    bool ended() const { return failed || shut || overflow; }

    static void on_gathered(NiceAgent*, guint, gpointer self) {
        auto* a = static_cast<Agent*>(self);
        std::lock_guard lock(a->mutex);
        a->gathered = true;
        a->changed.notify_all();
    }
    // Only the final states matter here. A connecting or connected state leaves the flags as they
    // were.
    static void on_state(NiceAgent*, guint, guint component, guint state, gpointer self) {
        if (component != kComponent) return;
        auto* a = static_cast<Agent*>(self);
        std::lock_guard lock(a->mutex);
        if (state == NICE_COMPONENT_STATE_FAILED) a->failed = true;
        if (state == NICE_COMPONENT_STATE_READY) a->ready = true;
        a->changed.notify_all();
    }
    // The signal comes once the reliable transport can take data. That is what wait_connected
    // waits for, so `opened` is set here and not on READY.
    static void on_writable(NiceAgent*, guint, guint component, gpointer self) {
        if (component != kComponent) return;
        auto* a = static_cast<Agent*>(self);
        std::lock_guard lock(a->mutex);
        a->opened = true;
        a->writable = true;
        a->changed.notify_all();
    }
    // Runs on the agent's thread for each piece the reliable transport delivers.
    static void on_receive(NiceAgent*, guint, guint, guint length, gchar* bytes, gpointer self) {
        auto* a = static_cast<Agent*>(self);
        std::lock_guard lock(a->mutex);
        // A zero-length delivery is taken as the transport closing.
        if (length == 0) {
            a->failed = true;
        } else if (a->backlog.size() - a->taken + length > max_ice_backlog) {
            a->overflow = true;
        } else {
            // Drops read bytes once they fill at least half the buffer, so the erase cost is
            // spread out. For example, with a size of 1000 and `taken` 600, 600 bytes are erased
            // and 400 unread bytes stay at the front before the new piece is appended.
            if (a->taken > 0 && a->taken >= a->backlog.size() / 2) {
                a->backlog.erase(a->backlog.begin(), a->backlog.begin() + static_cast<std::ptrdiff_t>(a->taken));
                a->taken = 0;
            }
            a->backlog.insert(a->backlog.end(), bytes, bytes + length);
        }
        a->changed.notify_all();
    }
};

// Resolves the servers before any GLib object exists, so a name that does not resolve fails
// cheaply. Every early return after make_shared relies on ~Agent to release what was created and,
// once the thread runs, to stop it.
std::expected<std::unique_ptr<IceStream>, std::string> IceStream::start(bool controlling, const IceSettings& settings,
                                                                        std::chrono::milliseconds gather_limit) {
    std::optional<std::string> stun_ip, turn_ip;
    // A TURN allocation tells this side its outside address too; asking the same server
    // again on the same socket only gets an answer the agent takes for a TURN message.
    const bool stun_is_turn = settings.stun && settings.turn && settings.stun->host == settings.turn->address.host &&
                              settings.stun->port == settings.turn->address.port;
    // When STUN and TURN share a host and port, no separate STUN server is configured, because the
    // TURN allocation already yields the outside address.
    if (settings.stun && !stun_is_turn) {
        REMOTE_TRY_ASSIGN(stun_ip, numeric_address(*settings.stun, "the STUN server"));
    }
    if (settings.turn) {
        REMOTE_TRY_ASSIGN(turn_ip, numeric_address(settings.turn->address, "the TURN server"));
    }

    auto a = std::make_shared<Agent>();
    a->context = g_main_context_new();
    a->loop = g_main_loop_new(a->context, FALSE);
    // RELIABLE gives the pseudo-TCP stream that read_exact and write_all depend on.
    // CONSENT_FRESHNESS keeps checking that the peer still answers on the chosen pair.
    a->agent = nice_agent_new_full(
        a->context, NICE_COMPATIBILITY_RFC5245,
        static_cast<NiceAgentOption>(NICE_AGENT_OPTION_RELIABLE | NICE_AGENT_OPTION_CONSENT_FRESHNESS));
    // The early return happens before the thread exists, so ~Agent only unrefs the loop and
    // context.
    if (a->agent == nullptr) return std::unexpected("the ICE agent could not be created");
    // Only UDP candidates are gathered, with no TCP ICE and no UPnP port mapping.
    g_object_set(G_OBJECT(a->agent), "controlling-mode", controlling ? TRUE : FALSE, "ice-tcp", FALSE, "upnp", FALSE,
                 nullptr);
    if (stun_ip) {
        g_object_set(G_OBJECT(a->agent), "stun-server", stun_ip->c_str(), "stun-server-port",
                     static_cast<guint>(settings.stun->port), nullptr);
    }
    // Connected before the stream is added and gathering starts, so no early signal is missed. The
    // Agent pointer stays valid because ~Agent joins the thread before it is freed.
    g_signal_connect(G_OBJECT(a->agent), "candidate-gathering-done", G_CALLBACK(Agent::on_gathered), a.get());
    g_signal_connect(G_OBJECT(a->agent), "component-state-changed", G_CALLBACK(Agent::on_state), a.get());
    g_signal_connect(G_OBJECT(a->agent), "reliable-transport-writable", G_CALLBACK(Agent::on_writable), a.get());

    a->stream_id = nice_agent_add_stream(a->agent, 1);
    if (a->stream_id == 0) return std::unexpected("the ICE agent could not add its stream");
    nice_agent_set_stream_name(a->agent, a->stream_id, "application");
    // Set before gathering starts, so the relayed candidate is among those gathered.
    if (turn_ip) {
        if (!nice_agent_set_relay_info(a->agent, a->stream_id, kComponent, turn_ip->c_str(),
                                       settings.turn->address.port, settings.turn->user.c_str(),
                                       settings.turn->password.c_str(), NICE_RELAY_TYPE_TURN_UDP))
            return std::unexpected("the ICE agent did not take the TURN server");
    }
    // Incoming data is delivered to on_receive on the agent's context, and so on its thread.
    nice_agent_attach_recv(a->agent, a->stream_id, kComponent, a->context, Agent::on_receive, a.get());

    // Copied out so that the thread lambda does not capture `a`, which would keep the Agent alive
    // from its own thread.
    GMainContext* context = a->context;
    GMainLoop* loop = a->loop;
    try {
        // std::thread reports failure to start by throwing std::system_error.
        a->thread = std::thread([context, loop] {
            ::pthread_setname_np(::pthread_self(), "remote-velto-ice");
            // Making the context the thread default means sources the agent creates internally
            // also run on this loop.
            g_main_context_push_thread_default(context);
            g_main_loop_run(loop);
            g_main_context_pop_thread_default(context);
        });
    } catch (const std::system_error& error) {
        return std::unexpected("could not start the ICE agent's thread: " + error.code().message());
    }
    if (!nice_agent_gather_candidates(a->agent, a->stream_id))
        return std::unexpected("the ICE agent found no address to offer");
    {
        std::unique_lock lock(a->mutex);
        // Running out of time is not an error. The candidates gathered so far are what
        // local_description offers.
        a->changed.wait_for(lock, gather_limit, [&] { return a->gathered; });
    }
    return std::unique_ptr<IceStream>(new IceStream(std::move(a)));
}

IceStream::~IceStream() {
    // Wakes any waiters before agent_ is released. If this is the last owner, ~Agent then closes
    // the agent and joins its thread.
    shutdown();
}

std::string IceStream::local_description() const {
    gchar* text = nice_agent_generate_local_stream_sdp(agent_->agent, agent_->stream_id, FALSE);
    // A null result from the agent becomes an empty description.
    std::string description = text != nullptr ? text : "";
    g_free(text);
    return description;
}

// Length and character checks come before parsing, so the parser sees at most 8 KiB of printable
// text.
std::expected<void, std::string> IceStream::set_remote(std::string_view description) {
    if (description.size() > max_ice_description) return std::unexpected("the peer's ICE description is too long");
    if (!plain_text(description)) return std::unexpected("the peer's ICE description is not plain text");
    const std::string text(description);
    gchar* ufrag = nullptr;
    gchar* pwd = nullptr;
    GSList* candidates =
        nice_agent_parse_remote_stream_sdp(agent_->agent, agent_->stream_id, text.c_str(), &ufrag, &pwd);
    // Empty credentials are treated like missing ones, and the candidates are then not handed to
    // the agent.
    const bool credentials = ufrag != nullptr && pwd != nullptr && *ufrag != '\0' && *pwd != '\0';
    if (credentials) nice_agent_set_remote_credentials(agent_->agent, agent_->stream_id, ufrag, pwd);
    g_free(ufrag);
    g_free(pwd);
    int added = 0;
    if (credentials && candidates != nullptr)
        added = nice_agent_set_remote_candidates(agent_->agent, agent_->stream_id, kComponent, candidates);
    // The parsed list is freed on every path, whether or not the agent took the candidates.
    g_slist_free_full(candidates, reinterpret_cast<GDestroyNotify>(&nice_candidate_free));
    // Missing credentials are reported before a lack of candidates.
    if (!credentials) return std::unexpected("the peer's ICE description has no credentials");
    if (added <= 0) return std::unexpected("the peer's ICE description has no usable candidate");
    return {};
}

bool IceStream::wait_connected(std::chrono::milliseconds limit) {
    std::unique_lock lock(agent_->mutex);
    agent_->changed.wait_for(lock, limit, [&] { return agent_->opened || agent_->ended(); });
    // False when the limit passes, when the checks fail, or when the transport opens but the
    // stream ended meanwhile.
    return agent_->opened && !agent_->ended();
}

RoutePath IceStream::path() const {
    NiceCandidate* local = nullptr;
    NiceCandidate* remote = nullptr;
    // A relayed candidate at either end means the TURN server carries the data. With no selected
    // pair the result is Direct.
    if (nice_agent_get_selected_pair(agent_->agent, agent_->stream_id, kComponent, &local, &remote) &&
        (local->type == NICE_CANDIDATE_TYPE_RELAYED || remote->type == NICE_CANDIDATE_TYPE_RELAYED))
        return RoutePath::Turn;
    return RoutePath::Direct;
}

Result<void> IceStream::set_read_timeout(std::optional<std::chrono::milliseconds> timeout) {
    std::lock_guard lock(agent_->mutex);
    agent_->read_timeout = timeout;
    return {};
}

// Blocks until all of `out` can be copied. It copies either everything or nothing.
Result<void> IceStream::read_exact(std::span<std::uint8_t> out) {
    Agent& a = *agent_;
    std::unique_lock lock(a.mutex);
    // Waits until the whole read is there, so that a read running out of time takes
    // nothing; the idle time starts again with every byte that arrives.
    std::size_t seen = a.backlog.size() - a.taken;
    // Without a timeout the deadline is never reached, and the unbounded wait below is used.
    auto idle_until = a.read_timeout ? std::chrono::steady_clock::now() + *a.read_timeout
                                     : std::chrono::steady_clock::time_point::max();
    while (a.backlog.size() - a.taken < out.size() && !a.ended()) {
        if (a.read_timeout) {
            // For example, with a 2 s timeout and 10 bytes wanted, if 4 bytes arrive after 1.5 s
            // the deadline moves to 3.5 s. If nothing more comes by then, the result is WouldBlock
            // and the 4 bytes stay for the next read.
            if (a.changed.wait_until(lock, idle_until) == std::cv_status::timeout) {
                // A timed-out wait that still saw new bytes falls through and restarts the idle
                // time instead of failing.
                if (a.backlog.size() - a.taken == seen) return fail(FailureKind::WouldBlock, platform::kTimedOutText);
            }
        } else {
            a.changed.wait(lock);
        }
        // Runs after every wake-up, spurious ones included. Only a change in the unread count
        // moves the deadline.
        if (a.backlog.size() - a.taken != seen) {
            seen = a.backlog.size() - a.taken;
            if (a.read_timeout) idle_until = std::chrono::steady_clock::now() + *a.read_timeout;
        }
    }
    // Overflow fails the read even if enough bytes are waiting. After a plain close or shutdown,
    // bytes already received are still delivered.
    if (a.overflow) return invalid("the peer sent more than the direct path holds");
    const std::size_t available = a.backlog.size() - a.taken;
    if (available < out.size()) {
        // Nothing left counts as a clean close. Part of a read counts as a truncated stream.
        if (available == 0) return fail(FailureKind::Closed, platform::kClosedText);
        return fail(FailureKind::UnexpectedEof, platform::kUnexpectedEofText);
    }
    std::memcpy(out.data(), a.backlog.data() + a.taken, out.size());
    a.taken += out.size();
    return {};
}

// Sends in pieces of at most 64 KiB. For example, 150 KiB is sent as 64, 64 and 22 KiB when the
// agent takes each piece whole, and a partial count only advances `bytes` by what was taken.
Result<void> IceStream::write_all(std::span<const std::uint8_t> bytes) {
    Agent& a = *agent_;
    std::lock_guard writing(a.write_mutex);
    while (!bytes.empty()) {
        {
            std::lock_guard lock(a.mutex);
            if (a.ended()) return fail(FailureKind::Closed, platform::kClosedText);
            // Cleared before the send, so a writable signal raised while the send runs still
            // counts for the wait below.
            a.writable = false;
        }
        const auto piece = std::min(bytes.size(), kSendPiece);
        const gint sent = nice_agent_send(a.agent, a.stream_id, kComponent, static_cast<guint>(piece),
                                          reinterpret_cast<const gchar*>(bytes.data()));
        // Zero or a negative count means the transport's window is full. The writer then waits for
        // the writable signal, not for a retry timer.
        if (sent > 0) {
            bytes = bytes.subspan(static_cast<std::size_t>(sent));
            continue;
        }
        std::unique_lock lock(a.mutex);
        // A shutdown or failure during the wait is caught by the ended() check at the top of the
        // next pass.
        if (!a.changed.wait_for(lock, kWriteIdleLimit, [&] { return a.writable || a.ended(); }))
            return fail(FailureKind::TimedOut, platform::kTimedOutText);
    }
    return {};
}

// Marks the stream ended without closing the agent. That happens only when the Agent is destroyed.
void IceStream::shutdown() {
    std::lock_guard lock(agent_->mutex);
    agent_->shut = true;
    agent_->changed.notify_all();
}

}  // namespace remote::device
