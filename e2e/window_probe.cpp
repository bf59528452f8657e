// Starts the program and measures, from outside, how its window behaves while the program waits:
// how soon the window is on screen, how soon it repaints a part of itself that was covered and
// uncovered again (sampled every 250 ms), and how soon a close request ends the program. Prints
// the figures and fails when one is over its bound.
//
// window_probe PROGRAM_DIR LOG_FILE WATCH_SECONDS [ON_SCREEN_MS REPAINT_MS END_MS]
//
// Bounds (by default): on screen within 1000 ms of the start, every repaint within 100 ms, ended
// within 1000 ms of the close request; and exit status 0. The program is started as ./varnelo in
// PROGRAM_DIR with its output in LOG_FILE. A repaint is seen on the screen itself: the window has
// no background of its own, so the cover's colour stays where it was until the program draws there.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr unsigned long kCoverColour = 0xFF00FF;  // magenta: no control of the window has it

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

pid_t StartProgram(const char* dir, const char* log) {
    pid_t pid = fork();
    if (pid != 0) return pid;
    int out = open(log, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0 || chdir(dir) != 0) _exit(127);
    dup2(out, 1);
    dup2(out, 2);
    execl("./varnelo", "./varnelo", static_cast<char*>(nullptr));
    _exit(127);
}

std::optional<unsigned long> WindowPid(Display* display, Window window) {
    static const Atom kPid = XInternAtom(display, "_NET_WM_PID", False);
    Atom type;
    int format;
    unsigned long count, left;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, window, kPid, 0, 1, False, XA_CARDINAL, &type, &format, &count,
                           &left, &data) != Success ||
        data == nullptr) {
        return std::nullopt;
    }
    std::optional<unsigned long> pid;
    if (count == 1 && format == 32) pid = *reinterpret_cast<unsigned long*>(data);
    XFree(data);
    return pid;
}

// The program's main window once it is viewable (searched below the root and the frames of a
// window manager), or 0.
Window FindMainWindow(Display* display, Window parent, pid_t pid, int depth = 0) {
    Window root, up, *children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display, parent, &root, &up, &children, &count)) return 0;
    Window found = 0;
    for (unsigned int i = 0; i < count && found == 0; ++i) {
        XWindowAttributes attributes;
        if (!XGetWindowAttributes(display, children[i], &attributes)) continue;
        if (attributes.map_state == IsViewable && attributes.width >= 300 &&
            WindowPid(display, children[i]) == static_cast<unsigned long>(pid)) {
            found = children[i];
        } else if (depth < 2) {
            found = FindMainWindow(display, children[i], pid, depth + 1);
        }
    }
    if (children) XFree(children);
    return found;
}

std::string WindowName(Display* display, Window window) {
    Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
    Atom name = XInternAtom(display, "_NET_WM_NAME", False);
    Atom type;
    int format;
    unsigned long count, left;
    unsigned char* data = nullptr;
    std::string text;
    if (XGetWindowProperty(display, window, name, 0, 256, False, utf8, &type, &format, &count,
                           &left, &data) == Success &&
        data != nullptr) {
        text.assign(reinterpret_cast<char*>(data), count);
        XFree(data);
    }
    return text;
}

unsigned long PixelAt(Display* display, Window window, int x, int y) {
    XImage* image = XGetImage(display, window, x, y, 1, 1, AllPlanes, ZPixmap);
    if (image == nullptr) return 0;
    unsigned long pixel = XGetPixel(image, 0, 0) & 0xFFFFFF;
    XDestroyImage(image);
    return pixel;
}

struct Repaint {
    bool coverSeen = false;         // the cover's colour was still there after the uncovering
    std::optional<double> latency;  // ms until the program drew there again, within the limit
};

// Covers a part of the window with a window of another colour, uncovers it and measures how long
// the program takes to draw that part again (looking for at most `limit`).
Repaint MeasureRepaint(Display* display, Window window, Clock::duration limit) {
    Window root = DefaultRootWindow(display);
    int x, y;
    Window ignored;
    XTranslateCoordinates(display, window, root, 0, 0, &x, &y, &ignored);
    const int kLeft = 40, kTop = 130, kWidth = 200, kHeight = 24;  // over the start button
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    attributes.background_pixel = kCoverColour;
    Window cover =
        XCreateWindow(display, root, x + kLeft, y + kTop, kWidth, kHeight, 0, CopyFromParent,
                      InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel, &attributes);
    XMapRaised(display, cover);
    XSync(display, False);
    std::this_thread::sleep_for(20ms);
    XUnmapWindow(display, cover);
    XSync(display, False);
    const auto uncovered = Clock::now();
    Repaint repaint;
    while (Clock::now() - uncovered < limit) {
        unsigned long pixel = PixelAt(display, window, kLeft + kWidth / 2, kTop + kHeight / 2);
        if (pixel != kCoverColour) {
            repaint.latency = Ms(Clock::now() - uncovered);
            break;
        }
        repaint.coverSeen = true;
        std::this_thread::sleep_for(500us);
    }
    XDestroyWindow(display, cover);
    XSync(display, False);
    return repaint;
}

