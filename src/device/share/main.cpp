// remote-share: offers this workspace for device control through the relay. Every request
// is shown with the client's endpoint id and needs consent: asked on the terminal, given
// ahead with --allow ID, or given to everyone with --auto-accept.
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bitset>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "device/channel.h"
#include "device/h264.h"
#include "device/identity.h"
#include "device/messages.h"
#include "device/relay_link.h"
#include "device/route.h"
#include "device/share/test_pattern.h"
#include "device/share/x_display.h"
#include "platform/result.h"
#include "platform/thread.h"

namespace remote::device {
namespace {

// The consent prompt, however it ends without an answer.
constexpr const char* kNoAnswerText = "no answer in time";

constexpr const char* usage =
    "usage: remote-share [--identity FILE] [--allow ENDPOINT_ID]... [--auto-accept]\n"
    "                    [--size WxH] [--fps N] [--x-display] [--consent-timeout SECONDS]\n"
    "                    [--print-id] [--no-direct]\n"
    "Shares a built-in animated test pattern, or the X display, through the relay named by\n"
    "VELTO_RELAY (host:port). Once a request has consent, a direct path is offered (ICE);\n"
    "VELTO_STUN (host:port), VELTO_TURN (host:port), VELTO_TURN_USER and VELTO_TURN_PASSWORD\n"
    "name the STUN server and the TURN server it falls back to.\n"
    "  --identity FILE   this target's identity (default: share-identity beside the SSH trust store)\n"
    "  --allow ID        accept requests from this endpoint id without asking (repeatable)\n"
    "  --auto-accept     accept every request without asking\n"
    "  --size WxH        surface size, even numbers (default 640x360)\n"
    "  --fps N           frames per second, 1 to 60 (default 15)\n"
    "  --x-display       share the X display named by DISPLAY; input is applied with XTest\n"
    "  --consent-timeout SECONDS\n"
    "                    how long a request waits for an answer at the terminal (default 60)\n"
    "  --print-id        print this target's endpoint id and exit\n"
    "  --no-direct       offer no direct path: every session runs through the relay, and no\n"
    "                    client learns this device's addresses\n";

// Sessions being shared at once; requests still in the handshake or waiting for consent
// take a slot too, but give it up to a newer request when all are taken.
constexpr std::size_t max_sessions = 4;
// Session threads in all, evicted ones that are still winding down included.
constexpr std::size_t max_session_threads = 2 * max_sessions;
constexpr std::string_view declined_text = "Target declined workspace control";
// A client asks once per this time at the terminal; another request of the same device in
// between is declined without asking, so nobody can flood the person with prompts.
constexpr auto prompt_interval = std::chrono::seconds(30);
// Devices remembered for the prompt interval; the oldest are forgotten beyond this.
constexpr std::size_t max_remembered_prompts = 1024;
// After losing the relay: the first wait before registering again, doubled up to the last.
constexpr auto first_retry = std::chrono::seconds(1);
constexpr auto longest_retry = std::chrono::seconds(60);
// A registration that lasted this long was a working one: the next loss starts again from
// the first wait.
constexpr auto healthy_registration = std::chrono::seconds(60);

struct Options {
    std::optional<std::filesystem::path> identity;
    std::set<std::string> allowed;
    bool auto_accept = false;
    bool print_id = false;
    bool x_display = false;
    bool direct = true;
    std::uint32_t width = 640;
    std::uint32_t height = 360;
    int fps = 15;
    std::chrono::seconds consent_timeout{60};
};

std::atomic<bool> revoking{false};
std::mutex output_mutex;
std::timed_mutex consent_mutex;

void say(const std::string& line) {
    std::lock_guard lock(output_mutex);
    std::printf("remote-share: %s\n", line.c_str());
    std::fflush(stdout);
}

[[nodiscard]] std::expected<Options, std::string> parse_options(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        const auto value = [&]() -> std::expected<std::string_view, std::string> {
            if (i + 1 >= argc) return std::unexpected(fmt::format("option {} needs a value", arg));
            return std::string_view(argv[++i]);
        };
        if (arg == "--auto-accept") {
            options.auto_accept = true;
        } else if (arg == "--print-id") {
            options.print_id = true;
        } else if (arg == "--no-direct") {
            options.direct = false;
        } else if (arg == "--x-display") {
            options.x_display = true;
        } else if (arg == "--identity") {
            REMOTE_TRY_ASSIGN(auto v, value());
            options.identity = std::filesystem::path(v);
        } else if (arg == "--allow") {
            REMOTE_TRY_ASSIGN(auto v, value());
            auto id = doc::EndpointId::parse(v);
            if (!id) return std::unexpected(fmt::format("'{}' is not an endpoint id", v));
            options.allowed.insert(id->to_string());
        } else if (arg == "--size") {
            REMOTE_TRY_ASSIGN(auto v, value());
            const auto x = v.find('x');
            unsigned w = 0, h = 0;
            const bool ok = x != std::string_view::npos &&
                            std::from_chars(v.data(), v.data() + x, w).ptr == v.data() + x &&
                            std::from_chars(v.data() + x + 1, v.data() + v.size(), h).ptr == v.data() + v.size();
            if (!ok || w < 16 || h < 16 || w % 2 || h % 2 || w > max_surface_side || h > max_surface_side)
                return std::unexpected(
                    fmt::format("size '{}' must be WxH with even sides of 16 to {}", v, max_surface_side));
            options.width = w;
            options.height = h;
        } else if (arg == "--fps") {
            REMOTE_TRY_ASSIGN(auto v, value());
            int fps = 0;
            if (std::from_chars(v.data(), v.data() + v.size(), fps).ptr != v.data() + v.size() || fps < 1 || fps > 60)
                return std::unexpected("--fps must be 1 to 60");
            options.fps = fps;
        } else if (arg == "--consent-timeout") {
            REMOTE_TRY_ASSIGN(auto v, value());
            unsigned seconds = 0;
            if (std::from_chars(v.data(), v.data() + v.size(), seconds).ptr != v.data() + v.size() || seconds < 1 ||
                seconds > 3600)
                return std::unexpected("--consent-timeout must be 1 to 3600 seconds");
            options.consent_timeout = std::chrono::seconds(seconds);
        } else {
            return std::unexpected(fmt::format("unknown option '{}'", arg));
        }
    }
    return options;
}

// One request being served. Until it is shared, the main thread may end it early to make
// room for a newer request: it shuts the session's link down, which wakes any wait on it.
enum class Phase { Routing, Handshake, Consent, Sharing };

struct Session {
    std::atomic<Phase> phase{Phase::Routing};
    std::atomic<bool> evicted{false};
    const std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();

