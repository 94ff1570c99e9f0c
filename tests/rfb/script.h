#pragma once
// Builds the byte scripts an in-memory server plays to the client.
#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <vector>

namespace remote::rfb::test {

struct Script {
    std::vector<std::uint8_t> bytes;

    Script& u8(std::uint8_t v) {
        bytes.push_back(v);
        return *this;
    }
    Script& u16(std::uint16_t v) { return u8(static_cast<std::uint8_t>(v >> 8)).u8(static_cast<std::uint8_t>(v)); }
    Script& u32(std::uint32_t v) { return u16(static_cast<std::uint16_t>(v >> 16)).u16(static_cast<std::uint16_t>(v)); }
    Script& s32(std::int32_t v) { return u32(static_cast<std::uint32_t>(v)); }
    Script& text(std::string_view s) {
        bytes.insert(bytes.end(), s.begin(), s.end());
        return *this;
    }
    Script& raw(std::initializer_list<std::uint8_t> v) {
        bytes.insert(bytes.end(), v.begin(), v.end());
        return *this;
    }
    Script& fill(std::size_t count, std::uint8_t v) {
        bytes.insert(bytes.end(), count, v);
        return *this;
    }
    // A pixel in the client's own format: B, G, R, X.
    Script& client_pixel(std::uint8_t r, std::uint8_t g, std::uint8_t b) { return raw({b, g, r, 0}); }
    // A rectangle header.
    Script& rect(std::uint16_t x, std::uint16_t y, std::uint16_t w, std::uint16_t h, std::int32_t encoding) {
        return u16(x).u16(y).u16(w).u16(h).s32(encoding);
    }
    // FramebufferUpdate body after its type byte: padding and rectangle count.
    Script& update(std::uint16_t rectangles) { return u8(0).u16(rectangles); }
};

}  // namespace remote::rfb::test
