// The change encoding: what goes out comes back, and what is malformed is refused with a reason.
#include <gtest/gtest.h>

#include "platform/document/change.h"
#include "platform/document/document.h"
#include "platform/document/sync_log.h"

namespace remote::platform {
namespace {

// Checks the binary change encoding end to end. sample_change builds one change with two actors,
// one dependency, a start counter above one byte and five operations of different kinds, one of
// them an insert of multi-byte characters; the tests seal, decode, re-encode, truncate and corrupt
// its bytes. Each refusal carries a fixed reason string, and the tests compare it word for word.
// The sync-log tests frame changes committed by a live Document as records after kSyncLogMagic.
// They then scan that file cut at every byte and check that only whole records come out and that
// scanning resumes at the consumed offset.
Change sample_change() {
    Change c;
    ActorId a, b;
    a.bytes.fill(0xAA);
    b.bytes.fill(0x11);
    c.actors = {a, b};
    c.start_op = 300;
    ChangeHash dep{};
    dep.fill(7);
    c.deps = {dep};
    Op put;
    put.kind = OpKind::Put;
    put.key = "port";
    put.value = Value{std::int64_t{-22}};
    Op make;
    make.kind = OpKind::MakeText;
    make.obj = ObjId{OpId{5, 1}};
    make.key = "name";
    Op ins;
    ins.kind = OpKind::Insert;
    ins.obj = ObjId{OpId{301, 0}};
    ins.ref = OpId{4, 1};
    ins.text = U"h\u00e9\U0001F600";
    Op del;
    del.kind = OpKind::DeleteText;
    del.obj = ObjId{OpId{301, 0}};
    del.ref = OpId{2, 1};
    Op rm;
    rm.kind = OpKind::DeleteKey;
    rm.obj = ObjId{OpId{9, 0}};
    rm.key = "group";
    c.ops = {put, make, ins, del, rm};
    return c;
}

// The hash is taken over the encoded bytes, so decoding must lose nothing. start_op 300 takes two
// bytes ([34..35] in the layout below), and the emoji lies outside the 16-bit range, so both
// multi-byte paths are used.
TEST(ChangeEncoding, RoundTripsAndHashesItsBytes) {
    const Change c = sample_change();
    const EncodedChange e = seal_change(c);
    EXPECT_EQ(e.hash, hash_change(e.bytes));
    auto back = decode_change(e.bytes);
    ASSERT_TRUE(back.has_value()) << back.error();
    // Byte equality after a decode and encode cycle is what lets a receiver recompute the same
    // hash the sender sealed.
    EXPECT_EQ(encode_change(*back), e.bytes);
    EXPECT_EQ(back->actors, c.actors);
    EXPECT_EQ(back->start_op, 300u);
    EXPECT_EQ(back->ops[2].text, c.ops[2].text);
    EXPECT_EQ(back->ops[2].ref, (OpId{4, 1}));
    EXPECT_EQ(back->ops[0].value, c.ops[0].value);
    // The author is read straight from the bytes, without a full decode, and is the first entry of
    // the actor table.
    EXPECT_EQ(change_author(e.bytes), c.actors[0]);

    auto received = receive_change(e.bytes, e.hash);
    ASSERT_TRUE(received.has_value());
    ChangeHash other = e.hash;
    // Flipping the low bit of the first byte gives a hash that differs in exactly one bit, and
    // receive_change must still refuse it.
    other[0] ^= 1;
    EXPECT_EQ(receive_change(e.bytes, other).error(), "change does not match its hash");
}

TEST(ChangeEncoding, EveryTruncationIsRefused) {
    const auto bytes = encode_change(sample_change());
    // Covers every proper prefix, from zero bytes up to one short of the full length; the full
    // length is left out because it must decode.
    for (std::size_t n = 0; n < bytes.size(); ++n) {
        auto r = decode_change(std::span(bytes.data(), n));
        EXPECT_FALSE(r.has_value()) << "prefix of " << n << " bytes decoded";
    }
}

TEST(ChangeEncoding, MalformedFieldsAreRefusedWithAReason) {
    const auto good = encode_change(sample_change());
    // Layout of the sample: [0] format, [1] actor count, [2..33] actors, [34..35] start op,
    // [36] dep count, [37..68] dep, [69] op count, [70] first op kind, [71] its object (root).
    struct Row {
        const char* what;
        std::function<void(std::vector<std::uint8_t>&)> edit;
        const char* error;
    };
    // Each row edits a fresh copy of the good bytes, so edits never compound. The offsets follow
    // the sample's layout and shift if sample_change gains or loses bytes.
    const std::vector<Row> rows = {
        {"format", [](auto& b) { b[0] = 9; }, "unknown change format 9"},
        {"no actors", [](auto& b) { b[1] = 0; }, "actor count out of range"},
        {"same actor twice", [](auto& b) { std::fill(b.begin() + 18, b.begin() + 34, 0xAA); }, "actor listed twice"},
        {"trailing byte", [](auto& b) { b.push_back(0); }, "bytes after the change"},
        {"operation kind", [](auto& b) { b[70] = 42; }, "unknown operation 42"},
        {"overlong varint",
         [](auto& b) {
             // 0x80 followed by 0x00 writes zero in two bytes: the continuation bit is set on an
             // empty low group, then an empty high group follows. The decoder demands the one-byte
             // form.
             b[71] = 0x80;
             b.insert(b.begin() + 72, 0x00);
         },
         "integer not in shortest form"},
        {"op count beyond the bytes", [](auto& b) { b[69] = 0x7F; }, "truncated change"},
        {"actor index",
         [](auto& b) {
             // First op's object: counter 1, actor 7 (the table has two).
             b[71] = 1;
             // A nonzero counter at [71] makes the decoder read an actor index next, so the 7 is
             // inserted as a new byte rather than overwriting the next field. Index 7 is past the
             // two-entry table.
             b.insert(b.begin() + 72, 7);
         },
         "actor index out of range"},
    };
    for (const auto& row : rows) {
        auto bytes = good;
        row.edit(bytes);
        auto r = decode_change(bytes);
        // ASSERT stops at the first row that decodes, so error() below is only read from an
        // expected holding an error.
        ASSERT_FALSE(r.has_value()) << row.what;
        EXPECT_EQ(r.error(), row.error) << row.what;
    }
}

TEST(ChangeEncoding, HostileLengthsAreRefusedBeforeAllocating) {
    // format 1, 1 actor, 16 bytes, start 1, 0 deps, 1 op: Put on root, key length 2^62.
    std::vector<std::uint8_t> b = {1, 1};
    b.insert(b.end(), 16, 0x42);
    // After the 16 actor bytes come start 1, no dependencies, one operation, then the Put kind and
    // the root object named in the comment above.
    b.insert(b.end(), {1, 0, 1, 1, 0});
    // Nine base-128 groups: the eight 0x80 bytes carry zero with the continuation bit set, and
    // 0x40 in the ninth group lands at bit 56, so the length is 0x40 << 56 = 2^62. The decoder
    // refuses it against the 65536-byte cap.
    b.insert(b.end(), {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x40});
    EXPECT_EQ(decode_change(b).error(), "key longer than 65536 bytes");
    // An actor count of 2^32 with few bytes behind it.
    std::vector<std::uint8_t> many = {1, 0x80, 0x80, 0x80, 0x80, 0x10};
    // 0x10 in the fifth group sits at bit 28, so the count is 0x10 << 28 = 2^32. It is refused for
    // its size, not for the missing bytes.
    EXPECT_EQ(decode_change(many).error(), "actor count out of range");
    // A dependency count the bytes cannot hold.
    std::vector<std::uint8_t> deps = {1, 1};
    deps.insert(deps.end(), 16, 0x42);
    // 0xFF then 0x1F decodes to 127 + (31 << 7) = 4095 dependencies. Nothing follows them, and
    // that is reported as truncation.
    deps.insert(deps.end(), {1, 0xFF, 0x1F});
    EXPECT_EQ(decode_change(deps).error(), "truncated change");
}

TEST(SyncLogRecords, ReadsCompleteRecordsAndWaitsForATornTail) {
    Document doc(random_actor_id());
    std::vector<EncodedChange> changes;
    // The hook collects each change as it is committed, giving three real encoded changes to
    // frame.
    doc.set_commit_hook([&](std::span<const EncodedChange> made) -> std::expected<void, std::string> {
        changes.insert(changes.end(), made.begin(), made.end());
        return {};
    });
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(doc.put(Document::root(), "k", Value{std::int64_t{i}}));
        ASSERT_TRUE(doc.commit().has_value());
    }
    // ends holds the offset just after each record; those offsets and the end of the magic are the
    // only cuts where nothing is torn.
    std::vector<std::uint8_t> file(kSyncLogMagic.begin(), kSyncLogMagic.end());
    std::vector<std::size_t> ends;
    for (const auto& c : changes) {
        auto rec = sync_log_record(c);
        file.insert(file.end(), rec.begin(), rec.end());
        ends.push_back(file.size());
    }
    // Cut at every byte: only whole records come out, and reading resumes where it stopped.
    for (std::size_t cut = 0; cut <= file.size(); ++cut) {
        // The second argument is the file offset at which the span starts, as the resumed scan
        // below pairs subspan(consumed) with consumed.
        LogScan first = scan_sync_log(std::span(file.data(), cut), 0);
        const std::size_t whole =
            static_cast<std::size_t>(std::count_if(ends.begin(), ends.end(), [&](std::size_t e) { return e <= cut; }));
        ASSERT_EQ(first.changes.size(), whole) << cut;
        EXPECT_EQ(first.problem.has_value(), cut != file.size() && cut != (whole ? ends[whole - 1] : 8)) << cut;
        // Any problem in a file that is only cut short must be marked waiting, because more bytes
        // could still complete the tail.
        EXPECT_FALSE(first.problem && !first.waiting) << cut;
        // The resumed scan must deliver exactly the records the first scan missed. So consumed
        // stops at the end of the last whole record, never inside one or past one.
        LogScan rest = scan_sync_log(std::span(file).subspan(first.consumed), first.consumed);
        EXPECT_EQ(first.changes.size() + rest.changes.size(), 3u) << cut;
        EXPECT_FALSE(rest.problem.has_value()) << cut;
    }

