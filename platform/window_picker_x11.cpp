/*
 * Finds the process owning the window under the pointer with Xlib. Each call opens its own display
 * connection while an error handler that ignores X errors is installed. PointerPath collects the
 * windows from the root's child down to the deepest one; _NET_WM_PID is tried on all of them,
 * deepest first, and only then the X Resource extension's client pid. OnWaylandDesktop checks the
 * environment first and only then asks the server for the XWAYLAND extension.
 */
#include "platform/window_picker.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XRes.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace varnelo {
namespace {

// Windows can vanish between two requests; the default Xlib handler would end the program.
int IgnoreXError(Display*, XErrorEvent*) { return 0; }

// Xlib's error handler is global to the process; this one swaps IgnoreXError in for its lifetime
// and puts the previous handler back, and copying is deleted so the restore happens once.
class ScopedErrorHandler {
  public:
    ScopedErrorHandler() : previous_(XSetErrorHandler(IgnoreXError)) {}
    ~ScopedErrorHandler() { XSetErrorHandler(previous_); }
    ScopedErrorHandler(const ScopedErrorHandler&) = delete;
    ScopedErrorHandler& operator=(const ScopedErrorHandler&) = delete;

  private:
    int (*previous_)(Display*, XErrorEvent*);
};

struct DisplayCloser {
    void operator()(Display* display) const { XCloseDisplay(display); }
};
using DisplayHandle = std::unique_ptr<Display, DisplayCloser>;

// The windows under the pointer from the root's child down to the deepest one.
std::vector<Window> PointerPath(Display* display) {
    std::vector<Window> path;
    Window current = DefaultRootWindow(display);
    // The depth cap bounds the walk even if the server keeps reporting children.
    for (int depth = 0; depth < 64; ++depth) {
        Window root = None, child = None;
        int rootX, rootY, x, y;
        unsigned mask;
        // XQueryPointer fails when the pointer is on another screen than this window; the path
        // gathered so far is kept.
        if (!XQueryPointer(display, current, &root, &child, &rootX, &rootY, &x, &y, &mask)) break;
        if (child == None) break;
        path.push_back(child);
        current = child;
    }
    return path;
}

std::optional<std::uint32_t> NetWmPid(Display* display, Window window) {
    // With only-if-exists set, an atom the server has never interned comes back as None, and then
    // no window can carry the property.
    Atom property = XInternAtom(display, "_NET_WM_PID", True);
    if (property == None) return std::nullopt;
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::optional<std::uint32_t> pid;
    if (XGetWindowProperty(display, window, property, 0, 1, False, XA_CARDINAL, &type, &format,
                           &count, &after, &data) == Success &&
        type == XA_CARDINAL && format == 32 && count == 1 && data) {
        // Xlib hands 32-bit properties back as longs.
        unsigned long value = *reinterpret_cast<unsigned long*>(data);
        // A pid of 0 counts as no answer, so the search goes on to the next window.
        if (value != 0) pid = static_cast<std::uint32_t>(value);
    }
    // The buffer is freed even when the type or format checks failed, since Xlib may have returned
    // data anyway.
    if (data) XFree(data);
    return pid;
}

std::optional<std::uint32_t> ClientPid(Display* display, Window window) {
    int eventBase, errorBase;
    if (!XResQueryExtension(display, &eventBase, &errorBase)) return std::nullopt;
    XResClientIdSpec spec{window, XRES_CLIENT_ID_PID_MASK};
    long count = 0;
    XResClientIdValue* values = nullptr;
    std::optional<std::uint32_t> pid;
    if (XResQueryClientIds(display, 1, &spec, &count, &values) == Success) {
        // The first positive pid wins; values that carry no pid are skipped.
        for (long i = 0; i < count && !pid; ++i) {
            pid_t found = XResGetClientPid(&values[i]);
            if (found > 0) pid = static_cast<std::uint32_t>(found);
        }
        XResClientIdsDestroy(count, values);
    }
    return pid;
}

class X11WindowPicker final : public WindowPicker {
  public:
    std::optional<std::uint32_t> PidUnderPointer() override {
        ScopedErrorHandler ignoreErrors;  // outlives the connection: closing it flushes errors
        DisplayHandle display(XOpenDisplay(nullptr));
        if (!display) return std::nullopt;
        // An empty path makes both loops do nothing, so the result is empty.
        std::vector<Window> path = PointerPath(display.get());
        // The application's own window sits below the window manager's frame: look deepest first.
        for (auto it = path.rbegin(); it != path.rend(); ++it) {
            if (auto pid = NetWmPid(display.get(), *it)) return pid;
        }
        // This pass runs only after no window on the path had _NET_WM_PID, so the property wins
        // even over a deeper window's client pid.
        for (auto it = path.rbegin(); it != path.rend(); ++it) {
            if (auto pid = ClientPid(display.get(), *it)) return pid;
        }
        return std::nullopt;
    }

    bool OnWaylandDesktop() override {
        const char* wayland = std::getenv("WAYLAND_DISPLAY");
        const char* session = std::getenv("XDG_SESSION_TYPE");
        // An empty WAYLAND_DISPLAY does not count as set.
        if ((wayland && *wayland) || (session && std::strcmp(session, "wayland") == 0)) return true;
        // pkexec and sudo may drop both variables; the X server itself says it is XWayland.
        ScopedErrorHandler ignoreErrors;
        DisplayHandle display(XOpenDisplay(nullptr));
        int opcode, eventBase, errorBase;
        // When no display opens, this answers false.
        return display &&
               XQueryExtension(display.get(), "XWAYLAND", &opcode, &eventBase, &errorBase);
    }
};

}  // namespace

std::unique_ptr<WindowPicker> MakeX11WindowPicker() { return std::make_unique<X11WindowPicker>(); }

}  // namespace varnelo
