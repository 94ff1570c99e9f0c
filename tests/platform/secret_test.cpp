/*
 * These tests check that a Secret can be moved but never copied, streamed to an ostream or
 * formatted with fmt; the static_asserts turn any such use into a compile failure. Moving empties
 * the source. zeroed(n) gives n zero bytes to fill through data(). wipe() zeroes a caller's buffer
 * in place.
 */
#include "platform/secret.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <array>
#include <concepts>
#include <cstring>
#include <ostream>
#include <type_traits>

namespace remote::platform {
namespace {

template <typename T>
concept Streamable = requires(std::ostream& out, const T& value) {
    out << value;
};

TEST(Secret, MovesButNeverCopiesOrPrints) {
    static_assert(!std::is_copy_constructible_v<Secret> && !std::is_copy_assignable_v<Secret>);
    static_assert(!Streamable<Secret>);
    static_assert(!fmt::is_formattable<Secret>::value);

    Secret first("hunter2");
    EXPECT_EQ(first.reveal(), "hunter2");
    EXPECT_STREQ(first.c_str(), "hunter2");
    Secret second(std::move(first));
    EXPECT_EQ(second.reveal(), "hunter2");
    EXPECT_TRUE(first.empty());  // NOLINT(bugprone-use-after-move): moving leaves nothing behind
    EXPECT_STREQ(first.c_str(), "");
    // Assigning a moved-in empty Secret replaces the old value, so c_str() becomes an empty
    // string.
    second = Secret("");
    EXPECT_TRUE(second.empty());
    EXPECT_STREQ(second.c_str(), "");
}

TEST(Secret, FilledInPlaceAndWiped) {
    Secret filled = Secret::zeroed(5);
    EXPECT_EQ(filled.reveal(), std::string_view("\0\0\0\0\0", 5));
    std::memcpy(filled.data(), "abcde", 5);
    EXPECT_STREQ(filled.c_str(), "abcde");

    std::array<char, 4> key{'k', 'e', 'y', '!'};
    // wipe takes a raw pointer and length, so it can clear key material that was never held in a
    // Secret.
    wipe(key.data(), key.size());
    EXPECT_EQ(key, (std::array<char, 4>{}));
}

}  // namespace
}  // namespace remote::platform
