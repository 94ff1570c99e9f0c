/*
 * Captures the X root window into RGBA frames and injects pointer, button and key input through
 * XTest. open checks that the display is 24/32-bit true colour and has the XTest and shared-memory
 * extensions. It then builds a shared-memory XImage at the screen size rounded down to even sides
 * and attaches it. After that, capture copies the image out and apply sends fake events. Both use
 * one Display connection held in State, so they serialise on its mutex.
 */
#include "device/share/x_display.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/XTest.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <variant>

#include <fmt/format.h>

namespace remote::device {
namespace {

// Counts the zero bits below a channel mask's lowest set bit; e.g. 0x00ff0000 gives 16, and a zero
// mask gives 0.
int shift_of(unsigned long mask) {
    int shift = 0;
    while (mask != 0 && (mask & 1) == 0) {
        mask >>= 1;
        ++shift;
    }
    return shift;
}

// Xlib's default handler ends the process on any protocol error; a failed request is
// reported through the call's own result instead.
std::atomic<int> x_errors{0};
// Only the count is kept; open compares it across an XSync to detect a refused attach.
int ignore_x_error(Display*, XErrorEvent*) {
    x_errors.fetch_add(1);
    return 0;
}

}  // namespace

struct XDisplaySource::State {
    std::mutex mutex;
    Display* display = nullptr;
    Window root = 0;
    XImage* image = nullptr;
    XShmSegmentInfo shm{};
    bool attached = false;
    int red_shift = 16, green_shift = 8, blue_shift = 0;

    // Releases in reverse order of setup, skipping what never happened; -1 is shmat's failure
    // value, so only a real mapping is detached.
    ~State() {
        if (display == nullptr) return;
        if (attached) XShmDetach(display, &shm);
        if (image != nullptr) XDestroyImage(image);
        if (shm.shmaddr != nullptr && shm.shmaddr != reinterpret_cast<char*>(-1)) shmdt(shm.shmaddr);
        XCloseDisplay(display);
    }
};

XDisplaySource::XDisplaySource(std::unique_ptr<State> state) : state_(std::move(state)) {}
XDisplaySource::~XDisplaySource() = default;

std::expected<std::unique_ptr<XDisplaySource>, std::string> XDisplaySource::open() {
    // Installed before any request so errors during open are counted too; it applies to the whole
    // process.
    XSetErrorHandler(ignore_x_error);
    auto state = std::make_unique<State>();
    state->display = XOpenDisplay(nullptr);
    if (state->display == nullptr) return std::unexpected("cannot open the X display named by DISPLAY");
    Display* d = state->display;
    const int screen = DefaultScreen(d);
    state->root = RootWindow(d, screen);
    Visual* visual = DefaultVisual(d, screen);
    const int depth = DefaultDepth(d, screen);
    if (visual->c_class != TrueColor || (depth != 24 && depth != 32))
        return std::unexpected("the X display must use 24-bit true colour");
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(d, &event_base, &error_base, &major, &minor))
        return std::unexpected("the X display has no XTest extension for input");
    if (!XShmQueryExtension(d)) return std::unexpected("the X display has no shared-memory extension");
    state->red_shift = shift_of(visual->red_mask);
    state->green_shift = shift_of(visual->green_mask);
    state->blue_shift = shift_of(visual->blue_mask);

