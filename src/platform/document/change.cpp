/*
 * Turns a Change into its wire bytes and back, and hashes those bytes to name the change.
 * encode_change writes a format byte, the actor table, the start op, the dependency hashes and the
 * ops through a Writer of varints and zigzag integers; Reader mirrors it with bounds and
 * shortest-form checks. ChangeReader::open validates the head and op count, then next decodes and
 * checks one op at a time, so check_change can validate a change without building its op list
 * while decode_change collects the ops. receive_change checks the hash first, then decodes.
 */
#include "platform/document/change.h"

#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>

#include "platform/crypto.h"
#include "platform/result.h"
#include "platform/utf8.h"

namespace remote::platform {

namespace {

// The first byte of every encoded change; readers refuse any other value.
constexpr std::uint8_t kFormat = 1;
constexpr std::uint64_t kMaxCounter = kMaxOpCounter;

constexpr const char* kTruncated = "truncated change";
constexpr const char* kCounterOutOfRange = "op counter out of range";
constexpr const char* kOverLimit = "change larger than the limit";
constexpr const char* kIntegerOutOfRange = "integer out of range";

// Appends to the caller's vector and holds a reference to it, so the vector must outlive the
// writer.
class Writer {
public:
    explicit Writer(std::vector<std::uint8_t>& out) : out_(out) {}
    void byte(std::uint8_t b) { out_.push_back(b); }
    // Little-endian base-128: seven bits a byte, high bit set while more follow. For example, 300
    // is written as 0xAC 0x02.
    void varint(std::uint64_t v) {
        while (v >= 0x80) {
            out_.push_back(static_cast<std::uint8_t>(v | 0x80));
            v >>= 7;
        }
        out_.push_back(static_cast<std::uint8_t>(v));
    }
    // Maps signed values onto small unsigned ones so small negatives stay short: 0 becomes 0, -1
    // becomes 1, 1 becomes 2, -2 becomes 3.
    void zigzag(std::int64_t v) { varint((static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63)); }
    void bytes(const void* p, std::size_t n) {
        const auto* b = static_cast<const std::uint8_t*>(p);
        out_.insert(out_.end(), b, b + n);
    }
    void string(std::string_view s) {
        varint(s.size());
        bytes(s.data(), s.size());
    }
    // Counter 0 stands for the null id, the root object, and is written without an actor; any
    // other id is followed by its actor's index in the change's table.
    void op_id(const OpId& id) {
        varint(id.counter);
        if (id.counter != 0) varint(id.actor);
    }

private:
    std::vector<std::uint8_t>& out_;
};

// Reads from a span that it does not own, starting at pos. Every read checks the bytes left and
// reports truncation instead of reading past the end.
class Reader {
public:
    explicit Reader(std::span<const std::uint8_t> in, std::size_t pos = 0) : in_(in), pos_(pos) {}
    bool at_end() const { return pos_ == in_.size(); }
    std::size_t pos() const { return pos_; }
    std::size_t left() const { return in_.size() - pos_; }

