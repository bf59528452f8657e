// A small network laboratory for tests that need real routing, made of two network namespaces
// joined by a veth pair:
//
//   client namespace (the engine, the captured programs)   remote namespace (destination, proxy)
//   vc 192.0.2.1/24  2001:db8::1/64  ---------------------- vr 192.0.2.2/24  2001:db8::2/64
//                                                          198.51.100.1 2001:db8:1::1  destination
//                                                          198.51.100.2 2001:db8:1::2  SOCKS5 proxy
//                                                          198.51.100.3 2001:db8:1::3  proxy's
//                                                          source
//
// A proxy binds its outgoing connections to the third address, so the destination tells a
// proxied connection (source 198.51.100.3) from a direct one (source 192.0.2.1). The namespaces are
// held by file descriptors only: they vanish with the test process, even when it crashes.
// The proxies are in lab_proxies.h, the test client in lab_client.h. Needs root.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/child_process.h"
#include "testsupport/socket_helpers.h"

namespace varnelo::testsupport::lab {

inline constexpr const char* kClientV4 = "192.0.2.1";
inline constexpr const char* kClientV6 = "2001:db8::1";
inline constexpr const char* kDestinationV4 = "198.51.100.1";
inline constexpr const char* kDestinationV6 = "2001:db8:1::1";
inline constexpr const char* kProxyV4 = "198.51.100.2";
inline constexpr const char* kProxyV6 = "2001:db8:1::2";
inline constexpr const char* kProxySourceV4 = "198.51.100.3";
inline constexpr const char* kProxySourceV6 = "2001:db8:1::3";
inline constexpr uint16_t kDestinationPort = 8080;
inline constexpr uint16_t kProxyPort = 1080;
inline constexpr const char* kProxyUser = "tester";
inline constexpr const char* kProxyPassword = "s3cret:pass";

// The calling thread's network namespace (invalid on failure).
UniqueFd OpenOwnNamespace();

class Namespaces {
  public:
    Namespaces();   // builds the two namespaces and the link; check Ok()
    ~Namespaces();  // returns the calling thread to its namespace
    bool Ok() const { return ok_; }
    const std::string& Error() const { return error_; }
    int Host() const { return host_.Get(); }
    int Client() const { return client_.Get(); }
    int Remote() const { return remote_.Get(); }
    // Moves the calling thread into a namespace; the sockets and threads it makes belong there.
    bool Enter(int netnsFd);

  private:
    bool Build();
    UniqueFd host_, client_, remote_;
    bool ok_ = false;
    std::string error_;
};

// A socket of `type` (SOCK_STREAM: listening) bound to address:port in the namespace `netnsFd`;
// the calling thread returns to where it was. Invalid on failure.
UniqueFd SocketIn(Namespaces& ns, int netnsFd, int type, const std::string& address, uint16_t port);
// A TCP listener made in a given namespace.
UniqueFd ListenIn(Namespaces& ns, int netnsFd, const std::string& address, uint16_t port);

// Tries for up to five seconds to connect to address:port from the namespace `netnsFd`; true
// once it accepts. The calling thread returns to where it was.
bool WaitUntilAccepting(int netnsFd, const std::string& address, uint16_t port);

// The destination: echoes what it gets and records the source address of every connection.
class EchoServer {
  public:
    explicit EchoServer(std::vector<UniqueFd> listeners);
    ~EchoServer();
    std::vector<std::string> Sources() const;  // in order of arrival
    size_t Count() const;
    void Reset();

  private:
    void Run();
    std::vector<UniqueFd> listeners_;
    UniqueFd wake_;
    mutable std::mutex mutex_;
    std::vector<std::string> sources_;
    std::thread thread_;
};

}  // namespace varnelo::testsupport::lab