    bool stopping() const { return evicted.load() || revoking.load(); }
    // The route to shut down on eviction, while it exists.
    void set_link(RouteStream* link) {
        std::lock_guard lock(link_mutex_);
        link_ = link;
        if (link_ != nullptr && evicted.load()) link_->shutdown();
    }
    void evict() {
        evicted.store(true);
        std::lock_guard lock(link_mutex_);
        if (link_ != nullptr) link_->shutdown();
    }

private:
    std::mutex link_mutex_;
    RouteStream* link_ = nullptr;
};

class SessionTable {
public:
    // A slot for a new request. When every slot is taken, the least advanced request that
    // is not yet shared (the oldest among equals) is ended for it; nullptr when all are shared.
    std::shared_ptr<Session> admit() {
        std::lock_guard lock(mutex_);
        if (sessions_.size() >= max_session_threads) return nullptr;
        std::size_t live = 0;
        Session* victim = nullptr;
        for (const auto& s : sessions_) {
            if (s->evicted.load()) continue;
            ++live;
            const Phase phase = s->phase.load();
            if (phase == Phase::Sharing) continue;
            if (victim == nullptr || phase < victim->phase.load() ||
                (phase == victim->phase.load() && s->started < victim->started))
                victim = s.get();
        }
        if (live >= max_sessions) {
            if (victim == nullptr) return nullptr;
            victim->evict();
            say("every session slot is taken: the oldest request not yet shared makes way");
        }
        return sessions_.emplace_back(std::make_shared<Session>());
    }
    // False when the session was ended meanwhile.
    bool start_sharing(Session& session) {
        std::lock_guard lock(mutex_);
        if (session.evicted.load()) return false;
        session.phase.store(Phase::Sharing);
        return true;
    }
    void finished(const Session& session) {
        std::lock_guard lock(mutex_);
        std::erase_if(sessions_, [&](const auto& s) { return s.get() == &session; });
        changed_.notify_all();
    }
    void wait_until_empty(std::chrono::steady_clock::duration limit) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, limit, [this] { return sessions_.empty(); });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::shared_ptr<Session>> sessions_;
};