    [[nodiscard]] std::expected<std::uint8_t, std::string> byte() {
        if (pos_ >= in_.size()) return std::unexpected(kTruncated);
        return in_[pos_++];
    }
    [[nodiscard]] std::expected<std::uint64_t, std::string> varint() {
        std::uint64_t v = 0;
        for (int shift = 0; shift < 64; shift += 7) {
            if (pos_ >= in_.size()) return std::unexpected(kTruncated);
            const std::uint8_t b = in_[pos_++];
            // The tenth byte may only carry the single bit that still fits into 64 bits.
            if (shift == 63 && b > 1) return std::unexpected(kIntegerOutOfRange);
            v |= std::uint64_t{b & 0x7Fu} << shift;
            if (!(b & 0x80)) {
                // A final zero byte after the first adds nothing, so the shorter encoding exists;
                // for example, 0x80 0x00 is refused as another way of writing 0. This keeps each
                // integer to one encoding, which matters because the bytes are hashed.
                if (b == 0 && shift != 0) return std::unexpected("integer not in shortest form");
                return v;
            }
        }
        return std::unexpected(kIntegerOutOfRange);
    }
    [[nodiscard]] std::expected<std::int64_t, std::string> zigzag() {
        REMOTE_TRY_ASSIGN(const auto v, varint());
        // Undoes the zigzag mapping: the low bit selects negation by XOR with all ones. For
        // example, 1 gives -1 and 2 gives 1.
        return static_cast<std::int64_t>((v >> 1) ^ (~(v & 1) + 1));
    }
    // A length-prefixed byte string of at most `limit` bytes.
    [[nodiscard]] std::expected<std::string_view, std::string> string(std::size_t limit, const char* what) {
        REMOTE_TRY_ASSIGN(const auto n, varint());
        // The limit is checked before the remaining length, so an oversized string is reported as
        // too long even when it is also cut short.
        if (n > limit) return std::unexpected(fmt::format("{} longer than {} bytes", what, limit));
        if (n > left()) return std::unexpected(kTruncated);
        std::string_view s(reinterpret_cast<const char*>(in_.data() + pos_), n);
        pos_ += n;
        return s;
    }
    // Returns a view into the input, not a copy.
    [[nodiscard]] std::expected<std::span<const std::uint8_t>, std::string> fixed(std::size_t n) {
        if (n > left()) return std::unexpected(kTruncated);
        auto s = in_.subspan(pos_, n);
        pos_ += n;
        return s;
    }
    // An op id; the actor index must be inside the change's table.
    [[nodiscard]] std::expected<OpId, std::string> op_id(std::size_t actors) {
        REMOTE_TRY_ASSIGN(const auto c, varint());
        // The counter bound applies to the null id too.
        if (c >= kMaxCounter) return std::unexpected(kCounterOutOfRange);
        // A zero counter ends the id; no actor index follows.
        if (c == 0) return OpId{};
        REMOTE_TRY_ASSIGN(const auto a, varint());
        if (a >= actors) return std::unexpected("actor index out of range");
        return OpId{c, static_cast<std::uint32_t>(a)};
    }

private:
    std::span<const std::uint8_t> in_;
    std::size_t pos_ = 0;
};

// Operations that address a map entry by key; they are the only kinds that carry a key on the
// wire.
bool is_map_op(OpKind k) {
    return k == OpKind::Put || k == OpKind::MakeMap || k == OpKind::MakeText || k == OpKind::DeleteKey;
}

void write_value(Writer& w, const Value& v) {
    // The tag is the variant's alternative index, and read_value reads it as a ValueKind, so the
    // variant order and the ValueKind numbering must agree.
    w.byte(static_cast<std::uint8_t>(v.index()));
    std::visit(
        [&](const auto& x) {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, std::string>)
                w.string(x);
            else if constexpr (std::is_same_v<T, std::int64_t>)
                w.zigzag(x);
            else if constexpr (std::is_same_v<T, std::uint64_t>)
                w.varint(x);
            else if constexpr (std::is_same_v<T, double>) {
                // Doubles are written as their eight raw bits, least significant byte first, so
                // NaN payloads and the sign of zero survive the round trip.
                const auto bits = std::bit_cast<std::uint64_t>(x);
                for (int i = 0; i < 8; ++i) w.byte(static_cast<std::uint8_t>(bits >> (8 * i)));
            } else if constexpr (std::is_same_v<T, bool>)
                w.byte(x ? 1 : 0);
            else if constexpr (std::is_same_v<T, Timestamp>)
                w.zigzag(x.millis);
            else if constexpr (std::is_same_v<T, Counter>)
                w.zigzag(x.value);
        },
        v);
}

// Decodes one tagged value. String length and boolean range are checked, and Map and Text tags are
// refused because they are objects, not values that can be stored.
[[nodiscard]] std::expected<Value, std::string> read_value(Reader& r) {
    REMOTE_TRY_ASSIGN(const auto tag, r.byte());
    switch (static_cast<ValueKind>(tag)) {
    case ValueKind::Null: return Value{Null{}};
    case ValueKind::String: {
        REMOTE_TRY_ASSIGN(const auto s, r.string(kMaxStringBytes, "string value"));
        return Value{std::string(s)};
    }
    case ValueKind::Int: {
        REMOTE_TRY_ASSIGN(const auto v, r.zigzag());
        return Value{v};
    }
    case ValueKind::Uint: {
        REMOTE_TRY_ASSIGN(const auto v, r.varint());
        return Value{v};
    }
    case ValueKind::Float: {
        REMOTE_TRY_ASSIGN(const auto b, r.fixed(8));
        std::uint64_t bits = 0;
        for (int i = 0; i < 8; ++i) bits |= std::uint64_t{b[i]} << (8 * i);
        return Value{std::bit_cast<double>(bits)};
    }
    case ValueKind::Boolean: {
        REMOTE_TRY_ASSIGN(const auto b, r.byte());
        if (b > 1) return std::unexpected("boolean value out of range");
        return Value{b == 1};
    }
    case ValueKind::Timestamp: {
        REMOTE_TRY_ASSIGN(const auto v, r.zigzag());
        return Value{Timestamp{v}};
    }
    case ValueKind::Counter: {
        REMOTE_TRY_ASSIGN(const auto v, r.zigzag());
        return Value{Counter{v}};
    }
    case ValueKind::Map:
    case ValueKind::Text: break;
    }
    return std::unexpected(fmt::format("unknown value tag {}", tag));
}

}  // namespace

