// remote-share: offers this workspace for device control through the relay. Every request
// is shown with the client's endpoint id and needs consent: asked on the terminal, given
// ahead with --allow ID, or given to everyone with --auto-accept.
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <functional>
#include <iostream>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "device/channel.h"
#include "device/h264.h"
#include "device/identity.h"
#include "device/messages.h"
#include "device/relay_link.h"
#include "device/share/test_pattern.h"
#include "device/share/x_display.h"

namespace remote::device {
namespace {

constexpr const char* usage =
    "usage: remote-share [--identity FILE] [--allow ENDPOINT_ID]... [--auto-accept]\n"
    "                    [--size WxH] [--fps N] [--x-display] [--print-id]\n"
    "Shares a built-in animated test pattern, or the X display, through the relay named by\n"
    "VELTO_RELAY (host:port).\n"
    "  --identity FILE   this target's identity (default: share-identity beside the SSH trust store)\n"
    "  --allow ID        accept requests from this endpoint id without asking (repeatable)\n"
    "  --auto-accept     accept every request without asking\n"
    "  --size WxH        surface size, even numbers (default 640x360)\n"
    "  --fps N           frames per second, 1 to 60 (default 15)\n"
    "  --x-display       share the X display named by DISPLAY; input is applied with XTest\n"
    "  --print-id        print this target's endpoint id and exit\n";

constexpr std::size_t max_sessions = 4;
constexpr std::string_view declined_text = "Target declined workspace control";

struct Options {
    std::optional<std::filesystem::path> identity;
    std::set<std::string> allowed;
    bool auto_accept = false;
    bool print_id = false;
    bool x_display = false;
    std::uint32_t width = 640;
    std::uint32_t height = 360;
    int fps = 15;
};

std::atomic<bool> revoking{false};
std::atomic<RelayLink*> control_link{nullptr};
std::mutex sessions_mutex;
std::condition_variable sessions_changed;
std::size_t active_sessions = 0;
std::mutex output_mutex;
std::mutex consent_mutex;

void say(const std::string& line) {
    std::lock_guard lock(output_mutex);
    std::printf("remote-share: %s\n", line.c_str());
    std::fflush(stdout);
}

void on_signal(int) {
    revoking.store(true);
    if (RelayLink* link = control_link.load()) link->shutdown();
}

std::expected<Options, std::string> parse_options(int argc, char** argv) {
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
        } else if (arg == "--x-display") {
            options.x_display = true;
        } else if (arg == "--identity") {
            auto v = value();
            if (!v) return std::unexpected(v.error());
            options.identity = std::filesystem::path(*v);
        } else if (arg == "--allow") {
            auto v = value();
            if (!v) return std::unexpected(v.error());
            auto id = doc::EndpointId::parse(*v);
            if (!id) return std::unexpected(fmt::format("'{}' is not an endpoint id", *v));
            options.allowed.insert(id->to_string());
        } else if (arg == "--size") {
            auto v = value();
            if (!v) return std::unexpected(v.error());
            const auto x = v->find('x');
            unsigned w = 0, h = 0;
            const bool ok = x != std::string_view::npos &&
                            std::from_chars(v->data(), v->data() + x, w).ptr == v->data() + x &&
                            std::from_chars(v->data() + x + 1, v->data() + v->size(), h).ptr == v->data() + v->size();
            if (!ok || w < 16 || h < 16 || w % 2 || h % 2 || w > max_surface_side || h > max_surface_side)
                return std::unexpected(
                    fmt::format("size '{}' must be WxH with even sides of 16 to {}", *v, max_surface_side));
            options.width = w;
            options.height = h;
        } else if (arg == "--fps") {
            auto v = value();
            if (!v) return std::unexpected(v.error());
            int fps = 0;
            if (std::from_chars(v->data(), v->data() + v->size(), fps).ptr != v->data() + v->size() || fps < 1 ||
                fps > 60)
                return std::unexpected("--fps must be 1 to 60");
            options.fps = fps;
        } else {
            return std::unexpected(fmt::format("unknown option '{}'", arg));
        }
    }
    return options;
}

// Asks the person at the terminal, one request at a time. Without a terminal nobody can
// consent, so the request is declined.
bool ask_on_terminal(const std::string& client) {
    std::lock_guard consent(consent_mutex);
    if (::isatty(STDIN_FILENO) == 0) {
        say(fmt::format("no terminal to ask about {}; declined (use --allow ID or --auto-accept)", client));
        return false;
    }
    {
        std::lock_guard lock(output_mutex);
        std::printf("remote-share: allow device %s to control this workspace? [y/N] ", client.c_str());
        std::fflush(stdout);
    }
    // Wait for an answer, but give up when the share is being stopped.
    for (;;) {
        if (revoking.load()) return false;
        pollfd input{STDIN_FILENO, POLLIN, 0};
        if (::poll(&input, 1, 200) > 0) break;
    }
    std::string answer;
    if (!std::getline(std::cin, answer)) return false;
    return answer == "y" || answer == "Y" || answer == "yes";
}

