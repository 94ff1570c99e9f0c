#pragma once
// Text helpers shared by everything that handles what users type: trimming of Unicode white
// space and full lower-casing for search.
#include <string>
#include <string_view>

namespace remote::doc {

// Removes leading and trailing characters with the Unicode White_Space property.
std::string_view trim(std::string_view text);
std::string trimmed(std::string_view text);

// Unicode lower-casing of UTF-8 text (invalid bytes are kept as they are).
std::string to_lower(std::string_view text);

}  // namespace remote::doc