    // Clearing the low bit rounds each side down to even, e.g. 1366x767 becomes 1366x766.
    const auto width = static_cast<unsigned>(DisplayWidth(d, screen)) & ~1u;
    const auto height = static_cast<unsigned>(DisplayHeight(d, screen)) & ~1u;
    if (width < 16 || height < 16 || width > max_surface_side || height > max_surface_side)
        return std::unexpected(fmt::format("cannot share a {}x{} display", width, height));
    state->image =
        XShmCreateImage(d, visual, static_cast<unsigned>(depth), ZPixmap, nullptr, &state->shm, width, height);
    // capture reads every pixel as one 32-bit word, so other layouts are refused here.
    if (state->image == nullptr || state->image->bits_per_pixel != 32)
        return std::unexpected("the X display's pictures are not 32 bits per pixel");
    state->shm.shmid =
        shmget(IPC_PRIVATE, static_cast<std::size_t>(state->image->bytes_per_line) * height, IPC_CREAT | 0600);
    if (state->shm.shmid < 0) return std::unexpected("cannot create shared memory for the display");
    state->shm.shmaddr = state->image->data = static_cast<char*>(shmat(state->shm.shmid, nullptr, 0));
    state->shm.readOnly = False;
    const bool mapped = state->shm.shmaddr != reinterpret_cast<char*>(-1);
    const int errors_before = x_errors.load();
    if (mapped) state->attached = XShmAttach(d, &state->shm) != 0;
    // XSync waits for the server's replies, so any error from the attach has reached the handler
    // before the count is compared.
    XSync(d, False);
    // The server may refuse the segment (another IPC namespace): that arrives as an error.
    if (x_errors.load() != errors_before) state->attached = false;
    // Marked for removal now: it goes away with the last process that has it attached.
    shmctl(state->shm.shmid, IPC_RMID, nullptr);
    // Any early return destroys State, which releases whatever was set up so far.
    if (!mapped || !state->attached) return std::unexpected("cannot share memory with the X display");

    std::unique_ptr<XDisplaySource> source(new XDisplaySource(std::move(state)));
    source->width_ = width;
    source->height_ = height;
    return source;
}

std::expected<void, std::string> XDisplaySource::capture(Bytes& rgba) {
    std::lock_guard lock(state_->mutex);
    // The cast to 8 bits keeps the low byte after each shift; e.g. pixel 0x00336699 with red shift
    // 16 gives red 0x33.
    if (!XShmGetImage(state_->display, state_->root, state_->image, 0, 0, AllPlanes))
        return std::unexpected("cannot read the X display");
    rgba.resize(static_cast<std::size_t>(width_) * height_ * 4);
    const XImage* image = state_->image;
    std::uint8_t* out = rgba.data();
    for (std::uint32_t y = 0; y < height_; ++y) {
        const auto* row =
            reinterpret_cast<const std::uint32_t*>(image->data + static_cast<std::size_t>(y) * image->bytes_per_line);
        for (std::uint32_t x = 0; x < width_; ++x, out += 4) {
            const std::uint32_t pixel = row[x];
            out[0] = static_cast<std::uint8_t>(pixel >> state_->red_shift);
            out[1] = static_cast<std::uint8_t>(pixel >> state_->green_shift);
            out[2] = static_cast<std::uint8_t>(pixel >> state_->blue_shift);
            out[3] = 255;
        }
    }
    return {};
}

bool XDisplaySource::apply(const DeviceInput& input) {
    std::lock_guard lock(state_->mutex);
    Display* d = state_->display;
    bool applied = true;
    if (const auto* move = std::get_if<PointerMove>(&input)) {
        // Rounds, then clamps to the screen; e.g. x=-3.4 becomes 0 and, on width 1920, x=2000
        // becomes 1919.
        const auto x = std::clamp<long>(std::lround(move->x), 0, static_cast<long>(width_) - 1);
        const auto y = std::clamp<long>(std::lround(move->y), 0, static_cast<long>(height_) - 1);
        XTestFakeMotionEvent(d, DefaultScreen(d), static_cast<int>(x), static_cast<int>(y), CurrentTime);
    } else if (const auto* button = std::get_if<ButtonInput>(&input)) {
        // Any code other than left or middle is sent as X button 3.
        const unsigned x_button = button->code == button_left ? 1 : button->code == button_middle ? 2 : 3;
        XTestFakeButtonEvent(d, x_button, button->pressed ? True : False, CurrentTime);
    } else if (const auto* key = std::get_if<KeyInput>(&input)) {
        // X key codes are the input layer's codes moved up by 8.
        int min_code = 0, max_code = 0;
        // The server's keycode range is asked for on every key event; codes outside it are
        // reported as not applied instead of being sent.
        XDisplayKeycodes(d, &min_code, &max_code);
        const auto code = static_cast<int>(key->code) + 8;
        applied = code >= min_code && code <= max_code;
        if (applied) XTestFakeKeyEvent(d, static_cast<unsigned>(code), key->pressed ? True : False, CurrentTime);
    }
    // Pushes the buffered requests to the server without waiting for replies.
    XFlush(d);
    // False only for a key outside the server's range; moves and buttons always report true.
    return applied;
}

}  // namespace remote::device