// Never destroyed: a detached session thread may still finish after the share returns.
SessionTable& sessions = *new SessionTable;

struct Consent {
    bool granted = false;
    std::string how;
};

// Devices last asked about at the terminal, for the prompt interval.
class PromptLog {
public:
    // False when this device was asked less than the prompt interval ago; else notes it now.
    bool may_ask(const std::string& client) {
        std::lock_guard lock(mutex_);
        const auto now = std::chrono::steady_clock::now();
        std::erase_if(asked_, [&](const auto& entry) { return now - entry.second >= prompt_interval; });
        if (asked_.contains(client)) return false;
        if (asked_.size() >= max_remembered_prompts) {
            asked_.erase(std::min_element(asked_.begin(), asked_.end(),
                                          [](const auto& a, const auto& b) { return a.second < b.second; }));
        }
        asked_[client] = now;
        return true;
    }

private:
    std::mutex mutex_;
    std::map<std::string, std::chrono::steady_clock::time_point> asked_;
};

PromptLog& prompts = *new PromptLog;

// Asks the person at the terminal, one request at a time, for at most `timeout` from the
// request's arrival. Without a terminal nobody can consent, so the request is declined.
Consent ask_on_terminal(const std::string& client, std::chrono::seconds timeout, const Session& session) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    std::unique_lock consent(consent_mutex, std::defer_lock);
    while (!consent.try_lock_for(std::chrono::milliseconds(200))) {
        if (session.stopping()) return {false, "ended"};
        if (std::chrono::steady_clock::now() >= until) return {false, kNoAnswerText};
    }
    if (::isatty(STDIN_FILENO) == 0) {
        say(fmt::format("no terminal to ask about {}; declined (use --allow ID or --auto-accept)", client));
        return {false, "terminal"};
    }
    if (!prompts.may_ask(client)) return {false, "asked too recently"};
    {
        std::lock_guard lock(output_mutex);
        std::printf("remote-share: allow device %s to control this workspace? [y/N] ", client.c_str());
        std::fflush(stdout);
    }
    // Wait for an answer, but give up when the request ends, the time is up or the share stops.
    for (;;) {
        if (session.stopping()) return {false, "ended"};
        if (std::chrono::steady_clock::now() >= until) {
            std::lock_guard lock(output_mutex);
            std::printf("\n");
            std::fflush(stdout);
            return {false, kNoAnswerText};
        }
        pollfd input{STDIN_FILENO, POLLIN, 0};
        if (::poll(&input, 1, 200) > 0) break;
    }
    std::string answer;
    if (!std::getline(std::cin, answer)) return {false, "terminal"};
    return {answer == "y" || answer == "Y" || answer == "yes", "terminal"};
}

Consent consent(const Options& options, const doc::EndpointId& client, const Session& session) {
    const std::string id = client.to_string();
    say(fmt::format("request from {}", id));
    Consent decision;
    if (options.auto_accept) {
        decision = {true, "auto-accept"};
    } else if (options.allowed.contains(id)) {
        decision = {true, "allowed"};
    } else {
        decision = ask_on_terminal(id, options.consent_timeout, session);
    }
    say(fmt::format("consent for {}: {} ({})", id, decision.granted ? "granted" : "denied", decision.how));
    return decision;
}

// A client has this long from the route opening to a finished handshake, which takes one
// round trip and two signatures; one that stalls or never starts gives its slot back.
constexpr auto handshake_limit = std::chrono::seconds(5);

// Runs `expire` unless dismissed within `limit`.
class Deadline {
public:
    Deadline(std::chrono::steady_clock::duration limit, std::function<void()> expire)
        : thread_([this, limit, expire = std::move(expire)] {
              std::unique_lock lock(mutex_);
              if (!changed_.wait_for(lock, limit, [this] { return dismissed_; })) expire();
          }) {}
    ~Deadline() { dismiss(); }
    void dismiss() {
        {
            std::lock_guard lock(mutex_);
            dismissed_ = true;
        }
        changed_.notify_all();
        if (thread_.joinable()) thread_.join();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool dismissed_ = false;
    std::thread thread_;
};

// What a client's input did, counted: key codes are never written down.
struct InputTally {
    std::size_t moves = 0, buttons = 0, keys = 0, markers = 0, refused = 0;
};

// Keys and buttons pressed through the session and not released yet.
struct HeldInput {
    std::bitset<max_key_code + 1> keys;
    std::bitset<button_middle - button_left + 1> buttons;

