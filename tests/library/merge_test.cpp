// Two replicas of the library in one process, exchanging their changes the way the sync
// folder carries them: concurrent edits must converge.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <span>
#include <vector>

#include "library/profile_document.h"
#include "platform/document/support.h"

namespace remote::library {
namespace {

using namespace remote::doc;
using platform::Document;

const Uuid kA = *Uuid::parse("0a3e6c1d-2b4f-4e8a-9c7d-1f2e3d4c5b6a");
const Uuid kB = *Uuid::parse("7b9d1e2f-3a4c-4d5e-8f60-718293a4b5c6");
const Uuid kC = *Uuid::parse("c1d2e3f4-a5b6-4c7d-8e9f-0a1b2c3d4e5f");

actions::UpsertConnection upsert_of(const Uuid& id, std::string name) {
    return actions::UpsertConnection{id, std::move(name),     "h.example.org",      22,
                                     "", ConnectionKind::Ssh, AuthMethod::Password, ""};
}

platform::ActorId actor(std::uint8_t n) {
    return platform::testing::fixed_actor(n);
}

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

// Two replicas that each save before they first meet: each made its own connections map, and
// the root key keeps only right's (same op counter, greater actor).
struct FirstMeeting : ::testing::Test {
    Replica left{1};
    Replica right{2};

    void exchange() {
        left.send_to(right);
        right.send_to(left);
        ASSERT_EQ(left.doc.heads(), right.doc.heads());
        ASSERT_EQ(load_profiles(left.doc), load_profiles(right.doc));
    }
    std::vector<Uuid> ids(const Document& doc) {
        std::vector<Uuid> out;
        for (const auto& p : load_profiles(doc)) out.push_back(p.id);
        return out;
    }
};

TEST_F(FirstMeeting, EveryProfileOfBothReplicasStaysAndEditsAndDeletesWorkWhereItLives) {
    left.act(upsert_of(kA, "Alpha"));
    left.act(upsert_of(kB, "Bravo"));
    right.act(upsert_of(kC, "Charlie"));
    exchange();
    EXPECT_EQ(ids(left.doc), (std::vector<Uuid>{kA, kB, kC}));

    // A and B live in the map the key no longer holds; changes to them stay there.
    right.act(actions::RenameConnection{kA, "Alpha 2"});
    left.act(actions::SetFavorite{kA, true});
    right.act(actions::DeleteConnection{kB});
    left.act(actions::RenameConnection{kC, "Charlie 2"});
    right.act(upsert_of(kA, "Alpha 2"));
    exchange();
    auto merged = load_profiles(left.doc);
    ASSERT_EQ(merged.size(), 2u);
    EXPECT_EQ(merged[0].name, "Alpha 2");
    EXPECT_TRUE(merged[0].favorite);
    EXPECT_EQ(merged[1].name, "Charlie 2");
    const platform::ObjId held = *left.doc.get_map(Document::root(), "connections");
    EXPECT_EQ(left.doc.keys(held), std::vector<std::string>{kC.to_string()});

    // A delete of a profile there wins over a concurrent rename, on both sides.
    left.act(actions::DeleteConnection{kA});
    right.act(actions::RenameConnection{kA, "Alpha 3"});
    right.act(actions::SetFavorite{kA, false});
    exchange();
    EXPECT_EQ(ids(right.doc), std::vector<Uuid>{kC});
}

// The same id saved on both sides (an import run on each device): one profile, the newest map's
// copy; deleting it removes every copy, so no older one shows through.
TEST_F(FirstMeeting, OneIdSavedOnBothSidesIsOneProfileAndOneDeleteRemovesIt) {
    left.act(upsert_of(kA, "Left's"));
    right.act(upsert_of(kA, "Right's"));
    exchange();
    ASSERT_EQ(load_profiles(left.doc).size(), 1u);
    EXPECT_EQ(load_profiles(left.doc)[0].name, "Right's");
    left.act(actions::DeleteConnection{kA});
    exchange();
    EXPECT_TRUE(load_profiles(left.doc).empty());
    EXPECT_TRUE(load_profiles(right.doc).empty());
}

// A document earlier versions left damaged (they read only the map the key holds) shows every
// profile at its next load, without writing anything; new profiles go to the held map.
TEST_F(FirstMeeting, ADocumentThatLostProfilesGetsThemBackAtLoad) {
    for (auto [r, id] : {std::pair{&left, kA}, std::pair{&right, kB}}) {
        platform::ObjId conns = *r->doc.put_object(Document::root(), "connections", platform::ObjType::Map);
        platform::ObjId entry = *r->doc.put_object(conns, id.to_string(), platform::ObjType::Map);
        ASSERT_TRUE(r->doc.put(entry, "host", platform::Value{std::string("old.example.org")}));
        ASSERT_TRUE(r->doc.commit());
    }
    left.send_to(right);
    right.send_to(left);
    // What earlier versions saw: right's map only.
    EXPECT_EQ(left.doc.keys(*left.doc.get_map(Document::root(), "connections")),
              std::vector<std::string>{kB.to_string()});
    const auto heads = left.doc.heads();
    EXPECT_EQ(ids(left.doc), (std::vector<Uuid>{kA, kB}));
    EXPECT_EQ(load_profiles(left.doc)[0].host, "old.example.org");
    EXPECT_FALSE(left.doc.in_transaction());
    EXPECT_EQ(left.doc.heads(), heads);

    // Even a scalar over the key hides nothing.
    ASSERT_TRUE(right.doc.put(Document::root(), "connections", platform::Value{std::int64_t{1}}));
    ASSERT_TRUE(right.doc.commit());
    EXPECT_EQ(ids(right.doc), (std::vector<Uuid>{kA, kB}));
    right.act(upsert_of(kC, "New"));
    EXPECT_EQ(right.doc.keys(*right.doc.get_map(Document::root(), "connections")),
              std::vector<std::string>{kC.to_string()});
    EXPECT_EQ(ids(right.doc), (std::vector<Uuid>{kA, kB, kC}));
}

// A replica for the delivery-order property: everything it knows, to forward as a log would.
struct Peer {
    Document doc;
    std::vector<platform::EncodedChange> known;

