#pragma once
// The program's command line:
//   remote [--scene NAME] [--screenshot FILE.png] [--size WxH] [--device-id] [--help] [--version]
//   remote ctl CALL [ARGS]      (the automation client)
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
    // `remote ctl ...`: the arguments after "ctl", for the automation client.
    std::optional<std::vector<std::string>> ctl;
};

// Unknown options, missing values and malformed sizes are errors (one line of text).
// Scene names are not checked here: an unknown scene has no effect.
[[nodiscard]] std::expected<CommandLine, std::string> parse_command_line(int argc, const char* const* argv,
                                                                         const std::vector<std::string>& scenes);
[[nodiscard]] std::expected<WindowSize, std::string> parse_size(std::string_view text);
std::string usage_text(const LaunchDescriptor& descriptor);
// Whether a file can be created at `path` (its directory exists and is writable); the
// problem as one line otherwise.
[[nodiscard]] std::optional<std::string> check_writable(const std::string& path);

}  // namespace remote::platform
