// remote-relay: pairs device-control clients with the exact target they name and forwards
// the encrypted bytes between them.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include <charconv>

#include "device/relay/relay_server.h"

namespace {

// Null until the server listens and again after run returns, so a signal outside that span does
// nothing.
remote::device::RelayServer* running = nullptr;

void on_signal(int) {
    // stop() only writes to the server's wake eventfd; the loop returns when it sees that event.
    if (running != nullptr) running->stop();
}

constexpr const char* usage =
    "usage: remote-relay [--handshake-timeout SECONDS] [--idle-timeout SECONDS]\n"
    "                    [--unpaired-timeout SECONDS] [--max-connections N]\n"
    "                    [--max-per-address N] [--max-per-identity N]\n"
    "                    [--socket-buffer BYTES]\n"
    "Listens on the address in VELTO_RELAY (host:port; port 0 picks a free one).\n";

bool parse_count(std::string_view text, std::size_t& out) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
    // Accepts only a whole decimal number above zero: "30" passes, while "0", "-1", "30s" and ""
    // fail, as does a value too big for size_t.
    return error == std::errc() && end == text.data() + text.size() && out > 0;
}

}  // namespace

int main(int argc, char** argv) {
    remote::device::RelayLimits limits;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(usage, stdout);
            return 0;
        }
        std::size_t value = 0;
        // Every option takes a value, so the value is checked before the name: "--bogus 5" reaches
        // the unknown-option branch, while "--bogus" alone gets the positive-number message.
        if (i + 1 >= argc || !parse_count(argv[i + 1], value)) {
            std::fprintf(stderr, "remote-relay: option %s needs a positive number\n%s", argv[i], usage);
            return 2;
        }
        ++i;
        if (arg == "--handshake-timeout") {
            limits.handshake_timeout = std::chrono::seconds(value);
        } else if (arg == "--idle-timeout") {
            limits.idle_timeout = std::chrono::seconds(value);
        } else if (arg == "--unpaired-timeout") {
            limits.unpaired_timeout = std::chrono::seconds(value);
        } else if (arg == "--max-connections") {
            limits.max_connections = value;
        } else if (arg == "--max-per-address") {
            limits.max_per_address = value;
        } else if (arg == "--socket-buffer") {
            limits.socket_buffer = value;
        } else if (arg == "--max-per-identity") {
            limits.max_per_identity = value;
        } else {
            // argv[i - 1] is the option name, since i has already moved past its value.
            std::fprintf(stderr, "remote-relay: unknown option '%s'\n%s", argv[i - 1], usage);
            return 2;
        }
    }
    auto address = remote::device::relay_address_from_environment(true);
    if (!address) {
        std::fprintf(stderr, "remote-relay: %s\n", address.error().c_str());
        return 1;
    }
    auto server = remote::device::RelayServer::listen(*address, limits);
    if (!server) {
        std::fprintf(stderr, "remote-relay: %s\n", server.error().c_str());
        return 1;
    }
    running = server->get();
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    // Ignored so a write to a peer that has closed fails with an error instead of ending the
    // process.
    std::signal(SIGPIPE, SIG_IGN);
    // Prints the port the listener was actually bound to, so with port 0 the one picked is shown.
    std::printf("remote-relay: listening on %s:%u\n", address->host.c_str(), (*server)->port());
    // Flushed so a process reading stdout sees the line before run blocks.
    std::fflush(stdout);
    (*server)->run();
    // Cleared before the server is destroyed at return, so a late signal never reaches a freed
    // server.
    running = nullptr;
    return 0;
}
