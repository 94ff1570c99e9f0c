// Changes far larger than any real edit: merged in bounded steps, and refused whole when they
// would take a schema's field past its limit.
#include <gtest/gtest.h>

#include "platform/document/store.h"
#include "platform/document/support.h"
#include "support/support.h"

namespace remote::platform {
namespace {

using remote::test::TempDir;
using testing::dump;
using testing::fixed_actor;

// A replica that records what it commits.
struct Author {
    Document doc;
    // Every change the commit hook received, in commit order; since() slices it by index, so a
    // test records made.size() before an edit to get just that edit's changes.
    std::vector<EncodedChange> made;
    explicit Author(ActorId actor) : doc(actor) {
        // The hook copies each committed batch into made and returns an empty expected, which lets
        // the commit go through.
        doc.set_commit_hook([this](std::span<const EncodedChange> c) -> std::expected<void, std::string> {
            made.insert(made.end(), c.begin(), c.end());
            return {};
        });
    }
    // Everything since `from` (an index into `made`).
    std::vector<EncodedChange> since(std::size_t from) const { return {made.begin() + from, made.end()}; }
};

// connections/<id> with a name text and a host, as a profile schema keeps them.
struct NamedEntry {
    ObjId entry;
    ObjId name;
};
// Creates the connections map only when it is absent, then entry p1 with a name text and a host,
// all in one commit. The host "a.example.org" has 13 characters, exactly kLimits' host limit, so
// the base itself sits at that limit.
NamedEntry make_profile(Document& doc, std::string_view name) {
    auto conns = doc.get_map(Document::root(), "connections");
    if (!conns) conns = *doc.put_object(Document::root(), "connections", ObjType::Map);
    const ObjId entry = *doc.put_object(*conns, "p1", ObjType::Map);
    const ObjId text = *doc.put_object(entry, "name", ObjType::Text);
    EXPECT_TRUE(doc.splice_text(text, 0, 0, name));
    EXPECT_TRUE(doc.put(entry, "host", Value{std::string("a.example.org")}));
    EXPECT_TRUE(doc.commit());
    return {entry, text};
}

// The same entry's name in another replica's document (object ids name the author's actor by
// its place in each document's own table).
ObjId name_in(const Document& doc) {
    // Looks the text up through this document's own maps instead of reusing the author's ObjId.
    // Each lookup is dereferenced unchecked, so the profile's changes must already be merged into
    // doc.
    return *doc.get_text(*doc.get_map(*doc.get_map(Document::root(), "connections"), "p1"), "name");
}

// Name at most 8 characters and host at most 13, both under connections. With the base name
// "Alpha" (5), inserting 3 characters gives 8 and is kept, while inserting 4 gives 9 and is
// refused.
const std::vector<FieldLimit> kLimits = {{"connections", "name", 8}, {"connections", "host", 13}};

// A document that already holds `base` and enforces kLimits.
Document limited_copy(const std::vector<EncodedChange>& base) {
    // Actor 9 differs from the authors' actor 1, so the two documents never share change
    // authorship.
    Document doc(fixed_actor(9));
    // The base is merged before the limits are set, so history that already exceeds a limit still
    // loads; the local-write test depends on this.
    EXPECT_TRUE(doc.apply_encoded(base)->rejected.empty());
    doc.set_field_limits(kLimits);
    return doc;
}

TEST(FieldLimits, AChangeTakingAFieldPastItsLimitIsRefusedWhole) {
    struct Case {
        const char* what;
        std::function<void(Document&, const NamedEntry&)> edit;
        bool refused;
    };
    // Each case edits the author's copy, and the loop checks whether the limited copy takes or
    // refuses the resulting single change.
    const std::vector<Case> cases = {
        {"name at its limit", [](Document& d, const NamedEntry& p) { ASSERT_TRUE(d.splice_text(p.name, 5, 0, "123")); },
         false},
        {"name one past it", [](Document& d, const NamedEntry& p) { ASSERT_TRUE(d.splice_text(p.name, 5, 0, "1234")); },
         true},
        {"name past it in a later op of the change",
         [](Document& d, const NamedEntry& p) {
             // The "user" put comes first and the name only reaches 9 on the fourth one-character
             // insert (5+4), so refusing the change must also drop this earlier put.
             ASSERT_TRUE(d.put(p.entry, "user", Value{std::string("root")}));
             for (int i = 0; i < 4; ++i) ASSERT_TRUE(d.splice_text(p.name, 0, 0, "x"));
         },
         true},
        {"shorter then longer within the limit",
         [](Document& d, const NamedEntry& p) {
             // Deleting all 5 characters and then inserting 8 never exceeds the limit at any step,
             // so the change is kept.
             ASSERT_TRUE(d.splice_text(p.name, 0, 5, ""));
             ASSERT_TRUE(d.splice_text(p.name, 0, 0, "12345678"));
         },
         false},
        {"host string past it",
         [](Document& d, const NamedEntry& p) { ASSERT_TRUE(d.put(p.entry, "host", Value{std::string(14, 'h')})); },
         true},
        {"host counted in characters, not bytes",
         [](Document& d, const NamedEntry& p) {
             // Seven two-byte characters make 14 bytes, one more than the host limit of 13; the
             // case is accepted only if length is counted in characters.
             ASSERT_TRUE(
                 d.put(p.entry, "host",
                       Value{std::string(
                           "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9")}));  // 7 characters, 14 bytes
         },
         false},
        {"a field without a limit",
         [](Document& d, const NamedEntry& p) { ASSERT_TRUE(d.put(p.entry, "user", Value{std::string(100, 'u')})); },
         false},
        {"a name outside the container",
         [](Document& d, const NamedEntry&) {
             // Same shape elsewhere/p1/name as a profile, but outside connections, so its 100
             // characters are not limited.
             const ObjId other = *d.put_object(Document::root(), "elsewhere", ObjType::Map);
             const ObjId inner = *d.put_object(other, "p1", ObjType::Map);
             const ObjId text = *d.put_object(inner, "name", ObjType::Text);
             ASSERT_TRUE(d.splice_text(text, 0, 0, std::string(100, 'n')));
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh author and limited copy for every case keep one case's edit from affecting the
        // next.
        Author author(fixed_actor(1));
        const NamedEntry p = make_profile(author.doc, "Alpha");
        // The copy takes the profile commit before the case's edit, so from marks exactly where
        // the edit's changes begin.
        Document doc = limited_copy(author.made);
        const std::string before = dump(doc);
        const std::size_t from = author.made.size();
        c.edit(author.doc, p);
        // The case's edits are still open until this commit, which turns them into one change.
        ASSERT_TRUE(author.doc.commit());
        // Only the new change is applied, so any refusal concerns that change alone.
        auto report = doc.apply_encoded(author.since(from));
        ASSERT_TRUE(report.has_value());
        if (c.refused) {
            // A refused change yields one reason mentioning "longer than", leaves the dump
            // unchanged and is not recorded under its hash, so none of its operations survive.
            ASSERT_EQ(report->rejected.size(), 1u);
            EXPECT_NE(report->rejected[0].find("longer than"), std::string::npos) << report->rejected[0];
            EXPECT_EQ(dump(doc), before);
            EXPECT_FALSE(doc.has_change(author.made.back().hash));
        } else {
            EXPECT_TRUE(report->rejected.empty()) << report->rejected[0];
            // An accepted change must make the copy match the author's own document.
            EXPECT_EQ(dump(doc), dump(author.doc));
        }
    }
}

TEST(FieldLimits, ALocalWritePastALimitFailsAndALongerTextMayStillShrink) {
    Author author(fixed_actor(1));
    make_profile(author.doc, "A name far longer than eight");
    // The name has 28 characters, far past 8, yet it loads because the limits are only set after
    // the base.
    Document doc = limited_copy(author.made);  // loaded before the limit: it stays
    const ObjId name = name_in(doc);
    // Growing a text that is already over its limit fails locally, even by one character.
    EXPECT_FALSE(doc.splice_text(name, 0, 0, "x").has_value());
    // Discards the open transaction that the failed splice left behind.
    doc.rollback();
    // Deleting 22 characters from offset 6 leaves "A name", 6 characters, within the limit.
    ASSERT_TRUE(doc.splice_text(name, 6, 22, ""));
    ASSERT_TRUE(doc.commit());
    EXPECT_EQ(*doc.text(name), "A name");
}

TEST(FieldLimits, TheStoreCountsRefusedChangesForItsSyncState) {
    Author author(fixed_actor(1));
    const NamedEntry p = make_profile(author.doc, "Alpha");
    const std::size_t from = author.made.size();
    // Inserting 1000 characters in front of "Alpha" makes the name 1005 characters long.
    ASSERT_TRUE(author.doc.splice_text(p.name, 0, 0, std::string(1000, 'x')));
    ASSERT_TRUE(author.doc.commit());
    TempDir tmp;
    StoreOptions o;
    o.location.database = tmp / "doc.db";
    o.location.sync_dir = tmp / "sync";
    o.warn = [](std::string_view) {};
    auto store = DocumentStore::open(std::move(o));
    ASSERT_TRUE(store.has_value());
    (*store)->document().set_field_limits(kLimits);
    // The profile commit passes the limits: nothing is counted as refused and the sync state is Ok
    // with an empty detail.
    ASSERT_TRUE((*store)->merge_changes({author.made.begin(), author.made.begin() + from}));
    EXPECT_EQ((*store)->refused_changes().count, 0u);
    EXPECT_EQ((*store)->sync_state(), (SyncState{SyncState::Kind::Ok, ""}));
    // merge_changes still succeeds when it refuses a change; the refusal shows up only in
    // refused_changes().
    ASSERT_TRUE((*store)->merge_changes(author.since(from)));
    EXPECT_EQ((*store)->refused_changes().count, 1u);
    // The last refusal names the change by its hex hash and gives the field and the limit.
    EXPECT_NE((*store)->refused_changes().last.find(to_hex(author.made.back().hash)), std::string::npos);
    EXPECT_NE((*store)->refused_changes().last.find("name longer than 8 characters"), std::string::npos);
    EXPECT_EQ(*(*store)->document().text(name_in((*store)->document())), "Alpha");
    // The user sees it in the sync state, which stays running.
    EXPECT_EQ((*store)->sync_state().kind, SyncState::Kind::Ok);
    // The detail reports the refusal count and repeats the last reason word for word.
    EXPECT_EQ((*store)->sync_state().detail,
              "1 change from other devices refused; the last: " + (*store)->refused_changes().last);
}

// ---- Merging in steps ----

// A base, one change of thousands of operations of every kind, and a change made on top of it.
struct LargeHistory {
    Author author{fixed_actor(1)};
    // Consecutive slices of author.made: base is the seed commit, large is the one big commit and
    // after is the commit built on top of it.
    std::vector<EncodedChange> base, large, after;
    ObjId text;
    LargeHistory() {
        text = *author.doc.put_object(Document::root(), "notes", ObjType::Text);
        EXPECT_TRUE(author.doc.splice_text(text, 0, 0, "seed"));
        EXPECT_TRUE(author.doc.commit());
        base = author.since(0);
        // The insert position (i*7919)%(len+1) always falls in 0..len; for example i=1 with len=4
        // gives 7919%5 = 4, an append. Every third step inserts "c" and the others insert "ab".
        for (int i = 0; i < 3000; ++i) {
            const std::size_t len = *author.doc.text_length(text);
            EXPECT_TRUE(author.doc.splice_text(text, (i * 7919) % (len + 1), 0, i % 3 ? "ab" : "c"));
            // Every fifth step deletes one character at a position below the length measured
            // before that step's insert, so the deletion is always in range.
            if (i % 5 == 0) EXPECT_TRUE(author.doc.splice_text(text, (i * 31) % len, 1, ""));
            // Every fiftieth step adds a map m<i> holding an integer, so the change mixes map and
            // text operations.
            if (i % 50 == 0) {
                const ObjId m = *author.doc.put_object(Document::root(), "m" + std::to_string(i), ObjType::Map);
                EXPECT_TRUE(author.doc.put(m, "v", Value{std::int64_t{i}}));
            }
        }
        EXPECT_TRUE(author.doc.commit());
        large = author.since(base.size());
        // All 3000 steps fall into a single commit, so large is exactly one change.
        EXPECT_EQ(large.size(), 1u);
        EXPECT_TRUE(author.doc.put(Document::root(), "after", Value{true}));
        EXPECT_TRUE(author.doc.commit());
        after = author.since(base.size() + large.size());
    }
};

TEST(MergeInSteps, GivesTheSameDocumentAsMergingAtOnce) {
    LargeHistory h;
    Document at_once(fixed_actor(9));
    ASSERT_TRUE(at_once.apply_encoded(h.base));
    // after depends on large, so here it is held back rather than applied.
    ASSERT_TRUE(at_once.apply_encoded(h.after));  // waits for the large change
    auto whole = at_once.apply_encoded(h.large);
    ASSERT_TRUE(whole && whole->rejected.empty());
    ASSERT_EQ(dump(at_once), dump(h.author.doc));

    // Same starting point as at_once, so the final dumps and heads can be compared directly.
    Document stepped(fixed_actor(9));
    ASSERT_TRUE(stepped.apply_encoded(h.base));
    ASSERT_TRUE(stepped.apply_encoded(h.after));
    std::vector<EncodedChange> input = h.large;
    std::size_t calls = 0, applied = 0;
    do {
        // The second argument bounds how much one call merges. What is left stays pending and is
        // counted by ready_changes().
        auto r = stepped.apply_encoded(std::move(input), 97);
        // After the move the vector is cleared, so later calls add nothing and only continue the
        // pending merge.
        input.clear();
        ASSERT_TRUE(r && r->rejected.empty());
        applied += r->applied.size();
        ++calls;
        // While large is only partly merged, the change that waits for it must not count as
        // present.
        if (stepped.ready_changes() > 0) EXPECT_FALSE(stepped.has_change(h.after[0].hash));
    } while (stepped.ready_changes() > 0);
    // More than 30 calls show that the large change really was split across steps.
    EXPECT_GT(calls, 30u);
    // applied counts whole changes, not steps.
    EXPECT_EQ(applied, 2u);  // the large change, then the one that waited for it
    EXPECT_EQ(dump(stepped), dump(at_once));
    EXPECT_EQ(stepped.heads(), at_once.heads());
}

TEST(MergeInSteps, ALocalWriteFinishesThePartlyAppliedChangeFirst) {
    LargeHistory h;
    Document doc(fixed_actor(9));
    std::vector<EncodedChange> committed;
    doc.set_commit_hook([&](std::span<const EncodedChange> c) -> std::expected<void, std::string> {
        // What the local write finished is handed over before the local change is kept.
        auto settled = doc.take_settled();
        EXPECT_EQ(settled.applied.size(), 1u);
        committed.insert(committed.end(), c.begin(), c.end());
        return {};
    });
    ASSERT_TRUE(doc.apply_encoded(h.base));
    // A bound of 50 leaves the large change pending after a single call.
    ASSERT_TRUE(doc.apply_encoded(h.large, 50));
    ASSERT_EQ(doc.ready_changes(), 1u);
    doc.rollback();  // nothing open: leaves the part applied alone
    ASSERT_TRUE(doc.put(Document::root(), "mine", Value{true}));
    ASSERT_TRUE(doc.commit());
    EXPECT_TRUE(doc.has_change(h.large[0].hash));
    EXPECT_EQ(*doc.text(*doc.get_text(Document::root(), "notes")), *h.author.doc.text(h.text));
    // The local change was made on the whole large change.
    Document check(fixed_actor(7));
    ASSERT_TRUE(check.apply_encoded(h.base));
    auto r = check.apply_encoded(committed);
    ASSERT_TRUE(r && r->applied.empty());
    EXPECT_EQ(check.waiting_changes(), 1u);
}

TEST(MergeInSteps, AChangeFailingAtItsLastOperationLeavesNoPartOfItBehind) {
    Author author(fixed_actor(1));
    const NamedEntry p = make_profile(author.doc, "Alpha");
    Document doc = limited_copy(author.made);
    const std::string before = dump(doc);
    // Thousands of valid operations, then one that takes the name past its limit.
    const std::size_t from = author.made.size();
    const ObjId notes = *author.doc.put_object(Document::root(), "notes", ObjType::Text);
    // 2000 valid single-character inserts come first, so many steps pass before the failing
    // operation is reached.
    for (int i = 0; i < 2000; ++i) ASSERT_TRUE(author.doc.splice_text(notes, static_cast<std::size_t>(i), 0, "n"));
    // The name grows from 5 to 11 characters only in the change's last operation.
    ASSERT_TRUE(author.doc.splice_text(p.name, 0, 0, "123456"));
    ASSERT_TRUE(author.doc.commit());
    std::vector<EncodedChange> input = author.since(from);
    std::vector<std::string> rejected;
    do {
        // No step ever reports the change as applied, even after most of its operations have been
        // merged.
        auto r = doc.apply_encoded(std::move(input), 64);
        input.clear();
        ASSERT_TRUE(r && r->applied.empty());
        rejected.insert(rejected.end(), r->rejected.begin(), r->rejected.end());
    } while (doc.ready_changes() > 0);
    ASSERT_EQ(rejected.size(), 1u);
    // The refusal undoes every operation already merged in earlier steps.
    EXPECT_EQ(dump(doc), before);
    // Ids the refused change used are free again for the next change that uses them legitimately.
    EXPECT_TRUE(doc.put(Document::root(), "x", Value{true}));
    EXPECT_TRUE(doc.commit());
}

}  // namespace
}  // namespace remote::platform
