#pragma once
// A large library for the screen benchmarks.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "doc/endpoint.h"
#include "doc/profile.h"
#include "doc/sample_library.h"

namespace remote::bench {

// The sample profiles over and over, each with its own name, host and, for devices, its own
// endpoint id (every endpoint id is checked when the list counts what can connect).
inline std::vector<doc::ConnectionProfile> large_library(std::size_t n) {
    const auto sample = doc::sample_profiles();
    std::vector<doc::ConnectionProfile> out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        doc::ConnectionProfile p = sample[i % sample.size()];
        p.id = doc::Uuid::new_v4();
        p.name += " " + std::to_string(i);
        p.favorite = i % 97 == 0;
        if (p.kind == doc::ConnectionKind::Velto) {
            std::array<std::uint8_t, 32> seed{};
            for (std::size_t b = 0; b < 8; ++b) seed[b] = static_cast<std::uint8_t>(i >> (8 * b));
            p.host = doc::EndpointId::from_secret_seed(seed).to_string();
        } else {
            p.host = "host-" + std::to_string(i) + "." + p.host;
        }
        out.push_back(std::move(p));
    }
    return out;
}

}  // namespace remote::bench
