/*
 * Builds Socks5Target values from socket addresses or host names and writes a target in the SOCKS5
 * address form: ATYP, the address, then the port. Writable checks a target's length against its
 * type. AppendAddress writes only targets that Writable accepts, so the caller gets the whole
 * field or nothing.
 */
#include "interceptor/proxy/socks5_protocol.h"

#include <cstring>
#include <utility>

#include <netinet/in.h>

namespace varnelo::interceptor {

Socks5Target Socks5Target::FromAddress(const sockaddr* address) {
    Socks5Target target;
    // Any other family leaves addressType at 0, which Writable rejects.
    if (address->sa_family == AF_INET) {
        sockaddr_in in;
        // Copying into a local avoids reading through a pointer of another type or alignment.
        std::memcpy(&in, address, sizeof in);
        target.addressType = socks5::kAddressIPv4;
        // sin_addr is already in network order, so its bytes are stored unchanged, and only the
        // port is converted to host order.
        target.address.assign(reinterpret_cast<const char*>(&in.sin_addr), 4);
        target.port = ntohs(in.sin_port);
    } else if (address->sa_family == AF_INET6) {
        sockaddr_in6 in6;
        std::memcpy(&in6, address, sizeof in6);
        // An IPv4-mapped address goes out as the IPv4 address it stands for.
        if (IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr)) {
            target.addressType = socks5::kAddressIPv4;
            // The IPv4 part of ::ffff:a.b.c.d is its last 4 bytes, which start at offset 12.
            target.address.assign(reinterpret_cast<const char*>(&in6.sin6_addr) + 12, 4);
        } else {
            target.addressType = socks5::kAddressIPv6;
            target.address.assign(reinterpret_cast<const char*>(&in6.sin6_addr), 16);
        }
        target.port = ntohs(in6.sin6_port);
    }
    return target;
}

Socks5Target Socks5Target::FromName(std::string name, uint16_t port) {
    Socks5Target target;
    target.addressType = socks5::kAddressName;
    target.address = std::move(name);
    target.port = port;
    return target;
}

namespace socks5 {

size_t AddressLength(uint8_t type) {
    // A name and an unknown type both give 0, and Writable tells them apart.
    return type == kAddressIPv4 ? 4 : type == kAddressIPv6 ? 16 : 0;
}

bool Writable(const Socks5Target& target) {
    if (target.addressType == kAddressName) {
        // A name goes after a single length byte, so it must be 1 to 255 bytes long.
        return !target.address.empty() && target.address.size() <= kMaxField;
    }
    const size_t length = AddressLength(target.addressType);
    // An address whose byte count does not match its type, such as 5 bytes marked IPv4, is
    // refused.
    return length != 0 && target.address.size() == length;
}

bool AppendAddress(const Socks5Target& target, std::string* out) {
    if (!Writable(target)) return false;
    out->push_back(static_cast<char>(target.addressType));
    // Only a name carries a length byte. For example, "example.com" on port 8080 gives 3, 11, the
    // 11 bytes, then 0x1F, 0x90.
    if (target.addressType == kAddressName)
        out->push_back(static_cast<char>(target.address.size()));
    out->append(target.address);
    // The high byte comes first, so port 443 gives 0x01, 0xBB.
    out->push_back(static_cast<char>(target.port >> 8));
    out->push_back(static_cast<char>(target.port & 0xFF));
    return true;
}

}  // namespace socks5

}  // namespace varnelo::interceptor
