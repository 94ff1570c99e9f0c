#pragma once
// Strict JSON reading for what outside programs and files hand us: exactly one value with
// nothing but white space after it, valid UTF-8, no NUL byte anywhere, no object that names a
// member twice, and at most kMaxJsonDepth nested arrays and objects. Errors quote at most a
// short prefix of the offending input.
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace remote::platform {

inline constexpr std::size_t kMaxJsonDepth = 64;

// Formats the error for a member an object names twice; the default reads
// "duplicate member `name`".
using DuplicateMemberMessage = std::string (*)(const std::string& name);

[[nodiscard]] std::expected<nlohmann::json, std::string> parse_strict_json(std::string_view text,
                                                                           DuplicateMemberMessage duplicate = nullptr);

// "null", "boolean", "integer", "float", "string", "array", "object".
std::string_view json_type_name(const nlohmann::json& value);

}  // namespace remote::platform