void SendClose(Display* display, Window window) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = XInternAtom(display, "WM_DELETE_WINDOW", False);
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, window, False, NoEventMask, &event);
    XFlush(display);
}

// Waits for the program's end; its exit status, or nothing when it did not end in time.
std::optional<int> WaitEnd(pid_t pid, Clock::duration limit) {
    const auto start = Clock::now();
    while (Clock::now() - start < limit) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) {
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        std::this_thread::sleep_for(2ms);
    }
    return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4 && argc != 7) {
        std::fprintf(
            stderr,
            "usage: %s PROGRAM_DIR LOG_FILE WATCH_SECONDS [ON_SCREEN_MS REPAINT_MS END_MS]\n",
            argv[0]);
        return 2;
    }
    const double onScreenBound = argc == 7 ? std::atof(argv[4]) : 1000;
    const double repaintBound = argc == 7 ? std::atof(argv[5]) : 100;
    const double endBound = argc == 7 ? std::atof(argv[6]) : 1000;
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        std::fprintf(stderr, "window_probe: no display\n");
        return 2;
    }
    const auto watch = std::chrono::seconds(std::atoi(argv[3]));
    const auto start = Clock::now();
    const pid_t pid = StartProgram(argv[1], argv[2]);
    Window window = 0;
    while (window == 0 && Clock::now() - start < 30s) {
        window = FindMainWindow(display, DefaultRootWindow(display), pid);
        if (window == 0) std::this_thread::sleep_for(2ms);
    }
    const double mapped = Ms(Clock::now() - start);
    std::vector<std::string> failures;
    if (window == 0) {
        std::printf("window: not on screen after %.0f ms\n", mapped);
        kill(pid, SIGKILL);
        WaitEnd(pid, 5s);
        return 1;
    }
    std::printf("on screen after %.0f ms (bound %.0f ms)\n", mapped, onScreenBound);
    if (mapped > onScreenBound) failures.push_back("on screen too late");

    // The control: with the program stopped, the uncovered part keeps the cover's colour. Were
    // it drawn by anyone else (the X server, a compositor), no repaint could be told apart.
    kill(pid, SIGSTOP);
    const Repaint control = MeasureRepaint(display, window, 300ms);
    kill(pid, SIGCONT);
    if (!control.coverSeen || control.latency) {
        failures.push_back(
            "repaints cannot be observed: the part was drawn while the program "
            "was stopped");
    }
    // Each sample: the time until the part is drawn again; 0 when it already was at the first
    // look.
    std::vector<double> repaints;
    const auto watchStart = Clock::now();
    while (Clock::now() - watchStart < watch) {
        std::this_thread::sleep_for(250ms);
        const Repaint repaint = MeasureRepaint(display, window, 5s);
        if (!repaint.latency) {
            failures.push_back("a part was not drawn again within 5 s");
            break;
        }
        repaints.push_back(repaint.coverSeen ? *repaint.latency : 0.0);
    }
    const std::string caption = WindowName(display, window);
    std::sort(repaints.begin(), repaints.end());
    if (!repaints.empty()) {
        std::printf(
            "repaint after uncovering: %zu samples, median %.1f ms, max %.1f ms "
            "(bound %.0f ms)\n",
            repaints.size(), repaints[repaints.size() / 2], repaints.back(), repaintBound);
        if (repaints.back() > repaintBound) failures.push_back("a repaint took too long");
    }
    std::printf("caption while watched: %s\n", caption.c_str());

    const auto closed = Clock::now();
    SendClose(display, window);
    std::optional<int> status = WaitEnd(pid, 30s);
    const double ended = Ms(Clock::now() - closed);
    if (!status) {
        std::printf("not ended %.0f ms after the close request\n", ended);
        kill(pid, SIGKILL);
        WaitEnd(pid, 5s);
        failures.push_back("did not end");
    } else {
        std::printf("ended %.0f ms after the close request (bound %.0f ms), exit status %d\n",
                    ended, endBound, *status);
        if (ended > endBound) failures.push_back("ended too late");
        if (*status != 0) failures.push_back("exit status not 0");
    }
    XCloseDisplay(display);
    for (const std::string& failure : failures) std::printf("FAIL: %s\n", failure.c_str());
    return failures.empty() ? 0 : 1;
}
