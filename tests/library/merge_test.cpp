// Two replicas of the library in one process, exchanging their changes the way the sync
// folder carries them: concurrent edits must converge.
#include <gtest/gtest.h>

#include <vector>

#include "platform/document/support.h"
#include "library/profile_document.h"

namespace remote::library {
namespace {

using namespace remote::doc;
using platform::Document;

const Uuid kA = *Uuid::parse("0a3e6c1d-2b4f-4e8a-9c7d-1f2e3d4c5b6a");

platform::ActorId actor(std::uint8_t n) { return platform::testing::fixed_actor(n); }

// A replica that keeps every change it commits, to hand to the other one.
struct Replica {
    Document doc;
    std::vector<platform::EncodedChange> outbox;

    explicit Replica(std::uint8_t n) : doc(actor(n)) {
        doc.set_commit_hook([this](std::span<const platform::EncodedChange> made) -> std::expected<void, std::string> {
            outbox.insert(outbox.end(), made.begin(), made.end());
            return {};
        });
    }
    void act(const actions::RemoteAction& action) {
        ASSERT_TRUE(apply_action(doc, action));
        ASSERT_TRUE(doc.commit());
    }
    void send_to(Replica& other) {
        std::vector<platform::ReceivedChange> changes;
        for (const auto& c : outbox) {
            auto received = platform::receive_change(c.bytes, c.hash);
            ASSERT_TRUE(received) << received.error();
            changes.push_back(std::move(*received));
        }
        outbox.clear();
        auto report = other.doc.apply_changes(std::move(changes));
        ASSERT_TRUE(report) << report.error();
        EXPECT_TRUE(report->rejected.empty());
    }
};

struct TwoReplicas : ::testing::Test {
    Replica left{1};
    Replica right{2};

    void SetUp() override {
        left.act(actions::UpsertConnection{kA, "Build box", "build.example.org", 22, "ci", ConnectionKind::Ssh,
                                           AuthMethod::Password, ""});
        left.send_to(right);
        right.outbox.clear();
        ASSERT_EQ(load_profiles(right.doc), load_profiles(left.doc));
    }
    void exchange() {
        left.send_to(right);
        right.send_to(left);
        ASSERT_EQ(left.doc.heads(), right.doc.heads());
    }
};

TEST_F(TwoReplicas, ConcurrentRenamesMergeCharacterByCharacter) {
    left.act(actions::RenameConnection{kA, "Build server box"});
    right.act(actions::RenameConnection{kA, "Build box 2"});
    exchange();
    auto merged = load_profiles(left.doc);
    ASSERT_EQ(merged.size(), 1u);
    EXPECT_EQ(merged, load_profiles(right.doc));
    EXPECT_EQ(merged[0].name, "Build server box 2");
}

TEST_F(TwoReplicas, ConcurrentFavouritesConvergeOnOneValue) {
    left.act(actions::SetFavorite{kA, true});
    right.act(actions::SetFavorite{kA, false});
    right.act(actions::SetFavorite{kA, true});
    right.act(actions::SetFavorite{kA, false});
    exchange();
    EXPECT_EQ(load_profiles(left.doc), load_profiles(right.doc));
    // The later Lamport id wins: right's last write has the higher counter.
    EXPECT_FALSE(load_profiles(left.doc).at(0).favorite);
}

TEST_F(TwoReplicas, ADeleteWinsOverAConcurrentRenameFavouriteOrUpsert) {
    left.act(actions::DeleteConnection{kA});
    right.act(actions::RenameConnection{kA, "Renamed"});
    right.act(actions::SetFavorite{kA, true});
    right.act(actions::UpsertConnection{kA, "Upserted", "h", 23, "", ConnectionKind::Ssh, AuthMethod::Password, ""});
    exchange();
    EXPECT_TRUE(load_profiles(left.doc).empty());
    EXPECT_TRUE(load_profiles(right.doc).empty());
}

TEST_F(TwoReplicas, AnUpsertKeepsTheFavouriteSetOnTheOtherReplica) {
    left.act(actions::SetFavorite{kA, true});
    right.act(actions::UpsertConnection{kA, "Build box", "new.example.org", 22, "ci", ConnectionKind::Ssh,
                                        AuthMethod::Password, ""});
    exchange();
    auto merged = load_profiles(left.doc);
    EXPECT_EQ(merged, load_profiles(right.doc));
    EXPECT_TRUE(merged.at(0).favorite);
    EXPECT_EQ(merged.at(0).host, "new.example.org");
}

}  // namespace
}  // namespace remote::library
