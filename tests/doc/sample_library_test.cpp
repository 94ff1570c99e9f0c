/*
 * Checks the demo data: sample_profiles must give eight profiles in a fixed name order, with new
 * random ids on each call and every other field identical. sample_devices must give four devices
 * whose endpoints parse, are distinct and match the hosts of the corresponding profiles. The first
 * endpoint must also come from the fixed demo secret key.
 */
#include <gtest/gtest.h>

#include <set>

#include "doc/endpoint.h"
#include "doc/sample_library.h"

namespace remote::doc {
namespace {

TEST(SampleLibrary, EightProfilesInOrderWithFreshIds) {
    const auto a = sample_profiles();
    const auto b = sample_profiles();
    const std::vector<std::string> names = {"Build Box",    "Studio Node",     "Office NAS",      "Win Workstation",
                                            "Edge Gateway", "Pi Cluster Head", "Workshop Laptop", "Backup Vault"};
    ASSERT_EQ(a.size(), 8U);
    std::set<Uuid> ids;
    for (std::size_t i = 0; i < a.size(); ++i) {
        EXPECT_EQ(a[i].name, names[i]);
        EXPECT_EQ(b[i].name, names[i]);
        EXPECT_NE(a[i].id, b[i].id);
        ids.insert(a[i].id);
        ids.insert(b[i].id);
        // Index 14 of the canonical UUID text is the version digit; '4' marks a randomly generated
        // version-4 id.
        EXPECT_EQ(a[i].id.to_string()[14], '4');
        // Everything but the id is the same on every build.
        auto same = b[i];
        same.id = a[i].id;
        EXPECT_EQ(same, a[i]);
    }
    // Eight ids from each of two calls, all distinct, give 16 set entries.
    EXPECT_EQ(ids.size(), 16U);
    EXPECT_EQ(a[4].port, 2222);
    EXPECT_EQ(a[7].port, 5901);
    EXPECT_EQ(a[7].presence, Presence::Unknown);
}

TEST(SampleLibrary, DevicesShareTheDemoIdentitiesWithTheirProfiles) {
    const auto profiles = sample_profiles();
    const auto devices = sample_devices();
    ASSERT_EQ(devices.size(), 4U);
    EXPECT_EQ(devices[0].name, "Studio Node");
    EXPECT_EQ(devices[3].name, "Garage Pi");
    EXPECT_FALSE(devices[3].online);
    EXPECT_EQ(devices[0].endpoint, profiles[1].host);
    EXPECT_EQ(devices[1].endpoint, profiles[6].host);
    std::set<std::string> endpoints;
    for (const auto& d : devices) {
        EXPECT_TRUE(EndpointId::parse(d.endpoint).has_value()) << d.name;
        endpoints.insert(d.endpoint);
    }
    EXPECT_EQ(endpoints.size(), 4U);
    // Fixed across runs: the endpoint comes from the fixed demo key.
    EXPECT_EQ(demo_endpoint(0), EndpointId::from_secret_seed(demo_secret_keys()[0]).to_string());
    // Every sample profile must pass the same validation as a user-entered draft.
    for (const auto& p : profiles) EXPECT_TRUE(validate(profile_to_draft(p)).empty()) << p.name;
}

}  // namespace
}  // namespace remote::doc
