#pragma once
// The sample library used for demonstrations and visual review: eight saved connections and
// four discovered devices with fixed demo identities.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "doc/profile.h"

namespace remote::doc {

// A device the connection form offers for adoption.
struct DiscoveredDevice {
    std::string name;
    std::string endpoint;  // exact endpoint id text
    bool online = false;
    friend bool operator==(const DiscoveredDevice&, const DiscoveredDevice&) = default;
};

// The demo secret keys A, B, C and D (Ed25519 seeds). Demonstration only: these devices
// do not exist anywhere.
const std::array<std::array<std::uint8_t, 32>, 4>& demo_secret_keys();
// Endpoint id text of demo key 0..3.
std::string demo_endpoint(std::size_t key);

// The eight sample profiles in library order, each with a fresh random id.
std::vector<ConnectionProfile> sample_profiles();
// The four sample devices in order.
std::vector<DiscoveredDevice> sample_devices();

}  // namespace remote::doc
