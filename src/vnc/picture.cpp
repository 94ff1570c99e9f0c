/*
 * Computes the centred rectangle for the remote picture, either scaled uniformly to fit or shown
 * 1:1 with each axis clipped to the surface.
 */
#include "vnc/picture.h"

#include <algorithm>

namespace remote::vnc {

platform::Rect picture_rect(platform::Rect surface, int width, int height, bool scale_fit) {
    // Clamping to 1 keeps the fit ratios finite for a zero-sized picture.
    const double w = std::max(width, 1), h = std::max(height, 1);
    const double available_w = surface.width(), available_h = surface.height();
    double drawn_w, drawn_h;
    if (scale_fit) {
        // The smaller ratio wins: an 800×600 picture in a 400×400 surface gives 0.5 and is drawn
        // at 400×300.
        const double s = std::min(available_w / w, available_h / h);
        drawn_w = s * w;
        drawn_h = s * h;
    } else {
        drawn_w = std::min(w, available_w);
        drawn_h = std::min(h, available_h);
    }
    const platform::Point centre = surface.center();
    const double left = centre.x - drawn_w / 2, top = centre.y - drawn_h / 2;
    return {left, top, left + drawn_w, top + drawn_h};
}

}  // namespace remote::vnc
