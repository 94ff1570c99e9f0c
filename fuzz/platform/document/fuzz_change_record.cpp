// Change records as read from another replica's sync log or from the database: the log scan,
// the change decoder, and applying whatever decodes to a document.
#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/document/document.h"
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);

    // As a whole log file, and as the rest of one read from the middle.
    LogScan scan = scan_sync_log(bytes, 0);
    if (scan.consumed > size) __builtin_trap();
    LogScan tail = scan_sync_log(bytes, 8);
    if (tail.consumed > size) __builtin_trap();

    // As one encoded change: what decodes must encode back to the same bytes, so that its hash
    // names exactly one change.
    auto change = decode_change(bytes);
    if (change) {
        if (encode_change(*change) != std::vector<std::uint8_t>(bytes.begin(), bytes.end())) __builtin_trap();
        ReceivedChange rc;
        rc.encoded.bytes.assign(bytes.begin(), bytes.end());
        rc.encoded.hash = hash_change(bytes);
        rc.change = std::move(*change);
        std::vector<ReceivedChange> one;
        one.push_back(std::move(rc));
        apply(std::move(one));
    }
    if (!scan.changes.empty()) apply(std::move(scan.changes));
    return 0;
}