// Two hex digits a byte: 16 bytes give 32 characters.
std::string ActorId::hex() const {
    std::string out;
    out.reserve(32);
    for (auto b : bytes) out += fmt::format("{:02x}", b);
    return out;
}

// A change hash is 32 bytes, so this gives 64 hex characters.
std::string to_hex(const ChangeHash& hash) {
    std::string out;
    out.reserve(64);
    for (auto b : hash) out += fmt::format("{:02x}", b);
    return out;
}

const char* kind_name(ValueKind kind) {
    switch (kind) {
    case ValueKind::Null: return "null";
    case ValueKind::String: return "string";
    case ValueKind::Int: return "int";
    case ValueKind::Uint: return "uint";
    case ValueKind::Float: return "float";
    case ValueKind::Boolean: return "boolean";
    case ValueKind::Timestamp: return "timestamp";
    case ValueKind::Counter: return "counter";
    case ValueKind::Map: return "map";
    case ValueKind::Text: return "text";
    }
    // Reached only for a ValueKind outside the listed kinds.
    return "unknown";
}

std::vector<std::uint8_t> encode_change(const Change& change) {
    std::vector<std::uint8_t> out;
    // Capacity is a rough guess from the table and op counts, made to avoid most reallocations;
    // the output may still grow past it.
    out.reserve(64 + change.actors.size() * 16 + change.deps.size() * 32 + change.ops.size() * 24);
    Writer w(out);
    w.byte(kFormat);
    w.varint(change.actors.size());
    for (const auto& a : change.actors) w.bytes(a.bytes.data(), a.bytes.size());
    w.varint(change.start_op);
    w.varint(change.deps.size());
    for (const auto& d : change.deps) w.bytes(d.data(), d.size());
    w.varint(change.ops.size());
    // One buffer is reused for every insert's UTF-8 text to avoid allocating per op.
    std::string utf;
    for (const Op& op : change.ops) {
        w.byte(static_cast<std::uint8_t>(op.kind));
        w.op_id(op.obj.op);
        // The field order here (kind, object, key, value, reference, text) is the order
        // ChangeReader::next reads them in.
        if (is_map_op(op.kind)) w.string(op.key);
        if (op.kind == OpKind::Put) write_value(w, op.value);
        if (op.kind == OpKind::Insert || op.kind == OpKind::DeleteText) w.op_id(op.ref);
        if (op.kind == OpKind::Insert) {
            utf.clear();
            for (char32_t c : op.text) utf8::append(utf, c);
            w.string(utf);
        }
    }
    return out;
}

// SHA-256 of the encoded bytes names the change, so any byte difference gives a different hash.
ChangeHash hash_change(std::span<const std::uint8_t> bytes) {
    ChangeHash h{};
    init_crypto();
    crypto_hash_sha256(h.data(), bytes.data(), bytes.size());
    return h;
}

// Encodes once and hashes those same bytes, so the hash always matches the bytes stored with it.
EncodedChange seal_change(const Change& change) {
    EncodedChange e;
    e.bytes = encode_change(change);
    e.hash = hash_change(e.bytes);
    return e;
}

