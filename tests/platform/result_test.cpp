/*
 * Tests the early-return macros of result.h over std::expected. REMOTE_TRY returns a failure from
 * the calling function, and REMOTE_TRY_ASSIGN also binds the success value to a new or existing
 * variable. The MAP forms build an error transformation only on failure, either adding context or
 * converting the error to the caller's error type.
 */
#include <gtest/gtest.h>

#include <expected>
#include <string>
#include <vector>

#include "platform/result.h"

namespace remote::platform {
namespace {

using Result = std::expected<int, std::string>;

Result number(bool ok, int value) {
    if (!ok) return std::unexpected("no number " + std::to_string(value));
    return value;
}

std::expected<void, std::string> check(bool ok) {
    if (!ok) return std::unexpected(std::string("check failed"));
    return {};
}

// Runs the steps in order, records which ran, and sums what they gave.
Result sum(bool first, bool checked, bool second, std::vector<std::string>& ran) {
    ran.push_back("first");
    REMOTE_TRY_ASSIGN(const int a, number(first, 1));
    ran.push_back("check");
    REMOTE_TRY(check(checked));
    ran.push_back("second");
    REMOTE_TRY_ASSIGN(const int b, number(second, 2));
    return a + b;
}

// Each failing row stops at its step. For example, the second row fails in `first`, so only
// "first" is recorded and "no number 1" is returned.
TEST(Result, TheFirstFailureIsReturnedAndNothingAfterItRuns) {
    const struct {
        bool first, checked, second;
        Result expected;
        std::vector<std::string> ran;
    } rows[] = {
        {true, true, true, 3, {"first", "check", "second"}},
        {false, true, true, std::unexpected("no number 1"), {"first"}},
        {true, false, true, std::unexpected("check failed"), {"first", "check"}},
        {true, true, false, std::unexpected("no number 2"), {"first", "check", "second"}},
    };
    for (const auto& row : rows) {
        std::vector<std::string> ran;
        EXPECT_EQ(sum(row.first, row.checked, row.second, ran), row.expected);
        EXPECT_EQ(ran, row.ran);
    }
}

// The error converts to the caller's error type, and an assignment may target an existing
// variable.
struct Problem {
    std::string text;
    // This constructor is not explicit, so a std::string error converts to Problem when returned
    // from label.
    Problem(std::string t) : text(std::move(t)) {}
};

std::expected<std::string, Problem> label(bool ok) {
    std::string out = "unset";
    REMOTE_TRY(check(ok));
    // The macro assigns to the existing `out`, which label returns only when both steps succeed.
    REMOTE_TRY_ASSIGN(out, std::expected<std::string, std::string>("set"));
    return out;
}

TEST(Result, ErrorsConvertToTheCallersErrorType) {
    EXPECT_EQ(label(true).value(), "set");
    ASSERT_FALSE(label(false));
    EXPECT_EQ(label(false).error().text, "check failed");
}

// A mapped error gains its context, or becomes the caller's error type, only on failure; on
// success the mapping is never built.
std::expected<int, std::string> stored(bool ok, int& mappings) {
    // Counts how often a mapping is built, then returns error_context for that context.
    const auto counted = [&](std::string context) {
        ++mappings;
        return error_context(std::move(context));
    };
    REMOTE_TRY_MAP(counted("document store /tmp/a"), check(ok));
    REMOTE_TRY_ASSIGN_MAP(const int n, counted("reading"), number(true, 4));
    return n;
}

std::expected<int, Problem> converted(bool ok) {
    // On failure, the std::string error from `number` is turned into a Problem with a "converted:
    // " prefix.
    REMOTE_TRY_ASSIGN_MAP(const int n, ([](std::string e) { return Problem("converted: " + e); }), number(ok, 5));
    return n;
}

TEST(Result, MappedErrorsGainContextOnlyOnFailure) {
    int mappings = 0;
    EXPECT_EQ(stored(true, mappings), 4);
    EXPECT_EQ(mappings, 0);
    // The failed check gets the context and ": " in front of its message, and the mapping was
    // built once; the success call above built none.
    EXPECT_EQ(stored(false, mappings), std::unexpected(std::string("document store /tmp/a: check failed")));
    EXPECT_EQ(mappings, 1);
    EXPECT_EQ(converted(true).value(), 5);
    EXPECT_EQ(converted(false).error().text, "converted: no number 5");
}

}  // namespace
}  // namespace remote::platform
