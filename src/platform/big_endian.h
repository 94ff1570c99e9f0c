#pragma once
#include <concepts>
#include <cstddef>
#include <cstdint>

namespace remote::platform {

// Every multi-byte number our protocols put on the wire is big-endian; these two are the
// only places that know it.
template <std::unsigned_integral T>
constexpr T load_be(const std::uint8_t* bytes) {
    T value = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) value = static_cast<T>(value << 8 | bytes[i]);
    return value;
}

template <std::unsigned_integral T>
constexpr void store_be(std::uint8_t* bytes, T value) {
    for (std::size_t i = 0; i < sizeof(T); ++i)
        bytes[i] = static_cast<std::uint8_t>(value >> (8 * (sizeof(T) - 1 - i)));
}

}  // namespace remote::platform
