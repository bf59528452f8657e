// Finds the process that owns the window under the mouse pointer.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

namespace varnelo {

class WindowPicker {
  public:
    virtual ~WindowPicker() = default;
    // The process id of the window under the pointer; nothing when no display can be reached,
    // when the pointer is over no application window, or when its owner cannot be found out.
    virtual std::optional<std::uint32_t> PidUnderPointer() = 0;
    // True on a Wayland desktop, where the window under the pointer may be a native Wayland
    // window, which no X11 request can see: picking then finds no window although there is one.
    virtual bool OnWaylandDesktop() { return false; }
};

// X11: the pointer's window (descending from the root through the windows under the pointer),
// its or its nearest ancestor's _NET_WM_PID, and else the process of the X client that created
// it (X Resource extension). Opens its own connection to $DISPLAY for each call. It is on a
// Wayland desktop when WAYLAND_DISPLAY is set, XDG_SESSION_TYPE is "wayland", or the display is
// an XWayland server (it has the XWAYLAND extension).
std::unique_ptr<WindowPicker> MakeX11WindowPicker();

}  // namespace varnelo
