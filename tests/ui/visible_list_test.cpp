/*
 * Checks visible_list, which filters connection profiles by a trimmed, case-insensitive query and
 * sorts the matches. Each case passes a query and compares the resulting order of profile names.
 */
#include <gtest/gtest.h>

#include "doc/sample_library.h"
#include "ui/visible_list.h"

namespace remote::ui {
namespace {

using doc::ConnectionKind;
using doc::ConnectionProfile;

// Reduces a result to its names so that the order can be compared as one vector.
std::vector<std::string> names(const std::vector<const ConnectionProfile*>& list) {
    std::vector<std::string> out;
    for (const auto* p : list) out.push_back(p->name);
    return out;
}

// Only name, kind and favourite vary between test profiles; each one gets a fresh id so that equal
// names stay distinct entries.
ConnectionProfile profile(std::string name, ConnectionKind kind = ConnectionKind::Ssh, bool favorite = false) {
    return ConnectionProfile{
        .id = doc::Uuid::new_v4(), .name = std::move(name), .host = "h", .kind = kind, .favorite = favorite};
}

TEST(VisibleList, SampleLibraryOrder) {
    const auto profiles = doc::sample_profiles();
    EXPECT_EQ(names(visible_list(profiles, "")),
              (std::vector<std::string>{"Build Box", "Studio Node", "Backup Vault", "Edge Gateway", "Office NAS",
                                        "Pi Cluster Head", "Win Workstation", "Workshop Laptop"}));
}

// Padded upper-case "SSH" still matches, so the query is trimmed and case-folded before it is
// compared with the fields.
TEST(VisibleList, FilterOverNameHostUserGroupAndStoredKindLabel) {
    const auto profiles = doc::sample_profiles();
    const struct {
        const char* query;
        std::vector<std::string> expected;
    } rows[] = {
        {"  SSH ", {"Build Box", "Edge Gateway", "Pi Cluster Head"}},
        {"velto", {"Studio Node", "Workshop Laptop"}},
        {"device", {}},  // the display label is not searched
        {"10.0.0", {"Office NAS", "Win Workstation"}},
        {"PROD", {"Backup Vault", "Edge Gateway"}},  // group
        {"deskuser", {"Win Workstation"}},           // user
        {"online", {}},                              // presence is not searched
        {"never", {}},                               // nor last used
        {"\u00A0",
         {"Build Box", "Studio Node", "Backup Vault", "Edge Gateway", "Office NAS", "Pi Cluster Head",
          "Win Workstation", "Workshop Laptop"}},  // Unicode space trims to empty
    };
    // The query is streamed on failure so the failing row can be identified.
    for (const auto& row : rows) EXPECT_EQ(names(visible_list(profiles, row.query)), row.expected) << row.query;
}

// "Alpha" and "alpha" are equal once lower-cased and keep their input order, which shows the sort
// is stable. "alp" sorts first as a prefix, and the non-ASCII name sorts last because its first
// byte is above any ASCII byte.
TEST(VisibleList, StableSortFavouritesFirstThenBytewiseLowerCaseName) {
    std::vector<ConnectionProfile> profiles = {
        profile("beta"),
        profile("Alpha"),
        profile("alpha"),
        profile("zulu", ConnectionKind::Vnc, true),
        profile("\xC3\x89"
                "cole"),  // É sorts after ASCII by bytes
        profile("alp"),
    };
    EXPECT_EQ(names(visible_list(profiles, "")), (std::vector<std::string>{"zulu", "alp", "Alpha", "alpha", "beta",
                                                                           "\xC3\x89"
                                                                           "cole"}));
}

// The match needs non-ASCII letters lower-cased on both sides, not just ASCII.
TEST(VisibleList, UnicodeQueryIsLowerCased) {
    std::vector<ConnectionProfile> profiles = {profile("\xC3\x89TAGE Server"), profile("other")};
    EXPECT_EQ(names(visible_list(profiles, "\xC3\xA9tage")), (std::vector<std::string>{"\xC3\x89TAGE Server"}));
}

}  // namespace
}  // namespace remote::ui
