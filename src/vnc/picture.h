#pragma once
// Where the remote picture goes in the session view.
#include "platform/geometry.h"

namespace remote::vnc {

// The rectangle a picture of `width` × `height` (each taken as at least 1) is drawn into,
// centred in `surface`. Fit scales it uniformly to the largest size that fits. 1:1 draws
// it pixel for pixel where it fits, and compresses an axis on which it does not fit to the
// surface's extent on that axis alone. The rest of the surface stays black.
platform::Rect picture_rect(platform::Rect surface, int width, int height, bool scale_fit);

}  // namespace remote::vnc
