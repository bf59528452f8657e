// A small Windows program for the tests of Windows programs under Wine, cross-compiled from this
// source in the build (never committed as a binary). It runs the steps named on its command line,
// in order, prints one line per step and exits with 0 when every step worked:
//
//   lookup NAME             resolves NAME with getaddrinfo (winsock), prints the first address
//   tcp HOST PORT           connects, sends a line, reads it back (an echo server), closes
//   udp HOST PORT COUNT     sends COUNT datagrams from one socket, waits for each one's echo (a
//                           reply that ends with the datagram)
//   window TITLE MS         shows a top-level window titled TITLE for MS milliseconds
//   spawn PROGRAM [ARG...]  starts PROGRAM with the rest of the line (CreateProcess) and waits;
//                           fails when it fails; every later word belongs to PROGRAM
//   sleep MS                waits
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int Lookup(const char* name) {
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo* found = NULL;
    int rc = getaddrinfo(name, NULL, &hints, &found);
    if (rc != 0 || !found) {
        printf("lookup %s failed %d\n", name, rc);
        return 0;
    }
    char text[64] = "";
    struct sockaddr_in* in = (struct sockaddr_in*)found->ai_addr;
    inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    printf("lookup %s %s\n", name, text);
    freeaddrinfo(found);
    return 1;
}

// An IPv4 address or a name (resolved with getaddrinfo, as "lookup" does).
static int ToAddress(const char* host, const char* port, struct sockaddr_in* out) {
    memset(out, 0, sizeof *out);
    out->sin_family = AF_INET;
    out->sin_port = htons((u_short)atoi(port));
    if (inet_pton(AF_INET, host, &out->sin_addr) == 1) return 1;
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    struct addrinfo* found = NULL;
    if (getaddrinfo(host, NULL, &hints, &found) != 0 || !found) {
        printf("lookup %s failed\n", host);
        return 0;
    }
    out->sin_addr = ((struct sockaddr_in*)found->ai_addr)->sin_addr;
    freeaddrinfo(found);
    return 1;
}

static void SetTimeouts(SOCKET s) {
    DWORD ms = 5000;
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, (const char*)&ms, sizeof ms);
    setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, (const char*)&ms, sizeof ms);
}

// A connect that gives up after `seconds` (a blocking connect may wait minutes).
static int ConnectWithin(SOCKET s, const struct sockaddr_in* to, long seconds) {
    u_long nonBlocking = 1;
    ioctlsocket(s, FIONBIO, &nonBlocking);
    int rc = connect(s, (const struct sockaddr*)to, sizeof *to);
    if (rc != 0 && WSAGetLastError() == WSAEWOULDBLOCK) {
        fd_set writable, failed;
        FD_ZERO(&writable);
        FD_ZERO(&failed);
        FD_SET(s, &writable);
        FD_SET(s, &failed);
        struct timeval limit = {seconds, 0};
        rc = select(0, NULL, &writable, &failed, &limit) == 1 && FD_ISSET(s, &writable) ? 0 : -1;
    }
    u_long blocking = 0;
    ioctlsocket(s, FIONBIO, &blocking);
    return rc == 0;
}

static int Tcp(const char* address, const char* port) {
    struct sockaddr_in to;
    if (!ToAddress(address, port, &to)) return 0;
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) return 0;
    SetTimeouts(s);
    int ok = 0;
    const char line[] = "hello from a windows program\n";
    char back[sizeof line];
    if (ConnectWithin(s, &to, 5) &&
        send(s, line, (int)sizeof line - 1, 0) == (int)sizeof line - 1) {
        int got = 0;
        while (got < (int)sizeof line - 1) {
            int n = recv(s, back + got, (int)sizeof line - 1 - got, 0);
            if (n <= 0) break;
            got += n;
        }
        ok = got == (int)sizeof line - 1 && memcmp(back, line, sizeof line - 1) == 0;
    }
    printf("tcp %s:%s %s (%d)\n", address, port, ok ? "ok" : "failed", WSAGetLastError());
    closesocket(s);
    return ok;
}