namespace {

// Reads a change's head: format, actors, start op and dependencies.
[[nodiscard]] std::expected<void, std::string> read_head(Reader& r, Change& c) {
    REMOTE_TRY_ASSIGN(const auto format, r.byte());
    if (format != kFormat) return std::unexpected(fmt::format("unknown change format {}", format));
    REMOTE_TRY_ASSIGN(const auto n_actors, r.varint());
    // At least one actor is required, the author being the first.
    if (n_actors == 0 || n_actors > kMaxChangeActors) return std::unexpected("actor count out of range");
    // Checks the bytes are there before resizing, so a huge count cannot force a large allocation.
    // This check also guarantees that every fixed(16) below succeeds, which is why its result is
    // dereferenced unchecked.
    if (n_actors * 16 > r.left()) return std::unexpected(kTruncated);
    c.actors.resize(n_actors);
    for (auto& a : c.actors) {
        auto b = r.fixed(16);
        std::memcpy(a.bytes.data(), b->data(), 16);
    }
    {
        // Sorts a copy so the table keeps its order, since op ids refer to actors by index.
        auto sorted = c.actors;
        std::sort(sorted.begin(), sorted.end());
        if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end())
            return std::unexpected("actor listed twice");
    }
    REMOTE_TRY_ASSIGN(const auto start, r.varint());
    // Zero is refused because counter 0 is reserved for the null id.
    if (start == 0 || start >= kMaxCounter) return std::unexpected("start op out of range");
    c.start_op = start;

    REMOTE_TRY_ASSIGN(const auto n_deps, r.varint());
    if (n_deps > kMaxChangeDeps) return std::unexpected("too many dependencies");
    // Checked the same way as the actors, so every 32-byte read below is known to succeed.
    if (n_deps * 32 > r.left()) return std::unexpected(kTruncated);
    c.deps.resize(n_deps);
    for (auto& d : c.deps) std::memcpy(d.data(), r.fixed(32)->data(), 32);
    return {};
}

}  // namespace

// Reads only the head; the ops are not checked, so success says nothing about whether the rest of
// the change is valid.
std::expected<std::vector<ChangeHash>, std::string> change_deps(std::span<const std::uint8_t> bytes) {
    if (bytes.size() > kMaxChangeBytes) return std::unexpected(kOverLimit);
    Reader r(bytes);
    Change c;
    REMOTE_TRY(read_head(r, c));
    return std::move(c.deps);
}

// The counter of the change's last op: start_op plus the summed widths minus one. For example,
// start 5 with widths 1 and 3 gives 8.
std::uint64_t last_op(const Change& change) {
    std::uint64_t width = 0;
    for (const Op& op : change.ops) width += op.width();
    return change.start_op + width - 1;
}

std::size_t keyed_hash(const void* data, std::size_t size) {
    // A per-process key: ids and hashes from other replicas cannot be chosen to collide.
    static const auto key = [] {
        std::array<unsigned char, crypto_shorthash_KEYBYTES> k{};
        init_crypto();
        randombytes_buf(k.data(), k.size());
        return k;
    }();
    unsigned char out[crypto_shorthash_BYTES];
    crypto_shorthash(out, static_cast<const unsigned char*>(data), size, key.data());
    // Takes the 8-byte keyed digest in the machine's byte order; only its spread matters, not its
    // exact value.
    std::uint64_t v;
    std::memcpy(&v, out, sizeof v);
    return static_cast<std::size_t>(v);
}

// Validates the head and op count, then keeps the span and the position of the first op; the ops
// are decoded by next. The reader refers to bytes without copying them, so the bytes must outlive
// it.
std::expected<ChangeReader, std::string> ChangeReader::open(std::span<const std::uint8_t> bytes) {
    if (bytes.size() > kMaxChangeBytes) return std::unexpected(kOverLimit);
    Reader r(bytes);
    ChangeReader cr;
    REMOTE_TRY(read_head(r, cr.head_));
    REMOTE_TRY_ASSIGN(const auto n_ops, r.varint());
    if (n_ops == 0 || n_ops > kMaxChangeOps) return std::unexpected("operation count out of range");
    // Every op takes at least two bytes, so a count the remaining bytes cannot hold is a lie.
    if (n_ops > r.left() / 2) return std::unexpected(kTruncated);
    cr.bytes_ = bytes;
    cr.pos_ = r.pos();
    cr.op_count_ = n_ops;
    // The counter starts at start_op and advances by each op's width as ops are read.
    cr.counter_ = cr.head_.start_op;
    return cr;
}

