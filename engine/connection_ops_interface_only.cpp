// The operations of ConnectionOps that exist because the library's interface has them; the
// program does not call them.
#include "engine/connection_ops.h"

#include "engine/marshalling.h"

namespace varnelo {

int ConnectionOps::GetWebsocketBodyLen(int id) {
    return VARNELO_CALL(*library_, GetWebsocketBodyLen, id);
}

// The length is asked for only after the body pointer is known. If GetWebsocketBodyLen is missing,
// the count is 0 and the result is empty, but TakeLibraryBytes still frees the body.
ByteSet ConnectionOps::GetWebsocketBody(int id) {
    void* body = VARNELO_CALL(*library_, GetWebsocketBody, id);
    if (body == nullptr) return {};
    return TakeLibraryBytes(*library_, body, GetWebsocketBodyLen(id));
}

// A null result from the library gives the empty set without Free. Otherwise the 8-byte length
// prefix decides how many bytes follow.
ByteSet ConnectionOps::GetUdpData(int id) {
    return TakeUdpBuffer(*library_, VARNELO_CALL(*library_, GetUdpData, id));
}

// An empty set still goes as a valid pointer with count 0, never as null.
int ConnectionOps::SetUdpData(int id, const ByteSet& data) {
    return VARNELO_CALL(*library_, SetUdpData, id, BytesPointer(data), BytesCount(data));
}

int ConnectionOps::SetWebsocketBody(int id, const ByteSet& data) {
    return VARNELO_CALL(*library_, SetWebsocketBody, id, BytesPointer(data), BytesCount(data));
}

// Only client 0 selects the non-client export. For example, 1 or -1 both reach
// SendWebsocketClientBody, with first and second passed in order.
int ConnectionOps::SendWebsocketBody(int client, int first, int second, const ByteSet& data) {
    if (client == 0) {
        return VARNELO_CALL(*library_, SendWebsocketBody, first, second, BytesPointer(data),
                            BytesCount(data));
    }
    return VARNELO_CALL(*library_, SendWebsocketClientBody, first, second, BytesPointer(data),
                        BytesCount(data));
}

int ConnectionOps::CloseWebsocket(int id) { return VARNELO_CALL(*library_, CloseWebsocket, id); }

void ConnectionOps::SetTcpBody(int first, int second, const ByteSet& data) {
    VARNELO_CALL(*library_, SetTcpBody, first, second, BytesPointer(data), BytesCount(data));
}

// The proxy text's pointer is valid only for the duration of the call.
int ConnectionOps::SetTcpAgent(int id, const Text& proxy, int value) {
    return VARNELO_CALL(*library_, SetTcpAgent, id, proxy.c_str(), value);
}

int ConnectionOps::RequestSetOutRouterIP(int id, const Text& ip) {
    return VARNELO_CALL(*library_, RequestSetOutRouterIP, id, ip.c_str());
}

int ConnectionOps::TcpCloseClient(int id) { return VARNELO_CALL(*library_, TcpCloseClient, id); }

// Reads straight from the address, so the whole range must be readable in this process. For
// example, address 0x1000 with count 3 copies 3 bytes, and count -1 gives the empty set. The
// memory stays the caller's.
ByteSet ConnectionOps::PointerToBytes(std::uintptr_t address, int count) {
    if (address == 0 || count <= 0) return {};
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(address);
    return ByteSet(bytes, bytes + count);
}

int ConnectionOps::SetTcpConnectionIP(int id, const Text& ip) {
    return VARNELO_CALL(*library_, SetTcpConnectionIP, id, ip.c_str());
}

int ConnectionOps::TcpSendMsg(int client, int id, const ByteSet& data) {
    if (client == 0)
        return VARNELO_CALL(*library_, TcpSendMsg, id, BytesPointer(data), BytesCount(data));
    return VARNELO_CALL(*library_, TcpSendMsgClient, id, BytesPointer(data), BytesCount(data));
}

int ConnectionOps::UdpSendToServer(int id, const ByteSet& data) {
    return VARNELO_CALL(*library_, UdpSendToServer, id, BytesPointer(data), BytesCount(data));
}

int ConnectionOps::UdpSendToClient(int id, const ByteSet& data) {
    return VARNELO_CALL(*library_, UdpSendToClient, id, BytesPointer(data), BytesCount(data));
}

// The certificate goes to the library as its LibraryContext() value.
int ConnectionOps::AddHttpCertificate(const Text& host, const LibraryCertificate& certificate,
                                      int value) {
    return VARNELO_CALL(*library_, AddHttpCertificate, host.c_str(), certificate.LibraryContext(),
                        value);
}

void ConnectionOps::DelHttpCertificate(const Text& host) {
    VARNELO_CALL(*library_, DelHttpCertificate, host.c_str());
}

}  // namespace varnelo
