// Real SOCKS5 proxies in the remote namespace of the network laboratory (netns_lab.h), started
// from Debian's packages: microsocks and dante-server. Needs root.
#pragma once

#include <cstdint>
#include <string>

#include "testsupport/child_process.h"
#include "testsupport/netns_lab.h"

namespace varnelo::testsupport::lab {

// microsocks in the remote namespace, listening on `listen`:kProxyPort with username
// authentication for kProxyUser and binding its outgoing connections to `source`. Waits until it
// accepts connections.
Child StartProxy(Namespaces& ns, const std::string& listen, const std::string& source);

// dante-server in the remote namespace on kProxyV4:kDantePort, with username authentication for
// kProxyUser (a user that exists only in a private mount namespace of dante's, over copies of
// /etc/passwd and /etc/shadow) and its outgoing connections from kProxySourceV4. Its debug log
// is kept for the test to read. Everything goes with the object.
inline constexpr uint16_t kDantePort = 1081;

struct DanteOptions {
    std::string hosts;  // lines for dante's own /etc/hosts (names only the proxy's side knows)
};

class DanteProxy {
  public:
    // Waits until it accepts connections; check Ok().
    explicit DanteProxy(Namespaces& ns, const DanteOptions& options = {});
    ~DanteProxy();
    bool Ok() const { return ok_; }
    const std::string& Error() const { return error_; }
    std::string Log() const;

  private:
    std::string dir_;
    Child child_;
    bool ok_ = false;
    std::string error_;
};

}  // namespace varnelo::testsupport::lab
