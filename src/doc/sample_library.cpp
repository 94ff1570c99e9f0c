/*
 * Builds fixed demo data: four deterministic seeds, the endpoint ids derived from them, sample
 * profiles and discovered devices. The same seed gives the same endpoint id on every run, so a
 * device-kind profile built with demo_endpoint(k) matches the discovered device built from the
 * same k. The profile ids, by contrast, come from Uuid::new_v4 on every call.
 */
#include "doc/sample_library.h"

#include "doc/endpoint.h"

namespace remote::doc {

namespace {

std::array<std::uint8_t, 32> seed_from_label(const char* label) {
    // Fixed, distinct 32-byte seeds: the label's bytes repeated. Their only property that
    // matters is that they never change between runs.
    std::array<std::uint8_t, 32> seed{};
    std::size_t n = 0;
    while (label[n] != '\0') ++n;
    for (std::size_t i = 0; i < seed.size(); ++i) {
        // The label's bytes repeat, each offset by its index; the sum is truncated to a byte. For
        // the label "ab", the seed bytes are 'a'+0, 'b'+1, 'a'+2 and so on.
        seed[i] = static_cast<std::uint8_t>(label[i % n] + i);
    }
    return seed;
}

ConnectionProfile make(const char* name, ConnectionKind kind, std::string host, std::uint16_t port, const char* user,
                       AuthMethod auth, Presence presence, bool favorite, const char* last_used, const char* group) {
    // The designated initializers follow ConnectionProfile's member order, which C++ requires.
    return ConnectionProfile{
        .id = Uuid::new_v4(),
        .name = name,
        .host = std::move(host),
        .port = port,
        .user = user,
        .kind = kind,
        .auth = auth,
        .last_used = last_used,
        .presence = presence,
        .group = group,
        .favorite = favorite,
    };
}

}  // namespace

const std::array<std::array<std::uint8_t, 32>, 4>& demo_secret_keys() {
    // A function-local static is built once, on the first call, and the same array is returned by
    // reference afterwards.
    static const std::array<std::array<std::uint8_t, 32>, 4> keys = {
        seed_from_label("remote demo device A: studio"),
        seed_from_label("remote demo device B: workshop"),
        seed_from_label("remote demo device C: living room"),
        seed_from_label("remote demo device D: garage"),
    };
    return keys;
}

std::string demo_endpoint(std::size_t key) {
    // at() throws std::out_of_range for a key of 4 or more.
    return EndpointId::from_secret_seed(demo_secret_keys().at(key)).to_string();
}

std::vector<ConnectionProfile> sample_profiles() {
    using K = ConnectionKind;
    using A = AuthMethod;
    using P = Presence;
    // Device-kind entries use port 0, an empty user and DeviceIdentity, matching what
    // draft_to_profile and the kind-and-auth check expect.
    return {
        make("Build Box", K::Ssh, "build-01.lab.example.net", 22, "admin", A::PublicKey, P::Online, true, "12m ago",
             "lab"),
        make("Studio Node", K::Velto, demo_endpoint(0), 0, "", A::DeviceIdentity, P::Online, true, "just now", "Velto"),
        make("Office NAS", K::Vnc, "10.0.0.20", 5900, "media", A::Password, P::Online, false, "2h ago", "home"),
        make("Win Workstation", K::Rdp, "10.0.0.31", 3389, "deskuser", A::Password, P::Offline, false, "yesterday",
             "work"),
        make("Edge Gateway", K::Ssh, "edge-gw.prod.example.net", 2222, "root", A::PublicKey, P::Online, false, "3d ago",
             "prod"),
        make("Pi Cluster Head", K::Ssh, "192.168.4.2", 22, "pi", A::Password, P::Offline, false, "1w ago", "lab"),
        make("Workshop Laptop", K::Velto, demo_endpoint(1), 0, "", A::DeviceIdentity, P::Online, false, "5h ago",
             "Velto"),
        make("Backup Vault", K::Vnc, "vault.backup.example.net", 5901, "ops", A::Password, P::Unknown, false, "Never",
             "prod"),
    };
}

std::vector<DiscoveredDevice> sample_devices() {
    // The first two names and ids match the device profiles built from keys 0 and 1; keys 2 and 3
    // have no profile.
    return {
        {"Studio Node", demo_endpoint(0), true},
        {"Workshop Laptop", demo_endpoint(1), true},
        {"Living Room TV", demo_endpoint(2), true},
        {"Garage Pi", demo_endpoint(3), false},
    };
}

}  // namespace remote::doc
