#pragma once
// Strict JSON reading for action and operation payloads: exactly one value with nothing but
// white space after it, valid UTF-8, and no object that names a member twice.
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace remote::actions {

std::expected<nlohmann::json, std::string> parse_strict_json(std::string_view text);

// "null", "boolean", "integer", "float", "string", "array", "object".
std::string_view json_type_name(const nlohmann::json& value);

}  // namespace remote::actions
