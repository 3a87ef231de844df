// Watches an X display for a launch's first window: when it is mapped, and when content of
// its own first shows in the middle of it (the splash page's spinner and logo), which is
// when the page has painted. Prints "ready" once it watches, then
// "mapped SECONDS painted SECONDS" (CLOCK_MONOTONIC), or "none" after LIMIT seconds.
//   bench_splash_probe [LIMIT]
// Run without a window manager: a top-level window is then a child of the root window.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xdamage.h>

#include <poll.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace {

double now() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The middle of the window, below any menu bar, holds more than one colour once the page has
// painted; before that it is the empty view's single colour.
bool painted(Display* display, Window window) {
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(display, window, &attributes) || attributes.map_state != IsViewable)
        return false;
    const int side = 200;
    const int x = attributes.width / 2 - side / 2;
    const int y = attributes.height / 2 - side / 2 + 15;
    if (x < 0 || y < 0)
        return false;
    XImage* image = XGetImage(display, window, x, y, side, side, AllPlanes, ZPixmap);
    if (!image)
        return false;
    const unsigned long first = XGetPixel(image, 0, 0);
    bool mixed = false;
    for (int row = 0; row < side && !mixed; row += 2)
        for (int col = 0; col < side && !mixed; col += 2)
            mixed = XGetPixel(image, col, row) != first;
    XDestroyImage(image);
    return mixed;
}

// The window may go (the splash closes once the dashboard has loaded) between an event and
// the look at it: that look fails, and the watch goes on.
int ignore_error(Display*, XErrorEvent*) {
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    const double limit = argc > 1 ? std::atof(argv[1]) : 20;
    Display* display = XOpenDisplay(nullptr);
    int damage_event = 0, damage_error = 0;
    if (!display || !XDamageQueryExtension(display, &damage_event, &damage_error)) {
        std::fprintf(stderr, "no X display with the DAMAGE extension\n");
        return 2;
    }
    XSetErrorHandler(ignore_error);
    XSelectInput(display, DefaultRootWindow(display), SubstructureNotifyMask);
    XSync(display, False);
    std::printf("ready\n");
    std::fflush(stdout);

    const double deadline = now() + limit;
    Window window = 0;
    double mapped = 0;
    pollfd watch{ConnectionNumber(display), POLLIN, 0};
    while (now() < deadline) {
        if (!XPending(display)) {
            poll(&watch, 1, 50);
            continue;
        }
        XEvent event;
        XNextEvent(display, &event);
        if (!window && event.type == MapNotify && !event.xmap.override_redirect) {
            mapped = now();
            window = event.xmap.window;
            XDamageCreate(display, window, XDamageReportNonEmpty);
            if (painted(display, window)) {
                std::printf("mapped %.6f painted %.6f\n", mapped, now());
                return 0;
            }
        } else if (window && event.type == damage_event + XDamageNotify) {
            XDamageSubtract(display, reinterpret_cast<XDamageNotifyEvent*>(&event)->damage, None,
                            None);
            if (painted(display, window)) {
                std::printf("mapped %.6f painted %.6f\n", mapped, now());
                return 0;
            }
        }
    }
    std::printf("none\n");
    return 1;
}
