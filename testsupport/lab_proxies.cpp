/*
 * Starts SOCKS5 proxies in the laboratory's remote namespace. StartProxy spawns microsocks and
 * waits until its port accepts connections. DanteProxy fills a temporary directory with copies of
 * the passwd and shadow files carrying the lab user, a danted configuration and an optional hosts
 * file. It then runs danted under unshare, so the bind mounts over /etc stay private to it. Its
 * destructor kills dante's children, then dante, and then removes the directory.
 */
#include "testsupport/lab_proxies.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace varnelo::testsupport::lab {

Child StartProxy(Namespaces& ns, const std::string& listen, const std::string& source) {
    Child proxy =
        SpawnIn(ns.Remote(), {"microsocks", "-i", listen, "-p", std::to_string(kProxyPort), "-u",
                              kProxyUser, "-P", kProxyPassword, "-b", source});
    // The Child is returned whatever the wait gives, so the caller owns the process either way.
    WaitUntilAccepting(ns.Remote(), listen, kProxyPort);
    return proxy;
}

DanteProxy::DanteProxy(Namespaces& ns, const DanteOptions& options) {
    // mkdtemp fills in the XXXXXX in place, so dir holds the created path afterward.
    char dir[] = "/tmp/varnelo-dante.XXXXXX";
    if (!::mkdtemp(dir)) {
        error_ = "mkdtemp failed";
        return;
    }
    dir_ = dir;
    std::string hash;
    {
        // MD5-crypt keeps dante's check cheap; the password is the lab's.
        std::string command = std::string("openssl passwd -1 '") + kProxyPassword + "'";
        // openssl passwd -1 prints one MD5-crypt hash line; the single quotes pass the password to
        // the shell as one word.
        FILE* pipe = ::popen(command.c_str(), "r");
        char line[256] = "";
        if (pipe && std::fgets(line, sizeof line, pipe)) hash = line;
        if (pipe) ::pclose(pipe);
        while (!hash.empty() && (hash.back() == '\n' || hash.back() == '\r')) hash.pop_back();
    }
    if (hash.empty()) {
        error_ = "openssl passwd failed";
        return;
    }
    // Appends extra to a copy of the system file; success is judged by the state of the output
    // stream.
    auto copyWith = [](const char* from, const std::string& to, const std::string& extra) {
        std::ifstream in(from);
        std::ofstream out(to);
        out << in.rdbuf() << extra;
        return static_cast<bool>(out);
    };
    std::string user(kProxyUser);
    // The user gets uid 64998, gid 65534 and no login shell; the shadow line carries the hash and
    // the password aging fields.
    if (!copyWith("/etc/passwd", dir_ + "/passwd",
                  user + ":x:64998:65534::/nonexistent:/usr/sbin/nologin\n") ||
        !copyWith("/etc/shadow", dir_ + "/shadow", user + ":" + hash + ":19000:0:99999:7:::\n")) {
        error_ = "cannot write the user files";
        return;
    }
    ::chmod((dir_ + "/shadow").c_str(), 0640);
    std::ofstream config(dir_ + "/danted.conf");
    config << "logoutput: " << dir_ << "/danted.log\n"
           << "debug: 1\n"
           << "internal: " << kProxyV4 << " port = " << kDantePort << "\n"
           << "external: " << kProxySourceV4 << "\n"
           << "clientmethod: none\nsocksmethod: username\n"
           << "user.privileged: root\nuser.unprivileged: nobody\n"
           << "client pass { from: 0.0.0.0/0 to: 0.0.0.0/0 }\n"
           << "socks pass { from: 0.0.0.0/0 to: 0.0.0.0/0 command: connect udpassociate }\n"
           << "socks pass { from: 0.0.0.0/0 to: 0.0.0.0/0 command: udpreply }\n";
    config.close();
    // unshare with private propagation keeps these bind mounts inside dante's own mount namespace,
    // so the host's /etc is untouched.
    std::string script = "mount --bind " + dir_ + "/passwd /etc/passwd && mount --bind " + dir_ +
                         "/shadow /etc/shadow && ";
    if (!options.hosts.empty()) {
        std::ofstream(dir_ + "/hosts") << "127.0.0.1 localhost\n" << options.hosts;
        script += "mount --bind " + dir_ + "/hosts /etc/hosts && ";
    }
    // unshare and sh each replace themselves by exec, so child_ ends up holding danted's own pid,
    // which the destructor relies on.
    script += "exec danted -f " + dir_ + "/danted.conf -p " + dir_ + "/danted.pid";
    child_ = SpawnIn(ns.Remote(),
                     {"unshare", "--mount", "--propagation", "private", "sh", "-c", script});
    // On failure the error carries danted's debug log for the test to show.
    ok_ = WaitUntilAccepting(ns.Remote(), kProxyV4, kDantePort);
    if (!ok_) error_ = "danted does not accept connections: " + Log();
}

DanteProxy::~DanteProxy() {
    // dante's own children first (by pid), then dante.
    if (child_.pid() > 0) {
        // This file lists the pids forked by dante's main thread. Those workers would outlive
        // dante if only dante were killed.
        std::string path = "/proc/" + std::to_string(child_.pid()) + "/task/" +
                           std::to_string(child_.pid()) + "/children";
        std::ifstream children(path);
        pid_t pid;
        while (children >> pid) ::kill(pid, SIGKILL);
    }
    child_.Kill();
    // rmdir succeeds only on an empty directory, so every file the constructor may have made is
    // unlinked first; unlinking a file that was never made just fails.
    if (!dir_.empty()) {
        for (const char* name :
             {"passwd", "shadow", "hosts", "danted.conf", "danted.log", "danted.pid"}) {
            ::unlink((dir_ + "/" + name).c_str());
        }
        ::rmdir(dir_.c_str());
    }
}

std::string DanteProxy::Log() const {
    // A missing log gives an empty string.
    std::ifstream in(dir_ + "/danted.log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace varnelo::testsupport::lab
