/*
 * Plays window manager on an X connection of its own, with the event loop on a separate thread.
 * The constructor claims the root's redirected requests and publishes the properties by which
 * clients recognise a manager, and only then starts the thread. From then on the connection is
 * that thread's alone until the destructor has joined it. The loop grants map and configure
 * requests as they come and turns state messages into property updates. It sleeps without a
 * timeout, so a pipe watched beside the X socket is what ends it.
 */
#include "support/wm_stand_in.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>
#include <thread>
#include <vector>

// Last: its macros (None, Status) would clash with other headers' names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace tarvex::test {

struct WmStandIn::State {
    Display* display = nullptr;
    // Read end, then write end; one byte written ends the loop.
    int stop[2] = {-1, -1};
    std::thread thread;
};

namespace {

// A window that went away between a request and our answer is no error of the test's.
int ignore_errors(Display*, XErrorEvent*) {
    // Xlib ignores the value. Returning at all is what counts, as the default handler ends the
    // process.
    return 0;
}

void change_state(Display* display, const XClientMessageEvent& message, Atom property) {
    std::vector<Atom> states;
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, message.window, property, 0, 64, False, XA_ATOM, &type, &format,
                           &count, &after, &data) == Success &&
        data) {
        // Xlib hands out format 32 data as an array of long, not of 32-bit integers, so each
        // element has the size of an Atom.
        auto* atoms = reinterpret_cast<Atom*>(data);
        states.assign(atoms, atoms + count);
        XFree(data);
    }
    const long action = message.data.l[0]; // 0 remove, 1 add, 2 toggle
    // One message can name two states, as maximizing does with its vertical and horizontal halves;
    // zero marks an unused slot.
    for (int i = 1; i <= 2; ++i) {
        Atom state = static_cast<Atom>(message.data.l[i]);
        if (state == 0)
            continue;
        auto it = std::find(states.begin(), states.end(), state);
        bool present = it != states.end();
        // With A set, toggling A and B removes A and adds B. Adding a state already there or
        // removing an absent one changes nothing, so the list gets no duplicates.
        bool want = action == 1 || (action == 2 && !present);
        if (present && !want)
            states.erase(it);
        else if (!present && want)
            states.push_back(state);
    }
    XChangeProperty(display, message.window, property, XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(states.data()),
                    static_cast<int>(states.size()));
}

void serve(Display* display, int stop) {
    Atom wm_state = XInternAtom(display, "_NET_WM_STATE", False);
    for (;;) {
        // Events Xlib has already read into its own queue no longer make the socket readable, so
        // the queue must be empty before poll.
        while (XPending(display)) {
            XEvent event;
            XNextEvent(display, &event);
            if (event.type == MapRequest) {
                XMapWindow(display, event.xmaprequest.window);
            } else if (event.type == ConfigureRequest) {
                const XConfigureRequestEvent& r = event.xconfigurerequest;
                // The fields follow the order of XWindowChanges; value_mask tells the server which
                // of them count.
                XWindowChanges changes{r.x,     r.y,     r.width, r.height, r.border_width,
                                       r.above, r.detail};
                XConfigureWindow(display, r.window, static_cast<unsigned>(r.value_mask), &changes);
            } else if (event.type == ClientMessage && event.xclient.message_type == wm_state) {
                change_state(display, event.xclient, wm_state);
            }
        }
        XFlush(display);
        pollfd fds[2] = {{ConnectionNumber(display), POLLIN, 0}, {stop, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0 || fds[1].revents)
            return;
    }
}

} // namespace

WmStandIn::WmStandIn(const std::string& name) : state_(std::make_unique<State>()) {
    XSetErrorHandler(ignore_errors);
    Display* display = XOpenDisplay(name.c_str());
    if (!display)
        throw std::runtime_error("cannot open X display " + name);
    state_->display = display;
    Window root = DefaultRootWindow(display);
    // With the redirect mask the server sends these requests here instead of carrying them out, so
    // a window stays unmapped until the loop maps it.
    XSelectInput(display, root, SubstructureRedirectMask | SubstructureNotifyMask);
    // Announced on the root and a check window as EWMH window managers do, with the states
    // it keeps.
    Window check = XCreateSimpleWindow(display, root, -1, -1, 1, 1, 0, 0, 0);
    Atom supporting = XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", False);
    // Clients follow the root's property to the check window and expect the same id there, which
    // tells a live manager from a leftover property.
    for (Window w : {root, check})
        XChangeProperty(display, w, supporting, XA_WINDOW, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(&check), 1);
    const char* name_text = "wm-stand-in";
    XChangeProperty(display, check, XInternAtom(display, "_NET_WM_NAME", False),
                    XInternAtom(display, "UTF8_STRING", False), 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(name_text), 11);
    std::vector<Atom> supported;
    for (const char* atom :
         {"_NET_WM_STATE", "_NET_WM_STATE_MAXIMIZED_VERT", "_NET_WM_STATE_MAXIMIZED_HORZ",
          "_NET_WM_STATE_FULLSCREEN", "_NET_WM_STATE_ABOVE"})
        supported.push_back(XInternAtom(display, atom, False));
    XChangeProperty(display, root, XInternAtom(display, "_NET_SUPPORTED", False), XA_ATOM, 32,
                    PropModeReplace, reinterpret_cast<unsigned char*>(supported.data()),
                    static_cast<int>(supported.size()));
    // The server has handled all of the above before the constructor returns, so a client started
    // afterwards finds the manager in place.
    XSync(display, False);
    if (pipe2(state_->stop, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    state_->thread = std::thread(serve, display, state_->stop[0]);
}

WmStandIn::~WmStandIn() {
    // The byte wakes poll. The join has to precede the closing, because the loop still uses the
    // read end and the display.
    if (write(state_->stop[1], "x", 1) < 0) {
    }
    state_->thread.join();
    close(state_->stop[0]);
    close(state_->stop[1]);
    XCloseDisplay(state_->display);
}

} // namespace tarvex::test
