#pragma once
// State of the sliding navigation panel. The application moves `position` towards the
// target; the panel reads the eased fractions.
#include <optional>

namespace remote::platform {

struct FlapState {
    double position = 1.0;            // 0 hidden .. 1 shown
    std::optional<bool> revealed;     // unset: automatic
    std::optional<bool> last_narrow;  // the narrow flag at the previous layout change
    bool revealed_by_default = true;

    // How far the panel's content is revealed (0..1), eased.
    double reveal() const;
    // How far the panel has slid in from its edge (0..1), eased.
    double slide() const;
};

}  // namespace remote::platform
