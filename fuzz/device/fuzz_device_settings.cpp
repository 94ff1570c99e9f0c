// Feeds arbitrary bytes to the device settings parser. An accepted file gives a relay that
// parses again from its own text; a refusal is one line naming the file and a line.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "device/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto settings = remote::device::parse_settings(text, "settings.conf");
    if (!settings) {
        if (!settings.error().starts_with("settings.conf:") || settings.error().find('\n') != std::string::npos)
            std::abort();
        return 0;
    }
    if (!settings->relay) return 0;
    const auto& relay = *settings->relay;
    const bool v6 = relay.host.find(':') != std::string::npos;
    const std::string again =
        "relay = " + (v6 ? "[" + relay.host + "]" : relay.host) + ":" + std::to_string(relay.port);
    const auto reparsed = remote::device::parse_settings(again, "settings.conf");
    if (!reparsed || !reparsed->relay || reparsed->relay->host != relay.host || reparsed->relay->port != relay.port)
        std::abort();
    return 0;
}
