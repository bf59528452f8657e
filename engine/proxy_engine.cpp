/*
 * Wraps one engine context of the library. The constructor first makes sure the library file is in
 * place, then takes contextId_ from CreateSunnyNet, and every later export call passes that id;
 * the destructor hands it back. Texts the library returns are copied and released through
 * TakeLibraryText before they are used. InstallCert judges the report with CertificateInstalled.
 * Error falls back to Library::Problem when the start or error export is absent.
 */
#include "engine/proxy_engine.h"

#include "engine/certificate_judgement.h"
#include "engine/library_presence.h"
#include "engine/marshalling.h"

namespace varnelo {

ProxyEngine::ProxyEngine(MessageBoxes& boxes) : ProxyEngine(boxes, Library::Program()) {}

ProxyEngine::ProxyEngine(MessageBoxes& boxes, Library& library) : library_(library) {
    // The check must run before the library file is first opened: it may still replace the file.
    EnsureLibraryFile(boxes);
    // The id is stored as returned. With the export missing it is 0, and that 0 is still passed to
    // every later call.
    contextId_ = VARNELO_CALL(library_, CreateSunnyNet);
}

// Runs unconditionally, so a context of 0 is released too.
ProxyEngine::~ProxyEngine() { VARNELO_CALL(library_, ReleaseSunnyNet, contextId_); }

int ProxyEngine::SetCallback(HttpCallback http, TcpCallback tcp, WebSocketCallback websocket,
                             UdpCallback udp) {
    return VARNELO_CALL(library_, SunnyNetSetCallback, contextId_, http, tcp, websocket, udp);
}

int ProxyEngine::SetPort(int port) {
    return VARNELO_CALL(library_, SunnyNetSetPort, contextId_, port);
}

int ProxyEngine::Start() { return VARNELO_CALL(library_, SunnyNetStart, contextId_); }

// The report is copied and freed before it is judged, so failureReport gets the copy and no
// library memory outlives the call.
bool ProxyEngine::InstallCert(Text* failureReport) {
    Text report =
        TakeLibraryText(library_, VARNELO_CALL(library_, SunnyNetInstallCert, contextId_));
    if (CertificateInstalled(report)) return true;
    if (failureReport != nullptr) *failureReport = std::move(report);
    return false;
}

Text ProxyEngine::Error() {
    // A library that cannot start, or cannot say why, is better described by what is wrong with it.
    const LibraryExports& exports = library_.Exports();
    // The pointers are read directly because Call on a missing SunnyNetError would just give an
    // empty text, which looks the same as "no error".
    if (exports.SunnyNetStart == nullptr || exports.SunnyNetError == nullptr) {
        return library_.Problem();
    }
    return TakeLibraryText(library_, VARNELO_CALL(library_, SunnyNetError, contextId_));
}

std::string ProxyEngine::StatusJson() {
    return TakeLibraryText(library_, VARNELO_CALL(library_, SunnyNetStatus, contextId_));
}

std::string ProxyEngine::ProbeProxyJson(const std::string& targets) {
    return TakeLibraryText(library_,
                           VARNELO_CALL(library_, SunnyNetProbeProxy, contextId_, targets.c_str()));
}

int ProxyEngine::SetGlobalProxy(const Text& url, int value) {
    return VARNELO_CALL(library_, SetGlobalProxy, contextId_, url.c_str(), value);
}

// The empty literal becomes a real zero-terminated string, not a null pointer.
void ProxyEngine::CancelGlobalProxy() { SetGlobalProxy("", 0); }

int ProxyEngine::OpenDrive(int mode) { return VARNELO_CALL(library_, OpenDrive, contextId_, mode); }

void ProxyEngine::ProcessAddName(const Text& name) {
    VARNELO_CALL(library_, ProcessAddName, contextId_, name.c_str());
}

void ProxyEngine::ProcessAddPid(int pid) { VARNELO_CALL(library_, ProcessAddPid, contextId_, pid); }

void ProxyEngine::ProcessDelName(const Text& name) {
    VARNELO_CALL(library_, ProcessDelName, contextId_, name.c_str());
}

void ProxyEngine::ProcessCancelAll() { VARNELO_CALL(library_, ProcessCancelAll, contextId_); }

}  // namespace varnelo
