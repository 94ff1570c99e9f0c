/*
 * Tests action dispatch. An ActionRegistry maps type ids to decoders that turn a payload into a
 * TypedAction. dispatch_by looks up the type, decodes the payload, applies the action inside its
 * own transaction through a transport, and either commits one change or rolls back and reports an
 * ActionError. Further tests cover TypedActionJournal, which records labelled actions with heads
 * before and after; BoundDispatch, which pins the start heads for nested scopes; and ActionHost,
 * which hands captured heads over once. NoteAction is a minimal action whose writes and failures
 * each test controls through its payload.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/actions/action_host.h"
#include "platform/actions/bound_dispatch.h"
#include "platform/actions/registry.h"
#include "platform/document/support.h"

namespace remote::platform {
namespace {

ActorId actor(std::uint8_t n) {
    return testing::fixed_actor(n);
}

// Puts payload text at the root key "note"; fails after the write when the payload says so.
class NoteAction final : public TypedAction {
public:
    explicit NoteAction(std::string text) : text_(std::move(text)) {}
    // put_if_changed writes only a differing value, so applying the same text twice leaves nothing
    // to commit. A non-empty context label is also written, and the result of that write is
    // ignored.
    std::expected<void, std::string> apply(Document& doc, const ActionContext& context) const override {
        auto put = doc.put_if_changed(Document::root(), "note", Value{text_});
        if (!put) return std::unexpected(put.error());
        if (!context.label.empty()) (void)doc.put_if_changed(Document::root(), "label", Value{context.label});
        // The payload "fail" fails after the note was written, so tests can see that dispatch
        // rolls back writes already made.
        if (text_ == "fail") return std::unexpected(std::string("refused"));
        return {};
    }

private:
    std::string text_;
};

// An empty payload is a Decode error; any other payload becomes the note text.
ActionDecoder note_decoder() {
    return [](std::string_view payload) -> std::expected<std::unique_ptr<TypedAction>, ActionError> {
        if (payload.empty()) return std::unexpected(ActionError(ActionError::Kind::Decode, "note", "empty payload"));
        return std::make_unique<NoteAction>(std::string(payload));
    };
}

// Returns the root key's value only when it is a string; a missing value or one of another kind
// gives nullopt.
std::optional<std::string> note(const Document& doc, std::string_view key = "note") {
    auto v = doc.get(Document::root(), key);
    if (!v || !std::holds_alternative<std::string>(*v)) return std::nullopt;
    return std::get<std::string>(*v);
}

// register_type returns false for a new id and true when it replaces one. The note written is
// "second", so the replacing decoder is used, not the first one, which ignores its payload.
TEST(ActionRegistry, RegisteringAgainReplacesTheEntry) {
    ActionRegistry registry;
    EXPECT_FALSE(registry.register_type("note", [](std::string_view) {
        return std::expected<std::unique_ptr<TypedAction>, ActionError>(std::make_unique<NoteAction>("first"));
    }));
    EXPECT_TRUE(registry.register_type("note", note_decoder()));
    EXPECT_EQ(registry.type_ids(), std::vector<std::string>{"note"});

    Document doc(actor(1));
    LocalTransport local;
    ASSERT_TRUE(dispatch_by(doc, registry, {"note", "second"}, local));
    EXPECT_EQ(note(doc), "second");
}

TEST(Dispatch, AppliesThroughTheLocalTransportAsOneCommittedChange) {
    ActionRegistry registry;
    registry.register_type("note", note_decoder());
    Document doc(actor(1));
    LocalTransport local;

    // The context label reaches apply, and the single commit's hash is both the outcome's change
    // and the document's only head.
    auto outcome = dispatch_by_with_context(doc, registry, {"note", "hello"}, local, ActionContext{.label = "Note"});
    ASSERT_TRUE(outcome) << outcome.error().text();
    EXPECT_FALSE(doc.in_transaction());
    EXPECT_EQ(doc.change_count(), 1u);
    ASSERT_TRUE(outcome->change);
    EXPECT_EQ(doc.heads(), std::vector<ChangeHash>{*outcome->change});
    EXPECT_EQ(note(doc), "hello");
    EXPECT_EQ(note(doc, "label"), "Note");

    // The same action again changes nothing and makes no change.
    auto again = dispatch_by(doc, registry, {"note", "hello"}, local);
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->change);
    EXPECT_EQ(doc.change_count(), 1u);
}

// Each failure, whether unknown type, decode error, refusal after a write, or a commit the hook
// refuses, must leave heads, transaction state and the note as they were after "kept".
TEST(Dispatch, FailuresAreErrorsAndLeaveTheDocumentUnchanged) {
    ActionRegistry registry;
    registry.register_type("note", note_decoder());
    Document doc(actor(1));
    LocalTransport local;
    ASSERT_TRUE(dispatch_by(doc, registry, {"note", "kept"}, local));
    const auto heads = doc.heads();

    auto unknown = dispatch_by(doc, registry, {"other", "x"}, local);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().kind(), ActionError::Kind::UnknownType);
    EXPECT_EQ(unknown.error().text(), "unknown action type other");

    auto undecodable = dispatch_by(doc, registry, {"note", ""}, local);
    ASSERT_FALSE(undecodable);
    EXPECT_EQ(undecodable.error().text(), "decode note: empty payload");

    // The action wrote before failing: its write is rolled back.
    auto refused = dispatch_by(doc, registry, {"note", "fail"}, local);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), ActionError::Kind::Apply);
    EXPECT_EQ(refused.error().message(), "refused");

    // A commit hook that returns an error makes commit fail; dispatch reports it as a Transport
    // error naming the action type.
    doc.set_commit_hook([](std::span<const EncodedChange>) -> std::expected<void, std::string> {
        return std::unexpected(std::string("disk full"));
    });
    auto uncommitted = dispatch_by(doc, registry, {"note", "lost"}, local);
    ASSERT_FALSE(uncommitted);
    EXPECT_EQ(uncommitted.error().text(), "transport note: disk full");

    EXPECT_EQ(doc.heads(), heads);
    EXPECT_FALSE(doc.in_transaction());
    EXPECT_EQ(note(doc), "kept");
}

// A transaction left open by another writer makes dispatch fail with a Transport error before it
// applies anything.
TEST(Dispatch, RefusesToMixIntoATransactionLeftOpen) {
    ActionRegistry registry;
    registry.register_type("note", note_decoder());
    Document doc(actor(1));
    LocalTransport local;
    ASSERT_TRUE(doc.put(Document::root(), "pending", Value{true}));

    auto outcome = dispatch_by(doc, registry, {"note", "hello"}, local);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().kind(), ActionError::Kind::Transport);
    // The other writer's transaction is untouched and the action wrote nothing.
    EXPECT_TRUE(doc.in_transaction());
    EXPECT_TRUE(doc.get(Document::root(), "pending"));
    EXPECT_FALSE(note(doc));
}

TEST(TypedActionJournal, RecordsLabelActorAndHeadsAndStaysBounded) {
    Document doc(actor(2));
    TypedActionJournal journal;
    // With no BoundDispatch active there are no start heads.
    EXPECT_FALSE(journal.typed_action_before());

    const auto before = doc.heads();
    ASSERT_TRUE(doc.put(Document::root(), "k", Value{std::int64_t{1}}));
    ASSERT_TRUE(doc.commit());
    journal.report_typed_action(doc, before, doc.heads(), "Set favorite");

    ASSERT_EQ(journal.records().size(), 1u);
    EXPECT_EQ(journal.records()[0], (TypedActionRecord{"Set favorite", actor(2).hex(), before, doc.heads()}));

    // Together with the first report this makes 101 records. Only the newest
    // kTypedActionJournalLimit are kept, so the oldest remaining label is 100 - limit and the
    // newest is "99".
    for (int i = 0; i < 100; ++i) journal.report_typed_action(doc, {}, {}, std::to_string(i));
    ASSERT_EQ(journal.records().size(), kTypedActionJournalLimit);
    EXPECT_EQ(journal.records().back().label, "99");
    EXPECT_EQ(journal.records().front().label, std::to_string(100 - kTypedActionJournalLimit));

    // Another application's host has its own journal, even over the same document.
    ActionHost other;
    EXPECT_TRUE(other.journal.records().empty());
}

// The outermost BoundDispatch captures the heads at its start. An inner one, opened after a
// further commit, keeps those heads, and the heads are cleared only when the outermost scope ends.
TEST(TypedActionJournal, ABoundDispatchReportsAgainstTheHeadsAtItsStart) {
    Document doc(actor(4));
    TypedActionJournal journal;
    ASSERT_TRUE(doc.put(Document::root(), "a", Value{true}));
    ASSERT_TRUE(doc.commit());
    const auto start = doc.heads();
    {
        BoundDispatch group(journal, doc);
        ASSERT_TRUE(doc.put(Document::root(), "b", Value{true}));
        ASSERT_TRUE(doc.commit());
        {
            BoundDispatch inner(journal, doc);
            EXPECT_EQ(journal.typed_action_before(), start);
        }
        EXPECT_EQ(journal.typed_action_before(), start);
    }
    EXPECT_FALSE(journal.typed_action_before());
}

// take_action_heads returns captured_heads and empties it, so a second call gets nothing.
TEST(ActionHost, TakeActionHeadsHandsThemOverOnce) {
    ActionHost host;
    EXPECT_FALSE(host.take_action_heads());
    ChangeHash h{};
    h[0] = 7;
    host.captured_heads = std::vector<ChangeHash>{h};
    EXPECT_EQ(host.take_action_heads(), std::vector<ChangeHash>{h});
    EXPECT_FALSE(host.captured_heads);
    EXPECT_FALSE(host.take_action_heads());
}

}  // namespace
}  // namespace remote::platform
