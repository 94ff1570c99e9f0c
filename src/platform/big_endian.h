#pragma once
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace remote::platform {

// Every multi-byte number our protocols put on the wire is big-endian; this file is the only
// place that knows it.
template <std::unsigned_integral T>
constexpr T load_be(const std::uint8_t* bytes) {
    T value = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) value = static_cast<T>(value << 8 | bytes[i]);
    return value;
}

// Byte `i` of `value` in the wire's order, the most significant first.
template <std::unsigned_integral T>
constexpr std::uint8_t be_byte(T value, std::size_t i) {
    return static_cast<std::uint8_t>(value >> (8 * (sizeof(T) - 1 - i)));
}

template <std::unsigned_integral T>
constexpr void store_be(std::uint8_t* bytes, T value) {
    for (std::size_t i = 0; i < sizeof(T); ++i) bytes[i] = be_byte(value, i);
}

// Appends `value` to `out` in the wire's byte order.
template <std::unsigned_integral T>
void append_be(std::vector<std::uint8_t>& out, T value) {
    for (std::size_t i = 0; i < sizeof(T); ++i) out.push_back(be_byte(value, i));
}

}  // namespace remote::platform