    // A flipped byte inside a record stops reading there until the record is whole again.
    auto damaged = file;
    // The flipped byte lies 10 bytes into the second record; the first record, before it, still
    // comes out.
    damaged[ends[0] + 10] ^= 0xFF;
    LogScan d = scan_sync_log(damaged, 0);
    EXPECT_EQ(d.changes.size(), 1u);
    // A damaged record is handled like a torn one: reading stops at its start and waits, with
    // consumed left at ends[0].
    EXPECT_TRUE(d.waiting);
    EXPECT_EQ(d.consumed, ends[0]);

    // A foreign file and an impossible length are not waited for.
    std::vector<std::uint8_t> foreign = {'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd'};
    // A file without the magic cannot become valid as bytes are appended, so the scan reports it
    // without waiting.
    EXPECT_FALSE(scan_sync_log(foreign, 0).waiting);
    auto huge = std::vector<std::uint8_t>(kSyncLogMagic.begin(), kSyncLogMagic.end());
    // Four 0xFF bytes after the magic read as the record length 4294967295, the largest 32-bit
    // value, which the scanner refuses outright instead of waiting for that many bytes.
    huge.insert(huge.end(), {0xFF, 0xFF, 0xFF, 0xFF});
    LogScan h = scan_sync_log(huge, 0);
    EXPECT_FALSE(h.waiting);
    EXPECT_EQ(*h.problem, "record length 4294967295 out of range");
}

TEST(SyncLogRecords, LogNamesAreActorIdsOnly) {
    // Only 32 lowercase hex characters followed by .changes qualify. Uppercase hex, any extra
    // suffix and a path component are all refused.
    EXPECT_TRUE(is_sync_log_name("0123456789abcdef0123456789abcdef.changes"));
    EXPECT_FALSE(is_sync_log_name("0123456789ABCDEF0123456789abcdef.changes"));
    EXPECT_FALSE(is_sync_log_name("0123456789abcdef0123456789abcdef.changes.sync-conflict"));
    EXPECT_FALSE(is_sync_log_name("../3456789abcdef0123456789abcdef.changes"));
    EXPECT_FALSE(is_sync_log_name("notes.txt"));
}

}  // namespace
}  // namespace remote::platform
