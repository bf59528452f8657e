// The SOCKS5 vocabulary (RFC 1928, username and password per RFC 1929) that every handshake of
// this library speaks: the protocol's numbers and the target address as it goes on the wire.
// Nothing here does I/O.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <sys/socket.h>

namespace varnelo::interceptor {

namespace socks5 {

inline constexpr uint8_t kVersion = 5;
inline constexpr uint8_t kAuthVersion = 1;  // the username/password sub-negotiation
inline constexpr uint8_t kMethodNone = 0x00;
inline constexpr uint8_t kMethodPassword = 0x02;
inline constexpr uint8_t kNoAcceptableMethod = 0xFF;
inline constexpr uint8_t kCommandConnect = 1;
inline constexpr uint8_t kCommandUdpAssociate = 3;
inline constexpr uint8_t kAddressIPv4 = 1;
inline constexpr uint8_t kAddressName = 3;
inline constexpr uint8_t kAddressIPv6 = 4;
inline constexpr size_t kMaxField = 255;  // one length byte: a name, a user name, a password

}  // namespace socks5

// Where the proxy is asked to connect (or where a datagram goes or came from): an IPv4 or IPv6
// address, or a host name.
struct Socks5Target {
    static Socks5Target FromAddress(const sockaddr* address);  // AF_INET / AF_INET6 only
    static Socks5Target FromName(std::string name, uint16_t port);

    uint8_t addressType = 0;  // 1 IPv4, 3 name, 4 IPv6; 0 = unusable
    std::string address;      // 4 or 16 address bytes, or the name
    uint16_t port = 0;        // host order
};

namespace socks5 {

// The number of address bytes of an IPv4 or IPv6 address type; 0 for a name or an unknown type.
size_t AddressLength(uint8_t type);
// The target can be written: 4 or 16 address bytes of their type, or a name of 1 to 255 bytes.
bool Writable(const Socks5Target& target);
// Appends ATYP, the address (a name after its length byte) and the port in network order.
// false, and nothing appended, when the target is not Writable.
bool AppendAddress(const Socks5Target& target, std::string* out);

}  // namespace socks5

}  // namespace varnelo::interceptor
