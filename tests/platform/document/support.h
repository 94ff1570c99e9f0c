#pragma once
// Helpers shared by the document store tests and their helper process.
#include <fmt/format.h>

#include <string>
#include <vector>

#include "platform/document/document.h"

namespace remote::platform::testing {

// A replica identity made of one repeated byte, so tests can order actors at will.
inline ActorId fixed_actor(std::uint8_t n) {
    ActorId a;
    a.bytes.fill(n);
    return a;
}

// A canonical rendering of everything reachable from the root, for comparing replicas.
inline void dump_map(const Document& doc, ObjId map, std::string& out) {
    out += '{';
    doc.for_each(map, [&](std::string_view key, const Value& v) {
        out += fmt::format("{:?}:", std::string(key));
        std::visit(
            [&](const auto& x) {
                using T = std::decay_t<decltype(x)>;
                if constexpr (std::is_same_v<T, Null>)
                    out += "null";
                else if constexpr (std::is_same_v<T, std::string>)
                    out += fmt::format("{:?}", x);
                else if constexpr (std::is_same_v<T, std::int64_t>)
                    out += fmt::format("i{}", x);
                else if constexpr (std::is_same_v<T, std::uint64_t>)
                    out += fmt::format("u{}", x);
                else if constexpr (std::is_same_v<T, double>)
                    out += fmt::format("f{}", x);
                else if constexpr (std::is_same_v<T, bool>)
                    out += x ? "true" : "false";
                else if constexpr (std::is_same_v<T, Timestamp>)
                    out += fmt::format("t{}", x.millis);
                else if constexpr (std::is_same_v<T, Counter>)
                    out += fmt::format("c{}", x.value);
                else if constexpr (std::is_same_v<T, MapRef>)
                    dump_map(doc, x.id, out);
                else if constexpr (std::is_same_v<T, TextRef>)
                    out += fmt::format("text{:?}", *doc.text(x.id));
            },
            v);
        out += ',';
    });
    out += '}';
}

inline std::string dump(const Document& doc) {
    std::string out;
    dump_map(doc, Document::root(), out);
    return out;
}

}  // namespace remote::platform::testing
