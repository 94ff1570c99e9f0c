/*
 * Finds, reads and parses this device's settings file, and resolves the relay address from the
 * environment or from that file. relay_address uses the environment variable when it is set.
 * Otherwise it asks settings_path where the file is and calls load_settings, which opens it
 * without blocking, requires a regular file within kMaxSettingsBytes, and passes its text to
 * parse_settings. Errors name the file, and parse errors also give the line. A missing file counts
 * as empty settings, so with no relay anywhere the caller gets one message that names both ways to
 * set it.
 */
#include "device/settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "platform/os_error.h"
#include "platform/result.h"
#include "platform/unique_fd.h"

namespace remote::device {

namespace {

// There is no '\n' here, because parse_settings splits lines before trimming.
constexpr std::string_view kSpace = " \t\r";

// For example, "  a b \r" becomes "a b". A line of only spaces becomes empty.
std::string_view trim(std::string_view text) {
    const auto first = text.find_first_not_of(kSpace);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

// A variable that is set and not empty.
std::optional<std::string_view> environment(const char* name) {
    const char* value = std::getenv(name);
    // An empty value is treated as if the variable were unset.
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::string_view(value);
}

}  // namespace

std::expected<DeviceSettings, std::string> parse_settings(std::string_view text, std::string_view file) {
    DeviceSettings settings;
    std::size_t number = 0;
    while (!text.empty()) {
        ++number;
        const auto end = text.find('\n');
        const std::string_view raw = text.substr(0, end);
        // A last line without '\n' is still parsed, and a trailing '\n' adds no extra empty line,
        // because the loop stops once the text is empty.
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        // This captures number by reference, so each error names the line being parsed.
        const auto fail = [&](std::string message) {
            return std::unexpected(fmt::format("{}:{}: {}", file, number, message));
        };
        // The limit applies to the raw line before trimming, '\r' and surrounding spaces included.
        if (raw.size() > kMaxSettingsLine) return fail(fmt::format("line longer than {} bytes", kMaxSettingsLine));
        const std::string_view line = trim(raw);
        // Only whole lines are comments. A '#' after a value stays part of that value.
        if (line.empty() || line.front() == '#') continue;
        // The split is at the first '=', so any later '=' stays in the value.
        const auto equals = line.find('=');
        if (equals == std::string_view::npos) return fail("expected 'key = value'");
        const std::string_view key = trim(line.substr(0, equals));
        const std::string_view value = trim(line.substr(equals + 1));
        if (key.empty()) return fail("expected 'key = value'");
        if (key == "relay") {
            // A second relay line is an error rather than overriding the first.
            if (settings.relay) return fail("relay is set twice");
            auto parsed = parse_host_port(value);
            if (!parsed) return fail(parsed.error());
            settings.relay = std::move(*parsed);
        } else {
            // Printable ASCII only: the key goes into a message as it is.
            const bool printable =
                key.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-.") ==
                std::string_view::npos;
            // The match is case-sensitive, so "Relay" is printable but still unknown.
            return fail(printable ? fmt::format("unknown setting '{}' (known: relay)", key)
                                  : std::string("unknown setting (known: relay)"));
        }
    }
    return settings;
}

std::optional<std::filesystem::path> settings_path() {
    // A relative XDG_CONFIG_HOME is ignored, and HOME is used instead.
    if (const auto config = environment("XDG_CONFIG_HOME"); config && config->front() == '/') {
        return std::filesystem::path(*config) / "velto" / "remote" / "settings.conf";
    }
    if (const auto home = environment("HOME")) {
        return std::filesystem::path(*home) / ".config" / "velto" / "remote" / "settings.conf";
    }
    return std::nullopt;
}

std::expected<DeviceSettings, std::string> load_settings(const std::filesystem::path& path) {
    const std::string name = path.string();
    // Non-blocking, so that a FIFO put in its place cannot hold the caller.
    platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd) {
        // Only a missing file means empty settings. Other open failures, such as permission
        // denied, are reported.
        if (errno == ENOENT) return DeviceSettings{};
        return std::unexpected(fmt::format("cannot read {}: {}", name, platform::os_error_text(errno)));
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0)
        return std::unexpected(fmt::format("cannot read {}: {}", name, platform::os_error_text(errno)));
    // The type check follows open, so it applies to what was actually opened.
    if (!S_ISREG(info.st_mode)) return std::unexpected(fmt::format("cannot read {}: not a regular file", name));
    if (static_cast<std::uint64_t>(info.st_size) > kMaxSettingsBytes)
        return std::unexpected(fmt::format("{} is larger than {} bytes", name, kMaxSettingsBytes));
    // The buffer is one byte larger than the limit, so a file that grew after fstat fills it past
    // kMaxSettingsBytes and is refused below.
    std::string text(kMaxSettingsBytes + 1, '\0');
    std::size_t filled = 0;
    while (filled < text.size()) {
        const ssize_t n = ::read(fd.get(), text.data() + filled, text.size() - filled);
        // An interrupted read is retried. Other errors end the load.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(fmt::format("cannot read {}: {}", name, platform::os_error_text(errno)));
        if (n == 0) break;
        filled += static_cast<std::size_t>(n);
    }
    if (filled > kMaxSettingsBytes)
        return std::unexpected(fmt::format("{} is larger than {} bytes", name, kMaxSettingsBytes));
    text.resize(filled);
    return parse_settings(text, name);
}

std::expected<HostPort, std::string> relay_address() {
    // Once the variable is set and not empty, the settings file is not read at all.
    if (environment("VELTO_RELAY")) return relay_address_from_environment();
    const auto path = settings_path();
    if (path) {
        // A malformed or unreadable file is an error here, even though the environment could have
        // named a relay.
        REMOTE_TRY_ASSIGN(auto settings, load_settings(*path));
        if (settings.relay) return std::move(*settings.relay);
    }
    // When no path can be built, the message still names the usual location.
    const std::string where = path ? path->string() : std::string("~/.config/velto/remote/settings.conf");
    return std::unexpected(
        fmt::format("VELTO_RELAY is not set and no relay is configured: set VELTO_RELAY to host:port, or add "
                    "'relay = host:port' to {}",
                    where));
}

}  // namespace remote::device
