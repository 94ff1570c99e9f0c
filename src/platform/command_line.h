#pragma once
// The program's command line:
//   remote [--scene NAME] [--screenshot FILE.png] [--size WxH] [--device-id] [--help] [--version]
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "platform/app.h"

namespace remote::platform {

struct CommandLine {
    std::optional<std::string> scene;
    std::optional<std::string> screenshot;
    std::optional<WindowSize> size;
    bool help = false;
    bool version = false;
    bool device_id = false;  // print this device's endpoint id and exit
};

// Unknown options, missing values and malformed sizes are errors (one line of text).
// Scene names are not checked here: an unknown scene has no effect.
[[nodiscard]] std::expected<CommandLine, std::string> parse_command_line(int argc, const char* const* argv,
                                                           const std::vector<std::string>& scenes);
[[nodiscard]] std::expected<WindowSize, std::string> parse_size(std::string_view text);
std::string usage_text(const LaunchDescriptor& descriptor);
// Whether a file can be created at `path` (its directory exists and is writable); the
// problem as one line otherwise.
std::optional<std::string> check_writable(const std::string& path);

}  // namespace remote::platform