    void note(const DeviceInput& input) {
        if (const auto* key = std::get_if<KeyInput>(&input)) keys.set(key->code, key->pressed);
        if (const auto* button = std::get_if<ButtonInput>(&input))
            buttons.set(button->code - button_left, button->pressed);
    }
    // The releases that leave nothing pressed.
    std::vector<DeviceInput> releases() const {
        std::vector<DeviceInput> out;
        for (std::uint32_t code = 0; code < keys.size(); ++code)
            if (keys.test(code)) out.emplace_back(KeyInput{code, false});
        for (std::uint32_t i = 0; i < buttons.size(); ++i)
            if (buttons.test(i)) out.emplace_back(ButtonInput{button_left + i, false});
        return out;
    }
};

void count(InputTally& tally, const DeviceInput& input) {
    if (std::holds_alternative<PointerMove>(input)) ++tally.moves;
    if (std::holds_alternative<ButtonInput>(input)) ++tally.buttons;
    if (std::holds_alternative<KeyInput>(input)) ++tally.keys;
    if (std::holds_alternative<PressMarker>(input)) ++tally.markers;
}

void run_session(std::shared_ptr<Session> session, std::shared_ptr<const Options> shared_options,
                 std::shared_ptr<const DeviceIdentity> shared_identity, std::shared_ptr<const IceSettings> ice,
                 HostPort relay, IncomingSession incoming) {
    struct Finish {
        Session& session;
        ~Finish() { sessions.finished(session); }
    } finish{*session};
    const Options& options = *shared_options;
    const DeviceIdentity& identity = *shared_identity;
    auto opened = RelayLink::open(relay);
    if (!opened) return say(fmt::format("cannot reach the relay for a session: {}", opened.error().message));
    std::shared_ptr<RelayLink> relay_link = std::move(*opened);
    auto route = std::make_shared<RouteStream>(relay_link);
    session->set_link(route.get());
    struct Unlink {
        Session& session;
        ~Unlink() { session.set_link(nullptr); }
    } unlink{*session};
    if (auto attached = relay_link->attach(identity, incoming.session); !attached)
        return say(fmt::format("session refused by the relay: {}", attached.error().message));
    session->phase.store(Phase::Handshake);
    Deadline deadline(handshake_limit, [&route] { route->shutdown(); });
    auto channel = target_handshake(*route, identity);
    deadline.dismiss();
    if (!channel) return say(fmt::format("handshake failed: {}", channel.error().message));
    SecureChannel& secure = **channel;
    const std::string client = secure.peer().to_string();
    session->phase.store(Phase::Consent);
    if (!secure.send(encode(TargetMessage{WaitingForConsent{}}))) return;

    if (!consent(options, secure.peer(), *session).granted) {
        (void)secure.send(encode(TargetMessage{Ended{std::string(declined_text)}}));
        return;
    }
    if (!sessions.start_sharing(*session)) return;
    auto path =
        options.direct ? choose_route_as_target(secure, *route, *ice, say) : Result<RoutePath>(RoutePath::RelayOnly);
    if (!path) return say(fmt::format("choosing the path with {} failed: {}", client, path.error().message));
    std::shared_ptr<XDisplaySource> display;
    std::uint32_t width = options.width;
    std::uint32_t height = options.height;
    if (options.x_display) {
        auto opened = XDisplaySource::open();
        if (!opened) {
            say(opened.error());
            (void)secure.send(encode(TargetMessage{Ended{std::string("Target cannot capture its display")}}));
            return;
        }
        display = std::move(*opened);
        width = display->width();
        height = display->height();
    }
    auto encoder = H264Encoder::create(width, height, options.fps);
    if (!encoder) {
        say(encoder.error());
        (void)secure.send(encode(TargetMessage{Ended{std::string("Target cannot encode its surface")}}));
        return;
    }
    if (!secure.send(encode(TargetMessage{SurfaceShared{width, height}}))) return;
    say(fmt::format("sharing with {} ({})", client, route_path_text(*path)));

    // The reader applies input as it comes; the loop below draws and sends frames.
    struct Shared {
        std::mutex mutex;
        PatternInput input;
        bool closed_by_client = false;
        bool gone = false;
        // The reader's own until it is joined.
        InputTally tally;
        HeldInput held;
    };
    auto shared = std::make_shared<Shared>();
    std::thread reader([shared, &secure, client, display] {
        pthread_setname_np(pthread_self(), "share-input");
        for (;;) {
            auto message = secure.receive();
            if (!message) {
                say(fmt::format("{} left: {}", client, message.error().message));
                std::lock_guard lock(shared->mutex);
                shared->gone = true;
                return;
            }
            // One tick's records, applied in order.
            auto decoded = decode_client_batch(*message);
            if (!decoded) {
                say(fmt::format("{} sent a bad message: {}", client, decoded.error()));
                std::lock_guard lock(shared->mutex);
                shared->gone = true;
                return;
            }
            for (const auto& record : *decoded) {
                if (std::holds_alternative<CloseControl>(record)) {
                    say(fmt::format("{} closed the session", client));
                    std::lock_guard lock(shared->mutex);
                    shared->closed_by_client = true;
                    return;
                }
                const auto& input = std::get<DeviceInput>(record);
                if (display && !display->apply(input)) {
                    ++shared->tally.refused;
                    continue;
                }
                count(shared->tally, input);
                shared->held.note(input);
                std::lock_guard lock(shared->mutex);
                shared->input.apply(input);
            }
        }
    });

    Bytes picture;
    const auto interval = std::chrono::microseconds(1'000'000 / options.fps);
    auto next = std::chrono::steady_clock::now();
    for (std::uint64_t frame = 0;; ++frame) {
        PatternInput input;
        {
            std::lock_guard lock(shared->mutex);
            if (shared->closed_by_client) {
                (void)secure.send(encode(TargetMessage{Ended{EndReason::Closed}}));
                break;
            }
            if (shared->gone) break;
            input = shared->input;
        }
        if (revoking.load()) {
            (void)secure.send(encode(TargetMessage{Ended{EndReason::TargetRevoked}}));
            say(fmt::format("revoked control from {}", client));
            break;
        }
        if (display) {
            if (auto captured = display->capture(picture); !captured) {
                say(captured.error());
                (void)secure.send(encode(TargetMessage{Ended{std::string("Target cannot capture its display")}}));
                break;
            }
        } else {
            draw_test_pattern(picture, width, height, frame, input);
        }
        auto encoded = (*encoder)->encode(picture);
        if (!encoded) {
            say(encoded.error());
            (void)secure.send(encode(TargetMessage{Ended{std::string("Target cannot encode its surface")}}));
            break;
        }
        if (!encoded->empty() && !secure.send(encode(TargetMessage{EncodedFrame{std::move(*encoded)}}))) break;
        next += interval;
        std::this_thread::sleep_until(next);
    }
    route->shutdown();
    reader.join();
    // Nothing the client pressed stays pressed once it is gone.
    const auto releases = shared->held.releases();
    for (const auto& release : releases)
        if (display) (void)display->apply(release);
    const InputTally& t = shared->tally;
    say(
        fmt::format("input from {}: {} pointer moves, {} buttons, {} keys, {} press markers, {} not applied; "
                    "{} keys or buttons still held were released",
                    client, t.moves, t.buttons, t.keys, t.markers, t.refused, releases.size()));
}

// The registration this share keeps with the relay, reachable from the signal thread.
std::mutex control_mutex;
RelayLink* control_link = nullptr;

void publish_control(RelayLink* link) {
    std::lock_guard lock(control_mutex);
    control_link = link;
    if (link != nullptr && revoking.load()) link->shutdown();
}

// SIGINT and SIGTERM reach only this thread: it stops the share and wakes the main loop.
void start_signal_thread() {
    sigset_t stopping;
    sigemptyset(&stopping);
    sigaddset(&stopping, SIGINT);
    sigaddset(&stopping, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopping, nullptr);
    std::thread([stopping] {
        pthread_setname_np(pthread_self(), "share-signals");
        int number = 0;
        sigwait(&stopping, &number);
        revoking.store(true);
        std::lock_guard lock(control_mutex);
        if (control_link != nullptr) control_link->shutdown();
    }).detach();
}

[[nodiscard]] std::expected<std::unique_ptr<RelayLink>, std::string> register_with(const HostPort& relay,
                                                                                   const DeviceIdentity& identity) {
    REMOTE_TRY_ASSIGN_MAP(
        auto link, [](const auto& failure) { return failure.message; }, RelayLink::open(relay));
    REMOTE_TRY_MAP([](const auto& failure) { return "the relay refused the registration: " + failure.message; },
                   link->register_target(identity));
    return link;
}

// Hands every announced request to a session thread; the reason when the registration ends.
std::string serve(RelayLink& link, const std::shared_ptr<const Options>& options,
                  const std::shared_ptr<const DeviceIdentity>& identity, const std::shared_ptr<const IceSettings>& ice,
                  const HostPort& relay) {
    for (;;) {
        auto incoming = link.next_incoming();
        if (!incoming) return incoming.error().message;
        auto session = sessions.admit();
        if (!session) {
            say("every session is in use; a request was left unanswered");
            continue;
        }
        auto started = platform::start_detached_thread("share-session", [=, request = *incoming] {
            run_session(session, options, identity, ice, relay, request);
        });
        if (!started) {
            say(fmt::format("cannot start a session: {}", started.error()));
            sessions.finished(*session);
        }
    }
}

// Sleeps for `wait`, or less when the share is being stopped.
void pause_unless_stopped(std::chrono::steady_clock::duration wait) {
    const auto until = std::chrono::steady_clock::now() + wait;
    while (!revoking.load() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

int run(int argc, char** argv) {
    auto options = parse_options(argc, argv);
    if (!options) {
        std::fprintf(stderr, "remote-share: %s\n%s", options.error().c_str(), usage);
        return 2;
    }
    std::filesystem::path identity_file;
    if (options->identity) {
        identity_file = *options->identity;
    } else {
        auto default_path = device_identity_path();
        if (!default_path) {
            std::fprintf(stderr, "remote-share: %s\n", default_path.error().c_str());
            return 1;
        }
        identity_file = default_path->parent_path() / "share-identity";
    }
    auto identity = load_or_create_identity(identity_file);
    if (!identity) {
        std::fprintf(stderr, "remote-share: %s\n", identity.error().c_str());
        return 1;
    }
    if (options->print_id) {
        std::printf("%s\n", identity->endpoint_id().to_string().c_str());
        return 0;
    }
    say(fmt::format("endpoint id {}", identity->endpoint_id().to_string()));
    auto relay = relay_address_from_environment();
    if (!relay) {
        std::fprintf(stderr, "remote-share: %s\n", relay.error().c_str());
        return 1;
    }
    auto ice = ice_settings_from_environment();
    if (!ice) {
        std::fprintf(stderr, "remote-share: %s\n", ice.error().c_str());
        return 1;
    }
    const auto session_ice = std::make_shared<const IceSettings>(std::move(*ice));
    std::signal(SIGPIPE, SIG_IGN);
    start_signal_thread();
    // A relay that cannot be reached or refuses at the start is a setting to fix: say so and
    // stop. Once registered, a lost relay is waited for.
    auto link = register_with(*relay, *identity);
    if (!link) {
        std::fprintf(stderr, "remote-share: %s\n", link.error().c_str());
        return 1;
    }
    // Sessions may outlive this function by a moment when the share stops: they share these.
    const auto session_options = std::make_shared<const Options>(*options);
    const auto session_identity = std::make_shared<const DeviceIdentity>(*identity);
    std::minstd_rand jitter(std::random_device{}());
    auto retry = std::chrono::duration_cast<std::chrono::milliseconds>(first_retry);
    while (!revoking.load()) {
        publish_control(link->get());
        say("registered with the relay; waiting for requests");
        const auto registered_at = std::chrono::steady_clock::now();
        const std::string lost = serve(**link, session_options, session_identity, session_ice, *relay);
        publish_control(nullptr);
        link->reset();
        if (std::chrono::steady_clock::now() - registered_at >= healthy_registration)
            retry = std::chrono::duration_cast<std::chrono::milliseconds>(first_retry);
        std::string reason = lost;
        while (!revoking.load()) {
            // Up to a quarter more, so shares that lost one relay together do not return together.
            const auto wait = retry + std::chrono::milliseconds(jitter() % (retry.count() / 4 + 1));
            say(fmt::format("lost the relay: {}; registering again in {:.1f} s", reason, wait.count() / 1000.0));
            pause_unless_stopped(wait);
            retry = std::min(retry * 2, std::chrono::duration_cast<std::chrono::milliseconds>(longest_retry));
            if (revoking.load()) break;
            link = register_with(*relay, *identity);
            if (link) break;
            reason = link.error();
        }
    }
    // Give every session the moment it needs to tell its client.
    sessions.wait_until_empty(std::chrono::seconds(3));
    return 0;
}

}  // namespace
}  // namespace remote::device

int main(int argc, char** argv) {
    return remote::device::run(argc, argv);
}
