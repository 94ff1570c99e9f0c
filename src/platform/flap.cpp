#include "platform/flap.h"

#include <algorithm>

namespace remote::platform {

namespace {

double ease_out_cubic(double t) {
    t = std::clamp(t, 0.0, 1.0);
    const double u = 1.0 - t;
    return 1.0 - u * u * u;
}

}  // namespace

double FlapState::reveal() const {
    return ease_out_cubic(position);
}

// Sliding follows the position directly, so the panel's edge tracks the animation exactly;
// only the dimming and the content edge ease.
double FlapState::slide() const {
    return std::clamp(position, 0.0, 1.0);
}

}  // namespace remote::platform