std::expected<bool, std::string> ChangeReader::next(Op& op) {
    // Works on a local reader and commits the position only after the op passes every check, so a
    // failed op leaves the reader where it was.
    Reader r(bytes_, pos_);
    // Once every counted op has been read, the next call checks that no bytes remain and returns
    // false.
    if (ops_read_ == op_count_) {
        if (!r.at_end()) return std::unexpected("bytes after the change");
        return false;
    }
    op = Op{};
    REMOTE_TRY_ASSIGN(const auto kind, r.byte());
    // Only kind bytes from Put through DeleteText are accepted.
    if (kind < static_cast<std::uint8_t>(OpKind::Put) || kind > static_cast<std::uint8_t>(OpKind::DeleteText))
        return std::unexpected(fmt::format("unknown operation {}", kind));
    op.kind = static_cast<OpKind>(kind);
    const std::size_t n_actors = head_.actors.size();
    REMOTE_TRY_ASSIGN(op.obj.op, r.op_id(n_actors));
    if (is_map_op(op.kind)) {
        REMOTE_TRY_ASSIGN(const auto key, r.string(kMaxKeyBytes, "key"));
        op.key = std::string(key);
    }
    if (op.kind == OpKind::Put) {
        REMOTE_TRY_ASSIGN(op.value, read_value(r));
    }
    if (op.kind == OpKind::Insert || op.kind == OpKind::DeleteText) {
        REMOTE_TRY_ASSIGN(op.ref, r.op_id(n_actors));
        // An insert may refer to the null id, meaning the start of the text; a delete must name an
        // element.
        if (op.kind == OpKind::DeleteText && op.ref.counter == 0)
            return std::unexpected("text delete without an element");
    }
    if (op.kind == OpKind::Insert) {
        REMOTE_TRY_ASSIGN(const auto s, r.string(kMaxStringBytes, "inserted text"));
        auto chars = utf8::decode(s);
        if (!chars) return std::unexpected(kInsertNotUtf8);
        if (chars->empty()) return std::unexpected("empty insert");
        op.text = std::move(*chars);
    }
    // The root is a map, so text operations must name a text object.
    if (!is_map_op(op.kind) && op.obj.is_root()) return std::unexpected("text operation on the root map");
    counter_ += op.width();
    // Checked after adding the width, so no op's counter reaches the bound.
    if (counter_ >= kMaxCounter) return std::unexpected(kCounterOutOfRange);
    pos_ = r.pos();
    ++ops_read_;
    return true;
}

// Reads the head, then every op in order, then calls next once more so that trailing bytes are
// rejected.
std::expected<Change, std::string> decode_change(std::span<const std::uint8_t> bytes) {
    REMOTE_TRY_ASSIGN(auto reader, ChangeReader::open(bytes));
    Change c = reader.head();
    // The count is already bounded by open, both by kMaxChangeOps and by half the remaining bytes.
    c.ops.resize(reader.op_count());
    for (Op& op : c.ops) REMOTE_TRY(reader.next(op));
    Op end;
    REMOTE_TRY(reader.next(end));  // the check for trailing bytes
    return c;
}

// Runs every check that decode_change runs but keeps only one op at a time.
std::expected<std::uint64_t, std::string> check_change(std::span<const std::uint8_t> bytes) {
    REMOTE_TRY_ASSIGN(auto reader, ChangeReader::open(bytes));
    Op op;
    for (;;) {
        REMOTE_TRY_ASSIGN(const bool more, reader.next(op));
        // next_counter is one past the last op, so this returns the last op's counter: start 5
        // with a total width of 4 gives 8.
        if (!more) return reader.next_counter() - 1;
    }
}

// Returns the first actor in the table after checking only the format byte and a nonzero count;
// the rest of the change is not validated.
std::optional<ActorId> change_author(std::span<const std::uint8_t> bytes) {
    Reader r(bytes);
    auto format = r.byte();
    auto n = r.varint();
    if (!format || *format != kFormat || !n || *n == 0) return std::nullopt;
    auto a = r.fixed(16);
    if (!a) return std::nullopt;
    ActorId id;
    std::memcpy(id.bytes.data(), a->data(), 16);
    return id;
}

std::expected<ReceivedChange, std::string> receive_change(std::span<const std::uint8_t> bytes, const ChangeHash& hash) {
    // The hash is checked before decoding, so bytes that do not match their hash are never parsed.
    if (hash_change(bytes) != hash) return std::unexpected("change does not match its hash");
    ReceivedChange rc;
    REMOTE_TRY_ASSIGN(rc.change, decode_change(bytes));
    rc.encoded.hash = hash;
    // Keeps a copy of the received bytes together with the given hash, so the stored change
    // matches its hash without encoding it again.
    rc.encoded.bytes.assign(bytes.begin(), bytes.end());
    return rc;
}

}  // namespace remote::platform
