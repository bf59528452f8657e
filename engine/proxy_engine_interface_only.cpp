// The forwarders of ProxyEngine that exist because the library's interface has them; the program
// does not call them.
#include "engine/proxy_engine.h"

#include "engine/marshalling.h"

namespace varnelo {

Text ProxyEngine::ExportCert() {
    // Hands the string the library returns to TakeLibraryText, which makes the Text result;
    // GetSocket5User and SetScriptCode use the UTF-8 variant TakeLibraryUtf8Text instead.
    return TakeLibraryText(library_, VARNELO_CALL(library_, ExportCert, contextId_));
}

// The library's answer, if any, is not passed on; this forwarder returns nothing.
void ProxyEngine::MustTcp(int value) { VARNELO_CALL(library_, SunnyNetMustTcp, contextId_, value); }

int ProxyEngine::VerifyUser(int value) {
    return VARNELO_CALL(library_, SunnyNetVerifyUser, contextId_, value);
}

int ProxyEngine::Socket5AddUser(const Text& user, const Text& password) {
    return VARNELO_CALL(library_, SunnyNetSocket5AddUser, contextId_, user.c_str(),
                        password.c_str());
}

int ProxyEngine::Socket5DelUser(const Text& user) {
    return VARNELO_CALL(library_, SunnyNetSocket5DelUser, contextId_, user.c_str());
}

Text ProxyEngine::GetSocket5User(int value) {
    // Unlike the other forwarders, the export is given only the value and no contextId_.
    return TakeLibraryUtf8Text(library_, VARNELO_CALL(library_, SunnyNetGetSocket5User, value));
}

int ProxyEngine::Close() {
    // The system proxy is cancelled before the context closes, and CancelIEProxy's own result is
    // dropped: the caller sees only SunnyNetClose's answer.
    CancelIEProxy();
    return VARNELO_CALL(library_, SunnyNetClose, contextId_);
}

int ProxyEngine::SetOutRouterIP(const Text& ip) {
    return VARNELO_CALL(library_, SetOutRouterIP, contextId_, ip.c_str());
}

Text ProxyEngine::SetScriptCode(const Text& script) {
    // The script is converted from code page 936 to UTF-8 and passed as a pointer plus byte count,
    // so the library gets exact bytes rather than NUL-terminated text.
    const ByteSet utf8 = Cp936ToUtf8(script);
    return TakeLibraryUtf8Text(library_, VARNELO_CALL(library_, SetScriptCode, contextId_,
                                                      BytesPointer(utf8), BytesCount(utf8)));
}

void ProxyEngine::SetScriptCall(int first, int second) {
    VARNELO_CALL(library_, SetScriptCall, contextId_, first, second);
}

// Asks by calling SetScriptPage with an empty page: any answer other than "no" counts as having a
// page, so the call also passes that empty page to the library.
bool ProxyEngine::HasScriptPage() { return SetScriptPage("") != "no"; }

Text ProxyEngine::SetScriptPage(const Text& page) {
    return TakeLibraryText(library_,
                           VARNELO_CALL(library_, SetScriptPage, contextId_, page.c_str()));
}

int ProxyEngine::SetHTTPRequestMaxUpdateLength(std::int64_t length) {
    // The 64-bit length is sent as two 32-bit halves, low first. For example, 5,000,000,000 is
    // 0x12A05F200, so it is sent as low 705,032,704 and high 1. A negative length such as -1 is
    // cast first and becomes 0xFFFFFFFF in both halves.
    const auto value = static_cast<std::uint64_t>(length);
    return VARNELO_CALL(library_, SetHTTPRequestMaxUpdateLength, contextId_,
                        static_cast<std::uint32_t>(value), static_cast<std::uint32_t>(value >> 32));
}

int ProxyEngine::SetCert(const LibraryCertificate& certificate) {
    // The library receives the certificate's LibraryContext(), not the certificate object itself.
    return VARNELO_CALL(library_, SunnyNetSetCert, contextId_, certificate.LibraryContext());
}

int ProxyEngine::SetMustTcpRegexp(const Text& pattern, int value) {
    return VARNELO_CALL(library_, SetMustTcpRegexp, contextId_, pattern.c_str(), value);
}

int ProxyEngine::CompileProxyRegexp(const Text& pattern) {
    return VARNELO_CALL(library_, CompileProxyRegexp, contextId_, pattern.c_str());
}

int ProxyEngine::SetIeProxy() { return VARNELO_CALL(library_, SetIeProxy, contextId_); }

// Close also calls this before it closes the context.
int ProxyEngine::CancelIEProxy() { return VARNELO_CALL(library_, CancelIEProxy, contextId_); }

void ProxyEngine::UnDrive() { VARNELO_CALL(library_, UnDrive, contextId_); }

void ProxyEngine::ProcessDelPid(int pid) { VARNELO_CALL(library_, ProcessDelPid, contextId_, pid); }

void ProxyEngine::ProcessALLName(int first, int second) {
    VARNELO_CALL(library_, ProcessALLName, contextId_, first, second);
}

int ProxyEngine::DisableTCP(int value) {
    return VARNELO_CALL(library_, DisableTCP, contextId_, value);
}

int ProxyEngine::DisableUDP(int value) {
    return VARNELO_CALL(library_, DisableUDP, contextId_, value);
}

int ProxyEngine::SetRandomTLS(int value) {
    return VARNELO_CALL(library_, SetRandomTLS, contextId_, value);
}

}  // namespace varnelo
