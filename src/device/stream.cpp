/*
 * Parses the relay's address from text or from the environment and opens the TCP connection to it.
 * parse_host_port splits the text at its last colon, unwraps a bracketed IPv6 host and requires an
 * in-range decimal port. relay_address_from_environment passes the variable's value through
 * parse_host_port and prefixes any error with the variable's name. connect_relay then dials the
 * parsed address within one deadline and sets the idle limit on both reads and writes.
 */
#include "device/stream.h"

#include <charconv>
#include <cstdlib>

#include <fmt/format.h>

#include "platform/result.h"

namespace remote::device {

std::expected<HostPort, std::string> parse_host_port(std::string_view text, bool allow_any_port) {
    const auto malformed = [&] { return std::unexpected(fmt::format("relay address '{}' is not host:port", text)); };
    // The last colon splits host from port, so "[::1]:7000" gives host "[::1]" and port "7000". A
    // bare IPv6 host such as "::1:7000" keeps a colon in its host part and is refused below.
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos || colon == 0) return malformed();
    std::string_view host = text.substr(0, colon);
    const std::string_view port_text = text.substr(colon + 1);
    if (host.front() == '[') {
        // At least one character must sit between the brackets, so "[]:80" is malformed; the
        // brackets are stripped from what is returned.
        if (host.size() < 3 || host.back() != ']') return malformed();
        host = host.substr(1, host.size() - 2);
    } else if (host.find(':') != std::string_view::npos) {
        return malformed();
    }
    unsigned port = 0;
    // from_chars takes no sign and reports an error on overflow. The end check refuses trailing
    // text such as "80x", and an empty port is refused explicitly.
    const auto [end, error] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (port_text.empty() || error != std::errc() || end != port_text.data() + port_text.size() || port > 65535 ||
        (port == 0 && !allow_any_port)) {
        return malformed();
    }
    return HostPort{std::string(host), static_cast<std::uint16_t>(port)};
}

std::expected<HostPort, std::string> relay_address_from_environment(bool allow_any_port) {
    const char* value = std::getenv("VELTO_RELAY");
    if (value == nullptr || *value == '\0')
        return std::unexpected("VELTO_RELAY is not set: give the relay's address as host:port");
    REMOTE_TRY_ASSIGN_MAP(auto parsed, platform::error_context("VELTO_RELAY"), parse_host_port(value, allow_any_port));
    return parsed;
}

Result<std::unique_ptr<TcpStream>> connect_relay(const HostPort& address, std::chrono::milliseconds limit,
                                                 std::optional<std::chrono::milliseconds> idle_limit) {
    // The deadline is fixed once from now plus `limit`.
    auto socket = platform::connect_tcp(address.host, address.port, TcpStream::Clock::now() + limit);
    if (!socket) {
        // Not reaching the relay is always told the same way, whatever the cause.
        return fail(FailureKind::Unreachable, fmt::format("cannot reach the relay at {}:{}: {}", address.host,
                                                          address.port, socket.error().message));
    }
    auto stream = std::make_unique<TcpStream>(std::move(*socket));
    (void)stream->set_read_timeout(idle_limit);
    stream->set_write_timeout(idle_limit);
    return stream;
}

}  // namespace remote::device
