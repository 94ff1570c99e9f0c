/*
 * Tests dispatch_remote_action, which runs a remote action through an ActionHost's registry
 * against a Document. On success the change is committed and journaled with the heads before and
 * after it, and the pre-action heads are kept for take_action_heads. On failure the error becomes
 * one warning line, and the document, journal and captured heads stay as they were. The Dispatcher
 * fixture registers the remote action type in SetUp, so registration precedes every dispatch in
 * it. Other tests cover grouping under BoundDispatch, merging the host's kept context and decoding
 * through a bare registry.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "library/profile_document.h"
#include "platform/actions/bound_dispatch.h"
#include "platform/document/support.h"

namespace remote::library {
namespace {

using namespace remote::doc;
using platform::Document;

// One fixed profile id shared by every action here, so later actions find the profile the upsert
// made.
const Uuid kA = *Uuid::parse("0a3e6c1d-2b4f-4e8a-9c7d-1f2e3d4c5b6a");

platform::ActorId actor(std::uint8_t n) {
    return platform::testing::fixed_actor(n);
}

actions::UpsertConnection upsert_a() {
    return {kA, "Build box", "build.example.org", 22, "ci", ConnectionKind::Ssh, AuthMethod::Password, ""};
}

struct Dispatcher : ::testing::Test {
    Document doc{actor(9)};
    platform::ActionHost host;
    std::vector<std::string> warnings;

    void SetUp() override { register_remote_action(host.registry); }
    // Dispatches as the application does: a failure becomes one warning line.
    bool dispatch(const actions::RemoteAction& action) { return dispatch_through(host, action); }
    // Takes the host as a parameter so a test can dispatch through a host with nothing registered,
    // while keeping this fixture's document and warning list.
    bool dispatch_through(platform::ActionHost& through, const actions::RemoteAction& action) {
        auto outcome = dispatch_remote_action(doc, through, action, "velto.remote");
        if (!outcome) warnings.push_back(dispatch_warning(outcome.error()));
        return outcome.has_value();
    }
};

TEST_F(Dispatcher, AppliesCommitsJournalsAndCapturesTheHeadsBefore) {
    // Heads of the empty document, expected as heads_before of the first journal record.
    const auto empty = doc.heads();
    ASSERT_TRUE(dispatch(upsert_a()));
    EXPECT_TRUE(warnings.empty());
    EXPECT_FALSE(doc.in_transaction());
    ASSERT_EQ(load_profiles(doc).size(), 1u);
    const auto after_upsert = doc.heads();

    ASSERT_TRUE(dispatch(actions::SetFavorite{kA, true}));
    EXPECT_TRUE(load_profiles(doc).at(0).favorite);

    auto journal = host.journal.records();
    ASSERT_EQ(journal.size(), 2u);
    // The record carries the label, the document's actor as hex and the heads around the change;
    // actor 9 is the one the fixture document was built with.
    EXPECT_EQ(journal[0], (platform::TypedActionRecord{"Upsert connection", actor(9).hex(), empty, after_upsert}));
    EXPECT_EQ(journal[1].label, "Set favorite");
    EXPECT_EQ(journal[1].heads_before, after_upsert);
    EXPECT_EQ(journal[1].heads_after, doc.heads());

    // The heads from before the first action since the last take; then afresh.
    EXPECT_EQ(host.take_action_heads(), empty);
    // A second take with no action in between returns nothing, because the first take cleared the
    // captured heads.
    EXPECT_FALSE(host.take_action_heads());
    const auto before_delete = doc.heads();
    ASSERT_TRUE(dispatch(actions::DeleteConnection{kA}));
    EXPECT_EQ(host.take_action_heads(), before_delete);
    // last_action holds the encoded form of the most recent action.
    EXPECT_EQ(host.last_action, actions::encode_action(actions::DeleteConnection{kA}));
}

TEST_F(Dispatcher, ABoundDispatchReportsEveryActionAgainstItsStart) {
    const auto start = doc.heads();
    {
        // While the group lives, each action's heads_before is the heads at the group's start, so
        // the rename's record starts from the empty document, not the state after the upsert.
        platform::BoundDispatch group(host.journal, doc);
        ASSERT_TRUE(dispatch(upsert_a()));
        ASSERT_TRUE(dispatch(actions::RenameConnection{kA, "Renamed"}));
    }
    auto journal = host.journal.records();
    ASSERT_EQ(journal.size(), 2u);
    EXPECT_EQ(journal[1].heads_before, start);
}

TEST_F(Dispatcher, TheKeptContextIsMergedIntoEveryDispatch) {
    // The registered entry ignores the context, so watch it through a replacement entry.
    platform::ActionContext seen;
    // Stands in for the registered action: it records the context it is applied with and changes
    // nothing, so the dispatch succeeds without touching the document.
    struct Spy final : platform::TypedAction {
        platform::ActionContext* out;
        explicit Spy(platform::ActionContext* o) : out(o) {}
        std::expected<void, std::string> apply(Document&, const platform::ActionContext& c) const override {
            *out = c;
            return {};
        }
    };
    host.registry.register_type("remote.action", [&](std::string_view) {
        return std::expected<std::unique_ptr<platform::TypedAction>, platform::ActionError>(
            std::make_unique<Spy>(&seen));
    });
    // Only the attributes are set here; the dispatch fills the empty fields with the actor,
    // application id, display name and label, and the origin attribute passes through.
    host.context = platform::ActionContext{"", "", "", "", {{"origin", "automation"}}};
    ASSERT_TRUE(dispatch(actions::SetFavorite{kA, true}));
    EXPECT_EQ(seen.actor_id, actor(9).hex());
    EXPECT_EQ(seen.application_id, "velto.remote");
    EXPECT_EQ(seen.display_name, "Remote");
    EXPECT_EQ(seen.label, "Set favorite");
    EXPECT_EQ(seen.attributes.at("origin"), "automation");
}

TEST_F(Dispatcher, AFailureIsAWarningAndLeavesTheDocumentUnchanged) {
    ASSERT_TRUE(dispatch(upsert_a()));
    (void)host.take_action_heads();
    const auto heads = doc.heads();
    const auto profiles = load_profiles(doc);

    platform::ActionHost unregistered;
    EXPECT_FALSE(dispatch_through(unregistered, actions::DeleteConnection{kA}));
    ASSERT_EQ(warnings.size(), 1u);
    // A type that is not registered captures no heads and writes no journal record.
    EXPECT_FALSE(unregistered.captured_heads);
    EXPECT_TRUE(unregistered.journal.records().empty());
    EXPECT_EQ(warnings[0], "action dispatch failed (remote.action): unknown action type remote.action");

    // A commit hook that always fails makes the commit refuse after the action has applied; the
    // warning shows it as a transport failure.
    doc.set_commit_hook([](std::span<const platform::EncodedChange>) -> std::expected<void, std::string> {
        return std::unexpected(std::string("database is locked"));
    });
    EXPECT_FALSE(dispatch(actions::RenameConnection{kA, "Lost"}));
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_EQ(warnings[1], "action dispatch failed (remote.action): transport remote.action: database is locked");

    // Both failures leave heads, profiles and transaction state as before, so the refused commit
    // is rolled back.
    EXPECT_EQ(doc.heads(), heads);
    EXPECT_FALSE(doc.in_transaction());
    EXPECT_EQ(load_profiles(doc), profiles);
    EXPECT_FALSE(host.captured_heads);
    EXPECT_EQ(host.journal.records().size(), 1u);
}

TEST_F(Dispatcher, AWriteTheStoreRefusesFailsTheDispatchAndRollsBack) {
    ASSERT_TRUE(dispatch(upsert_a()));
    const auto heads = doc.heads();
    auto action = upsert_a();
    // One byte over kMaxStringBytes makes the store refuse the write during apply, so it is
    // reported as an Apply error, not a commit failure.
    action.user = std::string(platform::kMaxStringBytes + 1, 'u');
    auto outcome = dispatch_remote_action(doc, host, action, "velto.remote");
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().kind(), platform::ActionError::Kind::Apply);
    EXPECT_EQ(outcome.error().message(), "string value too long");
    EXPECT_EQ(doc.heads(), heads);
    EXPECT_FALSE(doc.in_transaction());
    EXPECT_EQ(load_profiles(doc).at(0).user, "ci");
    EXPECT_EQ(host.journal.records().size(), 1u);
}

TEST(RemoteActionRegistration, DecodesThroughTheRegistryAndReplacesAnEarlierEntry) {
    platform::ActionRegistry registry;
    // An empty factory registered first is replaced by register_remote_action, so only one type id
    // remains.
    registry.register_type("remote.action", {});
    register_remote_action(registry);
    EXPECT_EQ(registry.type_ids(), std::vector<std::string>{"remote.action"});

    Document doc(actor(3));
    platform::LocalTransport local;
    auto ok = platform::dispatch_by(doc, registry, actions::encode_action(upsert_a()), local);
    ASSERT_TRUE(ok) << ok.error().text();
    EXPECT_EQ(load_profiles(doc).at(0).host, "build.example.org");

    // The id field is not a UUID, so decoding fails before anything is applied, and the error
    // keeps the type id.
    auto bad = platform::dispatch_by(doc, registry, {"remote.action", R"({"SetFavorite":{"id":"x"}})"}, local);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind(), platform::ActionError::Kind::Decode);
    EXPECT_EQ(bad.error().type_id(), "remote.action");
    EXPECT_NE(bad.error().text().find("invalid UUID"), std::string::npos) << bad.error().text();
}

}  // namespace
}  // namespace remote::library
