// Watches an X display for a launch's first window: when it is mapped, and when its page's
// first frame reaches it. GTK paints a window itself as it maps it (within a few
// milliseconds); the web view's first frame comes later, as the next damage after a quiet
// spell of at least 30 ms. Prints "ready" once it watches, then
// "mapped SECONDS painted SECONDS" (CLOCK_MONOTONIC), "mapped SECONDS" when no frame came
// before the window went or LIMIT seconds passed, or "none" when nothing was mapped.
//   bench_splash_probe [LIMIT]
// Run without a window manager: a top-level window is then a child of the root window.
#include <X11/Xlib.h>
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

// The window may go (the splash closes once the dashboard has loaded) while it is watched.
int ignore_error(Display*, XErrorEvent*) {
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    const double limit = argc > 1 ? std::atof(argv[1]) : 20;
    const double quiet = 0.030;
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
    double mapped = 0, last_damage = 0;
    pollfd watch{ConnectionNumber(display), POLLIN, 0};
    while (now() < deadline) {
        if (!XPending(display)) {
            poll(&watch, 1, 50);
            continue;
        }
        XEvent event;
        XNextEvent(display, &event);
        if (!window && event.type == MapNotify && !event.xmap.override_redirect) {
            mapped = last_damage = now();
            window = event.xmap.window;
            XDamageCreate(display, window, XDamageReportNonEmpty);
        } else if (window && event.type == DestroyNotify && event.xdestroywindow.window == window) {
            break;
        } else if (window && event.type == damage_event + XDamageNotify) {
            XDamageSubtract(display, reinterpret_cast<XDamageNotifyEvent*>(&event)->damage, None,
                            None);
            const double at = now();
            if (at - last_damage >= quiet) {
                std::printf("mapped %.6f painted %.6f\n", mapped, at);
                return 0;
            }
            last_damage = at;
        }
    }
    if (window)
        std::printf("mapped %.6f\n", mapped);
    else
        std::printf("none\n");
    return 1;
}
