#pragma once
// Identifiers and values of the replicated document.
#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>

namespace remote::platform {

// A replica's random identity: 16 bytes, kept with its store.
struct ActorId {
    std::array<std::uint8_t, 16> bytes{};
    // 32 lower-case hex digits.
    std::string hex() const;
    friend auto operator<=>(const ActorId&, const ActorId&) = default;
};

// SHA-256 of an encoded change.
using ChangeHash = std::array<std::uint8_t, 32>;

// 64 lower-case hex digits.
std::string to_hex(const ChangeHash& hash);

// A Lamport operation id. `actor` indexes an actor table: the document's own table for ids
// handed out by Document, the change's table inside an encoded Change. Ids are ordered by
// counter and then by the actor's bytes (Document::compare does the latter).
struct OpId {
    std::uint64_t counter = 0;
    std::uint32_t actor = 0;
    friend bool operator==(const OpId&, const OpId&) = default;
};

// An object (map or text) is named by the id of the operation that created it. The root map
// has counter 0, which no operation ever has. `slot` is where the document keeps the object, a
// shortcut for ids the document handed out; ids compare by `op` alone.
struct ObjId {
    OpId op;
    std::uint32_t slot = 0;
    bool is_root() const { return op.counter == 0; }
    friend bool operator==(const ObjId& a, const ObjId& b) { return a.op == b.op; }
};

struct Null {
    friend bool operator==(const Null&, const Null&) = default;
};
// Milliseconds since the Unix epoch.
struct Timestamp {
    std::int64_t millis = 0;
    friend bool operator==(const Timestamp&, const Timestamp&) = default;
};
struct Counter {
    std::int64_t value = 0;
    friend bool operator==(const Counter&, const Counter&) = default;
};
// A nested map or text object held at a map key.
struct MapRef {
    ObjId id;
    friend bool operator==(const MapRef&, const MapRef&) = default;
};
struct TextRef {
    ObjId id;
    friend bool operator==(const TextRef&, const TextRef&) = default;
};

// What a map key holds. The alternatives are in ValueKind order.
using Value =
    std::variant<Null, std::string, std::int64_t, std::uint64_t, double, bool, Timestamp, Counter, MapRef, TextRef>;

enum class ValueKind : std::uint8_t { Null, String, Int, Uint, Float, Boolean, Timestamp, Counter, Map, Text };

inline ValueKind kind_of(const Value& v) {
    return static_cast<ValueKind>(v.index());
}
// "null", "string", "int", "uint", "float", "boolean", "timestamp", "counter", "map", "text".
const char* kind_name(ValueKind kind);

enum class ObjType : std::uint8_t { Map, Text };

// A hash with a random per-process key (SipHash), for tables whose keys other replicas choose.
std::size_t keyed_hash(const void* data, std::size_t size);

struct ChangeHashHash {
    std::size_t operator()(const ChangeHash& h) const noexcept { return keyed_hash(h.data(), h.size()); }
};
struct ActorIdHash {
    std::size_t operator()(const ActorId& a) const noexcept { return keyed_hash(a.bytes.data(), a.bytes.size()); }
};

}  // namespace remote::platform
