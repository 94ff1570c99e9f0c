/*
 * Hands the captured heads over once, so the next action captures afresh.
 */
#include "platform/actions/action_host.h"

#include <utility>

namespace remote::platform {

std::optional<std::vector<ChangeHash>> ActionHost::take_action_heads() {
    return std::exchange(captured_heads, std::nullopt);
}

}  // namespace remote::platform
