// The strict JSON reader: what it accepts, what it refuses, and how its errors read.
#include <gtest/gtest.h>

#include <string>

#include "platform/strict_json.h"

namespace remote::platform {
namespace {

using namespace std::string_literals;

TEST(StrictJson, AcceptsOneValueWithWhiteSpaceAround) {
    // White space before and after the single top-level value is accepted, including a trailing
    // newline.
    auto v = parse_strict_json(" {\"a\": [1, 2.5, \"x\", null, true]}\n");
    ASSERT_TRUE(v.has_value()) << v.error();
    EXPECT_EQ((*v)["a"][2], "x");
}

TEST(StrictJson, RefusesWhatALenientReaderLetsThrough) {
    struct Row {
        std::string text;
        const char* error;
    };
    // The s suffix keeps embedded NUL bytes; a plain literal would end the std::string at the
    // first NUL. In {"a":"x\0y"} the NUL follows { " a " : " x, so its offset is 7. The last row
    // is a string holding invalid UTF-8.
    const std::vector<Row> rows = {
        {"{\"a\":1}\0junk"s, "NUL byte at offset 7"},  {"{\"a\":1}\0"s, "NUL byte at offset 7"},
        {"\0{\"a\":1}"s, "NUL byte at offset 0"},      {"{\"a\":\"x\0y\"}"s, "NUL byte at offset 7"},
        {"{\"a\":1,\"a\":2}", "duplicate member `a`"}, {"{\"a\":1} {}", "parse error"},
        {"{\"a\":\"\xC3\"}", "parse error"},
    };
    for (const auto& row : rows) {
        auto v = parse_strict_json(row.text);
        ASSERT_FALSE(v.has_value()) << row.text;
        EXPECT_NE(v.error().find(row.error), std::string::npos) << v.error();
    }
}

TEST(StrictJson, NestingHasALimit) {
    // nested(d) gives d opening and d closing brackets; for example, nested(2) is "[[]]". Exactly
    // kMaxJsonDepth levels parse, and one more is refused.
    const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    EXPECT_TRUE(parse_strict_json(nested(kMaxJsonDepth)).has_value());
    auto deep = parse_strict_json(nested(kMaxJsonDepth + 1));
    ASSERT_FALSE(deep.has_value());
    EXPECT_NE(deep.error().find("nested deeper than"), std::string::npos) << deep.error();
    // A million levels is refused at once, without a deep stack or a large allocation.
    EXPECT_FALSE(parse_strict_json(std::string(1'000'000, '[')).has_value());
    EXPECT_FALSE(parse_strict_json(std::string(500'000, '{')).has_value());
}

TEST(StrictJson, ErrorsQuoteAShortPrefixOnly) {
    const std::string long_text(100'000, 'x');
    const std::vector<std::string> inputs = {
        "\"" + long_text,                                     // unterminated string
        "{\"" + long_text + "\":1,\"" + long_text + "\":2}",  // duplicate member
        "[tru" + long_text + "]",                             // bad literal
        "\"" + long_text + "\x01\"",                          // control character
    };
    for (const auto& text : inputs) {
        auto v = parse_strict_json(text);
        ASSERT_FALSE(v.has_value());
        // Each input carries 100000 characters at the point of failure, so an error under 300
        // characters means only a short prefix of the bad text is quoted.
        EXPECT_LT(v.error().size(), 300u) << v.error().substr(0, 300);
    }
    auto custom = parse_strict_json("{\"" + long_text + "\":1,\"" + long_text + "\":2}",
                                    [](const std::string& name) { return "twice: " + name; });
    ASSERT_FALSE(custom.has_value());
    // "twice: " plus the name stays under 100 characters, so the duplicate name handed to the
    // callback has already been cut short.
    EXPECT_LT(custom.error().size(), 100u);
}

}  // namespace
}  // namespace remote::platform