bool consent(const Options& options, const doc::EndpointId& client) {
    const std::string id = client.to_string();
    say(fmt::format("request from {}", id));
    bool granted = false;
    std::string how;
    if (options.auto_accept) {
        granted = true;
        how = "auto-accept";
    } else if (options.allowed.contains(id)) {
        granted = true;
        how = "allowed";
    } else {
        granted = ask_on_terminal(id);
        how = "terminal";
    }
    say(fmt::format("consent for {}: {} ({})", id, granted ? "granted" : "denied", how));
    return granted;
}

// A client has this long from the route opening to a finished handshake; one that stalls
// would otherwise hold a session slot for as long as the relay keeps the route alive.
constexpr auto handshake_limit = std::chrono::seconds(15);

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

struct SessionGuard {
    SessionGuard() = default;
    ~SessionGuard() {
        std::lock_guard lock(sessions_mutex);
        --active_sessions;
        sessions_changed.notify_all();
    }
};

void run_session(std::shared_ptr<const Options> shared_options, std::shared_ptr<const DeviceIdentity> shared_identity,
                 HostPort relay, IncomingSession incoming) {
    const Options& options = *shared_options;
    const DeviceIdentity& identity = *shared_identity;
    SessionGuard guard;
    auto link = RelayLink::open(relay);
    if (!link) return say(fmt::format("cannot reach the relay for a session: {}", link.error().message));
    if (auto attached = (*link)->attach(identity, incoming.session); !attached)
        return say(fmt::format("session refused by the relay: {}", attached.error().message));
    Deadline deadline(handshake_limit, [&link] { (*link)->shutdown(); });
    auto channel = target_handshake(**link, identity);
    deadline.dismiss();
    if (!channel) return say(fmt::format("handshake failed: {}", channel.error().message));
    SecureChannel& secure = **channel;
    const std::string client = secure.peer().to_string();
    if (!secure.send(encode(TargetMessage{WaitingForConsent{}}))) return;

    if (!consent(options, secure.peer())) {
        (void)secure.send(encode(TargetMessage{Ended{std::string(declined_text)}}));
        return;
    }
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
    say(fmt::format("sharing with {}", client));

    // The reader applies input as it comes; the loop below draws and sends frames.
    struct Shared {
        std::mutex mutex;
        PatternInput input;
        bool closed_by_client = false;
        bool gone = false;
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
            auto decoded = decode_client_message(*message);
            if (!decoded) {
                say(fmt::format("{} sent a bad message: {}", client, decoded.error()));
                std::lock_guard lock(shared->mutex);
                shared->gone = true;
                return;
            }
            if (std::holds_alternative<CloseControl>(*decoded)) {
                say(fmt::format("{} closed the session", client));
                std::lock_guard lock(shared->mutex);
                shared->closed_by_client = true;
                return;
            }
            const auto& input = std::get<DeviceInput>(*decoded);
            if (display && !display->apply(input)) {
                say(fmt::format("could not apply {}", describe(input)));
                continue;
            }
            say(fmt::format("applied {}", describe(input)));
            std::lock_guard lock(shared->mutex);
            shared->input.apply(input);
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
    (*link)->shutdown();
    reader.join();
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
    auto link = RelayLink::open(*relay);
    if (!link) {
        std::fprintf(stderr, "remote-share: %s\n", link.error().message.c_str());
        return 1;
    }
    if (auto registered = (*link)->register_target(*identity); !registered) {
        std::fprintf(stderr, "remote-share: the relay refused the registration: %s\n", registered.error().message.c_str());
        return 1;
    }
    control_link.store(link->get());
    // Sessions may outlive this function by a moment when the share stops: they share these.
    const auto session_options = std::make_shared<const Options>(*options);
    const auto session_identity = std::make_shared<const DeviceIdentity>(*identity);
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    std::signal(SIGPIPE, SIG_IGN);
    say("registered with the relay; waiting for requests");

    int code = 0;
    while (!revoking.load()) {
        auto incoming = (*link)->next_incoming();
        if (!incoming) {
            if (!revoking.load()) {
                std::fprintf(stderr, "remote-share: lost the relay: %s\n", incoming.error().message.c_str());
                code = 1;
            }
            break;
        }
        {
            std::lock_guard lock(sessions_mutex);
            if (active_sessions >= max_sessions) {
                say("too many sessions; a request was left unanswered");
                continue;
            }
            ++active_sessions;
        }
        try {
            std::thread(run_session, session_options, session_identity, *relay, *incoming).detach();
        } catch (const std::system_error& error) {
            say(fmt::format("cannot start a session: {}", error.what()));
            std::lock_guard lock(sessions_mutex);
            --active_sessions;
        }
    }
    revoking.store(true);
    control_link.store(nullptr);
    // Give every session the moment it needs to tell its client.
    std::unique_lock lock(sessions_mutex);
    sessions_changed.wait_for(lock, std::chrono::seconds(3), [] { return active_sessions == 0; });
    return code;
}

}  // namespace
}  // namespace remote::device

int main(int argc, char** argv) {
    return remote::device::run(argc, argv);
}
