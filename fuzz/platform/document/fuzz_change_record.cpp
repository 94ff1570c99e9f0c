// Change records as read from another replica's sync log or from the database: the log scan,
// the change decoder, applying whatever decodes to a document, and merging it into a store on
// disk, after which a local edit must commit and the store must reopen as it was.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>

#include "platform/document/document.h"
#include "platform/document/store.h"
#include "platform/document/sync_log.h"

using namespace remote::platform;

namespace {

void apply(std::vector<ReceivedChange> changes) {
    Document doc(ActorId{});
    // A base the fuzzed ops can refer to: a map, a text with characters, made by actor zero.
    auto m = doc.put_object(Document::root(), "m", ObjType::Map);
    auto t = doc.put_object(*m, "t", ObjType::Text);
    (void)doc.splice_text(*t, 0, 0, "abc");
    (void)doc.commit();
    for (auto& c : changes) c.change.deps.clear();  // reach the ops even without the history
    auto r = doc.apply_changes(std::move(changes));
    if (!r) __builtin_trap();
    std::size_t n = 0;
    doc.for_each(*m, [&](std::string_view, const Value&) { ++n; });
    if (auto text = doc.text(*t); !text) __builtin_trap();
}

const std::filesystem::path& work_dir() {
    static const std::filesystem::path dir = [] {
        std::string tmpl = (std::filesystem::temp_directory_path() / "fuzz-store-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) __builtin_trap();
        return std::filesystem::path(tmpl);
    }();
    return dir;
}

std::unique_ptr<DocumentStore> open_store(const std::filesystem::path& db) {
    StoreOptions o;
    o.location.database = db;
    o.warn = [](std::string_view) {};
    auto store = DocumentStore::open(std::move(o));
    if (!store) __builtin_trap();  // nothing merged may make the store unopenable
    return std::move(*store);
}

// Merges into a fresh store on disk, commits a local edit on top, and reopens.
void merge_into_store(const std::vector<Change>& changes) {
    const auto db = work_dir() / "doc.db";
    std::error_code ignored;
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(db.string() + suffix, ignored);
    std::vector<ChangeHash> heads;
    std::size_t count = 0;
    {
        auto store = open_store(db);
        Document& doc = store->document();
        std::vector<EncodedChange> sealed;
        for (Change c : changes) {
            c.deps.clear();
            sealed.push_back(seal_change(c));
        }
        auto merged = store->merge_changes(std::move(sealed));
        if (!merged) __builtin_trap();
        while (doc.ready_changes() > 0)
            if (!store->merge_changes({})) __builtin_trap();
        // A local edit always commits, whatever was merged.
        if (!doc.put(Document::root(), "local", Value{true})) __builtin_trap();
        auto committed = doc.commit();
        if (!committed || !*committed) __builtin_trap();
        heads = doc.heads();
        count = doc.change_count();
    }
    auto again = open_store(db);
    if (again->document().heads() != heads || again->document().change_count() != count) __builtin_trap();
    if (!again->document().get(Document::root(), "local")) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);

    // As a whole log file, and as the rest of one read from the middle.
    LogScan scan = scan_sync_log(bytes, 0);
    if (scan.consumed > size) __builtin_trap();
    LogScan tail = scan_sync_log(bytes, 8);
    if (tail.consumed > size) __builtin_trap();

    std::vector<Change> to_merge;
    // As one encoded change: what decodes must encode back to the same bytes, so that its hash
    // names exactly one change.
    auto change = decode_change(bytes);
    if (change) {
        if (encode_change(*change) != std::vector<std::uint8_t>(bytes.begin(), bytes.end())) __builtin_trap();
        to_merge.push_back(*change);
        ReceivedChange rc;
        rc.encoded.bytes.assign(bytes.begin(), bytes.end());
        rc.encoded.hash = hash_change(bytes);
        rc.change = std::move(*change);
        std::vector<ReceivedChange> one;
        one.push_back(std::move(rc));
        apply(std::move(one));
    }
    if (!scan.changes.empty()) {
        std::vector<ReceivedChange> received;
        for (const auto& e : scan.changes) {
            auto rc = receive_change(e.bytes, e.hash);
            if (!rc) __builtin_trap();  // the scan only gives changes that decode
            to_merge.push_back(rc->change);
            received.push_back(std::move(*rc));
        }
        apply(std::move(received));
    }
    if (!to_merge.empty()) merge_into_store(to_merge);
    return 0;
}
