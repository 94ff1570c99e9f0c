#pragma once
// Changes: the unit of history and replication. A change is a group of operations made by one
// actor in one transaction, with the heads it was made on as dependencies. Its hash is the
// SHA-256 of its encoding, so a change names its whole causal past.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/document/value.h"

namespace remote::platform {

enum class OpKind : std::uint8_t {
    Put = 1,     // obj[key] = value (a scalar)
    MakeMap,     // obj[key] = new empty map, named by this op's id
    MakeText,    // obj[key] = new empty text, named by this op's id
    DeleteKey,   // remove obj[key]
    Insert,      // insert `text` after element `ref` (counter 0: at the start); one id per character
    DeleteText,  // remove element `ref`
};

// One operation. Ids inside it (obj, ref) use the actor table of the change that carries it.
struct Op {
    OpKind kind = OpKind::Put;
    ObjId obj;
    std::string key;      // Put, MakeMap, MakeText, DeleteKey
    Value value;          // Put
    OpId ref;             // Insert, DeleteText
    std::u32string text;  // Insert: the characters, never empty
    // How many op ids this operation takes: one per inserted character, else one.
    std::uint64_t width() const { return kind == OpKind::Insert ? text.size() : 1; }
};

struct Change {
    std::vector<ActorId> actors;   // actors[0] is the author; no actor appears twice
    std::uint64_t start_op = 1;    // counter of the first op; the ops number on from it
    std::vector<ChangeHash> deps;  // the heads the author saw
    std::vector<Op> ops;
};

// A change as stored and shipped: its encoding and the hash of that encoding.
struct EncodedChange {
    ChangeHash hash{};
    std::vector<std::uint8_t> bytes;
};

// A change read from outside with its encoding kept for the local log.
struct ReceivedChange {
    EncodedChange encoded;
    Change change;
};

// Limits on what a decoded change may hold; each guards an allocation or a loop that outside
// bytes control. A profile upsert is a few hundred bytes, so these are far above real use.
inline constexpr std::size_t kMaxChangeBytes = 16u << 20;  // one change record
inline constexpr std::size_t kMaxChangeActors = 4096;      // actors one change refers to
inline constexpr std::size_t kMaxChangeDeps = 4096;        // concurrent heads a change saw
inline constexpr std::size_t kMaxChangeOps = 1u << 20;     // operations in one change
inline constexpr std::size_t kMaxKeyBytes = 64u << 10;     // one map key
inline constexpr std::size_t kMaxStringBytes = 8u << 20;   // one string value or inserted run
// Why a text insert is refused, locally and in a change from another replica.
inline constexpr const char* kInsertNotUtf8 = "inserted text is not UTF-8";
// Op counters stay far below overflow so that `start_op + width` never wraps.
inline constexpr std::uint64_t kMaxOpCounter = std::uint64_t{1} << 62;
// A change from another replica may take op counters up to here only: the rest stays for this
// replica's own changes, which number on from the highest counter seen.
inline constexpr std::uint64_t kMaxMergedOpCounter = kMaxOpCounter / 2;

// Encodes a change. The change must be well formed (as Document builds them).
std::vector<std::uint8_t> encode_change(const Change& change);

// SHA-256 of an encoded change.
ChangeHash hash_change(std::span<const std::uint8_t> bytes);

// Encodes and hashes.
EncodedChange seal_change(const Change& change);

// Decodes and checks one encoded change: every limit above, every actor index in range, valid
// UTF-8 and scalar characters, no trailing bytes. Fails with a one-line reason.
[[nodiscard]] std::expected<Change, std::string> decode_change(std::span<const std::uint8_t> bytes);

// Reads one change's operations one at a time, with the same checks as decode_change(), so that
// a change far larger than any real one can be applied in steps without holding all of its
// decoded operations at once. The bytes must outlive the reader.
class ChangeReader {
public:
    // Reads and checks the head (actors, start op, dependencies) and the operation count.
    [[nodiscard]] static std::expected<ChangeReader, std::string> open(std::span<const std::uint8_t> bytes);
    // The change without its operations.
    const Change& head() const { return head_; }
    std::size_t op_count() const { return op_count_; }
    std::size_t ops_read() const { return ops_read_; }
    // The counter the next operation's id takes.
    std::uint64_t next_counter() const { return counter_; }
    // Reads the next operation into `op`; false once every operation was read and nothing
    // follows them. An error leaves the reader where it was.
    [[nodiscard]] std::expected<bool, std::string> next(Op& op);

private:
    ChangeReader() = default;
    std::span<const std::uint8_t> bytes_;
    std::size_t pos_ = 0;
    Change head_;
    std::size_t op_count_ = 0;
    std::size_t ops_read_ = 0;
    std::uint64_t counter_ = 0;
};

// decode_change() without keeping the operations: whether the change decodes, and the counter
// of its last op id.
[[nodiscard]] std::expected<std::uint64_t, std::string> check_change(std::span<const std::uint8_t> bytes);

// The dependencies of an encoded change, read from its head without decoding the rest.
[[nodiscard]] std::expected<std::vector<ChangeHash>, std::string> change_deps(std::span<const std::uint8_t> bytes);

// The counter of a change's last op id.
std::uint64_t last_op(const Change& change);

// The author of an encoded change, read from its head without decoding the rest.
[[nodiscard]] std::optional<ActorId> change_author(std::span<const std::uint8_t> bytes);

// Decodes a change and checks it against the hash it was shipped with.
[[nodiscard]] std::expected<ReceivedChange, std::string> receive_change(std::span<const std::uint8_t> bytes,
                                                                        const ChangeHash& hash);

}  // namespace remote::platform
