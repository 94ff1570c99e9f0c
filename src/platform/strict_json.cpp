#include "platform/strict_json.h"

#include <fmt/format.h>

#include <exception>
#include <utility>
#include <vector>

namespace remote::platform {

namespace {

using json = nlohmann::json;

// How much of the offending input an error quotes.
constexpr std::size_t kQuoteBytes = 32;

// At most kQuoteBytes of `text`, cut at a character boundary, with "..." when cut.
std::string quote_prefix(std::string_view text) {
    if (text.size() <= kQuoteBytes) return std::string(text);
    std::size_t n = kQuoteBytes;
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    return std::string(text.substr(0, n)) + "...";
}

// The parser's message, with the input it quotes ("last read: '...'") cut short.
std::string shorten_error(std::string_view message) {
    constexpr std::string_view kLastRead = "last read: '";
    const auto at = message.find(kLastRead);
    if (at == std::string_view::npos) return std::string(message);
    const std::size_t from = at + kLastRead.size();
    std::string_view quoted = message.substr(from);
    if (!quoted.empty() && quoted.back() == '\'') quoted.remove_suffix(1);
    return std::string(message.substr(0, from)) + quote_prefix(quoted) + "'";
}

// Builds the value as the parser reports it, refusing a member name an object already has
// (nlohmann's own DOM builder would silently keep the last one).
class StrictBuilder {
public:
    explicit StrictBuilder(DuplicateMemberMessage duplicate) : duplicate_(duplicate) {}

    using number_integer_t = json::number_integer_t;
    using number_unsigned_t = json::number_unsigned_t;
    using number_float_t = json::number_float_t;
    using string_t = json::string_t;
    using binary_t = json::binary_t;

    bool null() { return add(json(nullptr)); }
    bool boolean(bool v) { return add(json(v)); }
    bool number_integer(number_integer_t v) { return add(json(v)); }
    bool number_unsigned(number_unsigned_t v) { return add(json(v)); }
    bool number_float(number_float_t v, const string_t&) { return add(json(v)); }
    bool string(string_t& v) { return add(json(std::move(v))); }
    bool binary(binary_t& v) { return add(json::binary(std::move(v))); }

    bool start_object(std::size_t) { return open(json::object()); }
    bool start_array(std::size_t) { return open(json::array()); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool key(string_t& name) {
        json& object = *stack_.back();
        if (object.contains(name)) {
            const std::string shown = quote_prefix(name);
            error_ = duplicate_ != nullptr ? duplicate_(shown) : fmt::format("duplicate member `{}`", shown);
            return false;
        }
        key_ = std::move(name);
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
        error_ = shorten_error(ex.what());
        return false;
    }

    json take() { return std::move(root_); }
    const std::string& error() const { return error_; }

private:
    // Places a value where the parser is; returns the placed value.
    json* place(json value) {
        if (stack_.empty()) {
            root_ = std::move(value);
            return &root_;
        }
        json& parent = *stack_.back();
        if (parent.is_array()) {
            parent.push_back(std::move(value));
            return &parent.back();
        }
        json& slot = parent[key_];
        slot = std::move(value);
        return &slot;
    }
    bool add(json value) {
        place(std::move(value));
        return true;
    }
    bool open(json container) {
        if (stack_.size() >= kMaxJsonDepth) {
            error_ = fmt::format("nested deeper than {} levels", kMaxJsonDepth);
            return false;
        }
        stack_.push_back(place(std::move(container)));
        return true;
    }
    bool close() {
        stack_.pop_back();
        return true;
    }

    json root_;
    // The containers being filled, innermost last. A parent is never changed while one of its
    // children is open, so these pointers stay valid.
    std::vector<json*> stack_;
    std::string key_;
    std::string error_;
    DuplicateMemberMessage duplicate_;
};

}  // namespace

std::expected<json, std::string> parse_strict_json(std::string_view text, DuplicateMemberMessage duplicate) {
    // The parser takes a NUL byte for the end of the input; anything after it would go unseen.
    if (const auto nul = text.find('\0'); nul != std::string_view::npos)
        return std::unexpected(fmt::format("NUL byte at offset {}", nul));
    StrictBuilder builder(duplicate);
    try {
        if (!json::sax_parse(text.begin(), text.end(), &builder, json::input_format_t::json, true, false))
            return std::unexpected(builder.error().empty() ? std::string("malformed JSON") : builder.error());
    } catch (const std::exception& ex) {
        return std::unexpected(shorten_error(ex.what()));
    }
    return builder.take();
}

std::string_view json_type_name(const json& value) {
    switch (value.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return "boolean";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return "integer";
    case json::value_t::number_float: return "float";
    case json::value_t::string: return "string";
    case json::value_t::array: return "array";
    case json::value_t::object: return "object";
    case json::value_t::binary: return "binary";
    case json::value_t::discarded: return "discarded";
    }
    return "value";
}

}  // namespace remote::platform
