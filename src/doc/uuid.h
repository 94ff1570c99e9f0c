#pragma once
// Profile identities: 16-byte UUIDs written as canonical hyphenated lower-case text.
#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace remote::doc {

struct Uuid {
    std::array<std::uint8_t, 16> bytes{};

    // A fresh random (version 4) UUID.
    static Uuid new_v4();
    // Accepts the hyphenated 8-4-4-4-12 form with hex digits of either case; nothing else.
    [[nodiscard]] static std::optional<Uuid> parse(std::string_view text);
    // Hyphenated lower-case text.
    std::string to_string() const;

    friend auto operator<=>(const Uuid&, const Uuid&) = default;
};

}  // namespace remote::doc
