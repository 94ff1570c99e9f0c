/*
 * Helpers that resource specifications use. They decide whether a payload takes a named input,
 * check that an encoded value has the expected operation type, and read text arguments.
 */
#include "platform/actions/resources.h"

namespace remote::platform {

std::optional<InputDescription> derive_input(const EncodedAction& payload, std::optional<InputDescription> named) {
    // A payload without a text member to fill takes no input.
    if (!named || payload.payload.find('"') == std::string::npos) return std::nullopt;
    return named;
}

std::expected<EncodedAction, std::string> enforce_operation_type(EncodedAction value, std::string_view type_id) {
    if (value.type_id != type_id) {
        // For example, type_id "a.op" with a value of type "b.op" yields "expected an operation of
        // type a.op, got b.op".
        return std::unexpected("expected an operation of type " + std::string(type_id) + ", got " + value.type_id);
    }
    return value;
}

std::string read_text_argument(const InvocationArguments& arguments, std::string_view name) {
    const auto it = arguments.find(name);
    // A missing name reads as an empty string, the same as an argument given empty.
    return it == arguments.end() ? std::string() : it->second;
}

}  // namespace remote::platform