static int Udp(const char* address, const char* port, int count) {
    struct sockaddr_in to;
    if (!ToAddress(address, port, &to)) return 0;
    SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (s == INVALID_SOCKET) return 0;
    SetTimeouts(s);
    int answered = 0;
    for (int i = 0; i < count; ++i) {
        char datagram[32], back[64];
        int length = snprintf(datagram, sizeof datagram, "datagram %d", i);
        if (sendto(s, datagram, length, 0, (struct sockaddr*)&to, sizeof to) != length) break;
        int n = recv(s, back, sizeof back, 0);
        if (n >= length && memcmp(back + n - length, datagram, (size_t)length) == 0) ++answered;
    }
    printf("udp %s:%s %d/%d\n", address, port, answered, count);
    closesocket(s);
    return answered == count;
}

static LRESULT CALLBACK WindowProcedure(HWND window, UINT message, WPARAM w, LPARAM l) {
    if (message == WM_DESTROY) PostQuitMessage(0);
    return DefWindowProcA(window, message, w, l);
}

static int Window(const char* title, int ms) {
    WNDCLASSA kind;
    memset(&kind, 0, sizeof kind);
    kind.lpfnWndProc = WindowProcedure;
    kind.hInstance = GetModuleHandleA(NULL);
    kind.lpszClassName = "VarneloProbeWindow";
    kind.hbrBackground = (HBRUSH)GetStockObject(WHITE_BRUSH);
    RegisterClassA(&kind);
    HWND window = CreateWindowA(kind.lpszClassName, title, WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0,
                                400, 300, NULL, NULL, kind.hInstance, NULL);
    if (!window) return 0;
    printf("window %s shown\n", title);
    fflush(stdout);
    DWORD end = GetTickCount() + (DWORD)ms;
    MSG message;
    for (;;) {
        DWORD now = GetTickCount();
        if ((LONG)(end - now) <= 0) break;
        MsgWaitForMultipleObjects(0, NULL, FALSE, end - now, QS_ALLINPUT);
        while (PeekMessageA(&message, NULL, 0, 0, PM_REMOVE)) {
            TranslateMessage(&message);
            DispatchMessageA(&message);
        }
    }
    DestroyWindow(window);
    return 1;
}

static int Spawn(int argc, char** argv, int first) {
    char line[4096] = "";
    size_t used = 0;
    for (int i = first; i < argc; ++i) {
        int n = snprintf(line + used, sizeof line - used, "%s%s", i > first ? " " : "", argv[i]);
        if (n < 0 || (size_t)n >= sizeof line - used) return 0;
        used += (size_t)n;
    }
    STARTUPINFOA start;
    PROCESS_INFORMATION process;
    memset(&start, 0, sizeof start);
    start.cb = sizeof start;
    if (!CreateProcessA(NULL, line, NULL, NULL, FALSE, 0, NULL, NULL, &start, &process)) {
        printf("spawn %s failed %lu\n", argv[first], GetLastError());
        return 0;
    }
    WaitForSingleObject(process.hProcess, 120000);
    DWORD code = 1;
    GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    printf("spawn %s exited %lu\n", argv[first], code);
    return code == 0;
}

int main(int argc, char** argv) {
    WSADATA wsa;
    if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return 3;
    int ok = 1;
    for (int i = 1; i < argc && ok;) {
        const char* step = argv[i];
        int left = argc - i - 1;
        if (strcmp(step, "lookup") == 0 && left >= 1) {
            ok = Lookup(argv[i + 1]);
            i += 2;
        } else if (strcmp(step, "tcp") == 0 && left >= 2) {
            ok = Tcp(argv[i + 1], argv[i + 2]);
            i += 3;
        } else if (strcmp(step, "udp") == 0 && left >= 3) {
            ok = Udp(argv[i + 1], argv[i + 2], atoi(argv[i + 3]));
            i += 4;
        } else if (strcmp(step, "window") == 0 && left >= 2) {
            ok = Window(argv[i + 1], atoi(argv[i + 2]));
            i += 3;
        } else if (strcmp(step, "spawn") == 0 && left >= 1) {
            ok = Spawn(argc, argv, i + 1);
            i = argc;
        } else if (strcmp(step, "sleep") == 0 && left >= 1) {
            Sleep((DWORD)atoi(argv[i + 1]));
            i += 2;
        } else {
            printf("unknown step %s\n", step);
            ok = 0;
        }
        fflush(stdout);
    }
    WSACleanup();
    return ok ? 0 : 1;
}
