/*
 * Parses the program's arguments into a CommandLine, builds the usage text and checks that a
 * screenshot file can be created. parse_command_line hands everything after a leading ctl to the
 * automation client untouched; otherwise it walks the options, taking each value either inline
 * after '=' or from the next argument, and sizes go through parse_size. Problems come back as one
 * line of text instead of stopping the program.
 */
#include "platform/command_line.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <utility>

#include "platform/os_error.h"
#include "platform/result.h"

namespace remote::platform {

namespace {

// The largest side a window or screenshot may have, in logical pixels.
constexpr int kMaxSide = 16384;

}  // namespace

std::expected<WindowSize, std::string> parse_size(std::string_view text) {
    const auto malformed = [&] {
        return std::unexpected(fmt::format("malformed size '{}': expected WxH, for example 1280x800", text));
    };
    // The separator is a lower-case x found at its first occurrence, so "1280X800" counts as
    // malformed.
    const auto x = text.find('x');
    if (x == std::string_view::npos) return malformed();
    WindowSize size;
    const auto parse = [](std::string_view part, int& out) {
        // Signs are rejected here because from_chars would accept a leading minus. The full-length
        // check below also rejects trailing text such as "12px".
        if (part.empty() || part.front() == '+' || part.front() == '-') return false;
        const auto [ptr, ec] = std::from_chars(part.data(), part.data() + part.size(), out);
        return ec == std::errc() && ptr == part.data() + part.size();
    };
    if (!parse(text.substr(0, x), size.width) || !parse(text.substr(x + 1), size.height)) return malformed();
    // Parsing and range are checked separately. For example, "0x5" parses to width 0, height 5 and
    // then fails the range check, not the format check.
    if (size.width < 1 || size.height < 1 || size.width > kMaxSide || size.height > kMaxSide) {
        return std::unexpected(fmt::format("size '{}' out of range: each side must be 1 to {}", text, kMaxSide));
    }
    return size;
}

std::expected<CommandLine, std::string> parse_command_line(int argc, const char* const* argv,
                                                           const std::vector<std::string>& scenes) {
    CommandLine cl;
    // ctl only counts as the very first argument; everything after it, including --help, is passed
    // through without being read here.
    if (argc >= 2 && std::string_view(argv[1]) == "ctl") {
        cl.ctl = std::vector<std::string>(argv + 2, argv + argc);
        return cl;
    }
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        std::optional<std::string_view> inline_value;
        // Only long options are split at their first '=', so "--size=800x600" gives the name
        // --size and the value 800x600. A flag given this way, such as --help=x, sets the flag and
        // drops the value.
        if (arg.starts_with("--") && arg.find('=') != std::string_view::npos) {
            inline_value = arg.substr(arg.find('=') + 1);
            arg = arg.substr(0, arg.find('='));
        }
        // Takes the inline value when there is one; otherwise it consumes the next argument by
        // advancing i, so the loop skips that value.
        const auto value = [&]() -> std::expected<std::string, std::string> {
            if (inline_value) return std::string(*inline_value);
            if (i + 1 >= argc) return std::unexpected(fmt::format("option {} needs a value", arg));
            return std::string(argv[++i]);
        };
        if (arg == "--help" || arg == "-h") {
            cl.help = true;
        } else if (arg == "--version") {
            cl.version = true;
        } else if (arg == "--device-id") {
            cl.device_id = true;
        } else if (arg == "--scene") {
            REMOTE_TRY_ASSIGN(cl.scene, value());
        } else if (arg == "--screenshot") {
            REMOTE_TRY_ASSIGN(auto file, value());
            // Rejects an empty name, which only an inline "--screenshot=" or an empty next
            // argument can produce.
            if (file.empty()) return std::unexpected("option --screenshot needs a file name");
            cl.screenshot = std::move(file);
        } else if (arg == "--size") {
            REMOTE_TRY_ASSIGN(auto text, value());
            REMOTE_TRY_ASSIGN(cl.size, parse_size(text));
        } else {
            // Reports the argument as typed, including any "=value" part.
            return std::unexpected(fmt::format("unknown option '{}'", argv[i]));
        }
    }
    return cl;
}

std::string usage_text(const LaunchDescriptor& d) {
    std::string scenes;
    // Joins the scene names with commas. The note is added when fewer scenes are available than
    // the review list names.
    for (const auto& s : d.available_scenes) scenes += (scenes.empty() ? "" : ", ") + s;
    if (d.available_scenes.size() < d.review_scenes.size()) scenes += " (more arrive as their screens do)";
    std::string commands;
    for (const auto& c : d.commands) commands += "       remote " + c.usage + "\n";
    return fmt::format(
        "usage: remote [--scene NAME] [--screenshot FILE.png] [--size WxH] [--device-id] [--help] [--version]\n"
        "       remote ctl CALL [ARGS]   drive the running program (remote ctl --help lists the calls)\n"
        "{}"
        "  --scene NAME         start in a review scene: {}\n"
        "  --screenshot FILE    render the first settled frame into a PNG file and exit (no display needed)\n"
        "  --size WxH           window or screenshot size in logical pixels (default 1280x800)\n"
        "  --device-id          print this device's endpoint id (created on first use) and exit\n"
        "  --help               show this text\n"
        "  --version            show the version\n",
        commands, scenes);
}

// Uses the non-throwing filesystem calls, so a path whose status cannot be read is treated as not
// being a directory.
std::optional<std::string> check_writable(const std::string& path) {
    namespace fs = std::filesystem;
    const fs::path p(path);
    std::error_code ec;
    if (fs::is_directory(p, ec)) return fmt::format("cannot write screenshot {}: it is a directory", path);
    // A bare file name is checked against the current directory.
    const fs::path dir = p.has_parent_path() ? p.parent_path() : fs::path(".");
    if (!fs::is_directory(dir, ec))
        return fmt::format("cannot write screenshot {}: no directory {}", path, dir.string());
    // Asks the system whether the directory is writable and reports the reason it gives, read from
    // errno right after the call.
    if (::access(dir.c_str(), W_OK) != 0) {
        return fmt::format("cannot write screenshot {}: {}", path, os_error_text(errno));
    }
    return std::nullopt;
}

}  // namespace remote::platform