    explicit Peer(std::uint8_t n) : doc(actor(n)) {
        doc.set_commit_hook([this](std::span<const platform::EncodedChange> made) -> std::expected<void, std::string> {
            known.insert(known.end(), made.begin(), made.end());
            return {};
        });
    }
    void act(const actions::RemoteAction& action) {
        ASSERT_TRUE(apply_action(doc, action));
        ASSERT_TRUE(doc.commit());
    }
    // Receives `changes` shuffled: some arrive before what they depend on and wait for it.
    void receive(std::vector<platform::EncodedChange> changes, std::mt19937& rng) {
        std::shuffle(changes.begin(), changes.end(), rng);
        auto report = doc.apply_encoded(std::move(changes));
        ASSERT_TRUE(report) << report.error();
        ASSERT_TRUE(report->rejected.empty()) << report->rejected.front();
        known.insert(known.end(), report->applied.begin(), report->applied.end());
    }
};

// Each replica creates, edits and deletes on its own; the library each is left with, in id order.
struct OfflineWork {
    std::vector<std::vector<platform::EncodedChange>> logs;
    std::vector<ConnectionProfile> expected;  // the union of what was not deleted
};

OfflineWork work_offline(std::mt19937& rng, int replicas) {
    OfflineWork work;
    std::map<Uuid, ConnectionProfile> expected;
    for (int n = 0; n < replicas; ++n) {
        Peer p(static_cast<std::uint8_t>(n + 1));
        std::vector<Uuid> mine;
        for (int step = 0; step < 10; ++step) {
            const unsigned what = mine.empty() ? 0 : rng() % 5;
            const Uuid id = mine.empty() ? Uuid{} : mine[rng() % mine.size()];
            const std::string name = fmt::format("r{} s{}", n, step);
            if (what <= 1) {
                Uuid fresh;
                for (auto& b : fresh.bytes) b = static_cast<std::uint8_t>(rng());
                mine.push_back(fresh);
                p.act(upsert_of(mine.back(), name));
            } else if (what == 2) {
                p.act(actions::RenameConnection{id, name});
            } else if (what == 3) {
                p.act(actions::SetFavorite{id, step % 2 == 0});
            } else {
                p.act(actions::DeleteConnection{id});
                std::erase(mine, id);
            }
        }
        for (auto& profile : load_profiles(p.doc)) expected.emplace(profile.id, std::move(profile));
        work.logs.push_back(std::move(p.known));
    }
    for (auto& [id, profile] : expected) work.expected.push_back(std::move(profile));
    return work;
}

// Three replicas that each create, edit and delete before their first exchange, then send each
// other everything they know, in every order of the six deliveries: all end with the union of
// what was not deleted. Afterwards each edits and deletes concurrently, also profiles in maps
// the root key does not hold, and they still converge without bringing a deleted one back.
TEST(FirstSync, ReplicasEndWithTheUnionOfWhatWasNotDeletedInEveryDeliveryOrder) {
    for (unsigned seed = 1; seed <= 3; ++seed) {
        std::mt19937 rng(seed);
        const OfflineWork work = work_offline(rng, 3);
        ASSERT_GE(work.expected.size(), 3u) << seed;
        std::vector<std::pair<int, int>> deliveries = {{0, 1}, {0, 2}, {1, 0}, {1, 2}, {2, 0}, {2, 1}};
        std::sort(deliveries.begin(), deliveries.end());
        bool first_order = true;
        do {
            std::vector<std::unique_ptr<Peer>> peers;
            for (int n = 0; n < 3; ++n) {
                peers.push_back(std::make_unique<Peer>(static_cast<std::uint8_t>(n + 1)));
                peers[n]->receive(work.logs[n], rng);  // its own history, as the store replays it
            }
            for (auto [from, to] : deliveries) peers[to]->receive(peers[from]->known, rng);
            for (const auto& p : peers) {
                ASSERT_EQ(p->doc.waiting_changes(), 0u);
                ASSERT_EQ(load_profiles(p->doc), work.expected) << seed;
                ASSERT_EQ(p->doc.heads(), peers[0]->doc.heads());
            }
            if (!first_order) continue;
            first_order = false;

            std::set<Uuid> deleted;
            std::map<Uuid, std::vector<std::string>> renames;
            for (int n = 0; n < 3; ++n) {
                for (int step = 0; step < 4; ++step) {
                    const Uuid id = work.expected[rng() % work.expected.size()].id;
                    if (rng() % 3 == 0) {
                        peers[n]->act(actions::DeleteConnection{id});
                        deleted.insert(id);
                    } else {
                        const std::string name = fmt::format("edit r{} s{}", n, step);
                        peers[n]->act(actions::RenameConnection{id, name});
                        renames[id].push_back(name);
                    }
                }
            }
            for (int round = 0; round < 2; ++round)
                for (auto [from, to] : deliveries) peers[to]->receive(peers[from]->known, rng);
            const auto merged = load_profiles(peers[0]->doc);
            for (const auto& p : peers) ASSERT_EQ(load_profiles(p->doc), merged) << seed;
            ASSERT_EQ(merged.size(), work.expected.size() - deleted.size()) << seed;
            for (const auto& profile : merged) {
                EXPECT_FALSE(deleted.contains(profile.id)) << seed;
                const auto& names = renames[profile.id];
                // Renames from one replica only arrive as they were made, the last one standing.
                if (!names.empty() && std::all_of(names.begin(), names.end(), [&](const std::string& n) {
                        return n.substr(0, 7) == names.back().substr(0, 7);
                    }))
                    EXPECT_EQ(profile.name, names.back()) << seed;
            }
        } while (std::next_permutation(deliveries.begin(), deliveries.end()));
    }
}

}  // namespace
}  // namespace remote::library
