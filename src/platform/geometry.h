#pragma once
// Points and rectangles in logical units; y grows downward.

namespace remote::platform {

struct Point {
    double x = 0.0;
    double y = 0.0;
    friend bool operator==(const Point&, const Point&) = default;
};

// (x0, y0) is the top-left corner, (x1, y1) the bottom-right one.
struct Rect {
    double x0 = 0.0;
    double y0 = 0.0;
    double x1 = 0.0;
    double y1 = 0.0;

    static Rect from_xywh(double x, double y, double w, double h) { return {x, y, x + w, y + h}; }
    double width() const { return x1 - x0; }
    double height() const { return y1 - y0; }
    Point center() const { return {(x0 + x1) / 2.0, (y0 + y1) / 2.0}; }
    // Half-open: the left and top edges belong to the rectangle, the right and bottom do not.
    bool contains(Point p) const { return x0 <= p.x && p.x < x1 && y0 <= p.y && p.y < y1; }
    friend bool operator==(const Rect&, const Rect&) = default;
};

}  // namespace remote::platform
