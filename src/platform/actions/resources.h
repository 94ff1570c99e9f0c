#pragma once
// What an application offers to other software: resources, each with the specifications of
// the commands it accepts. Invoking a specification builds an encoded action or operation
// from its named text arguments.
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/actions/action.h"

namespace remote::platform {

// A named text argument an action reads, with the texts a caller is shown.
struct InputDescription {
    std::string name;
    std::string title;
    std::string placeholder;
    friend bool operator==(const InputDescription&, const InputDescription&) = default;
};

struct UnavailableReason {
    std::string id;
    std::string message;
    friend bool operator==(const UnavailableReason&, const UnavailableReason&) = default;
};

using InvocationArguments = std::map<std::string, std::string, std::less<>>;

struct ActionSpecification {
    std::string id;
    std::string label;
    std::optional<std::string> description;
    EncodedAction payload;             // the example value
    std::uint8_t operation_class = 0;  // 1 effect, 2 view; 0 for an action
    std::optional<InputDescription> input;
    std::vector<std::string> contract;
    bool destructive = false;
    std::optional<UnavailableReason> unavailable;
    // Builds the value to hand over, from the caller's arguments.
    std::function<std::expected<EncodedAction, std::string>(const InvocationArguments&)> build;
};

struct ResourceDescription {
    std::string id;
    std::string kind;
    std::string label;
    std::vector<ActionSpecification> actions;
    std::vector<ResourceDescription> children;
};

// The input a payload asks for: the named text argument when the action reads one.
[[nodiscard]] std::optional<InputDescription> derive_input(const EncodedAction& payload,
                                                           std::optional<InputDescription> named);

// Accepts an encoded value only when it is of the operation type `type_id`.
[[nodiscard]] std::expected<EncodedAction, std::string> enforce_operation_type(EncodedAction value,
                                                                               std::string_view type_id);

// The named text argument, or empty when absent.
std::string read_text_argument(const InvocationArguments& arguments, std::string_view name);

}  // namespace remote::platform
