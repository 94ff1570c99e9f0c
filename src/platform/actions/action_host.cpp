#include "platform/actions/action_host.h"

#include <utility>

namespace remote::platform {

std::optional<std::vector<ChangeHash>> take_action_heads(ActionHost& host) {
    return std::exchange(host.captured_heads, std::nullopt);
}

}  // namespace remote::platform
