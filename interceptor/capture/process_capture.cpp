/*
 * Chooses the process capture once. Unless the build lacks eBPF or VARNELO_CAPTURE is "nftables",
 * the eBPF capture is tried first, with the routes set before it opens; when it opens, the
 * fallback's nftables leftovers are removed. Otherwise the cgroup and nftables capture is opened,
 * the eBPF leftovers are removed, and it records why eBPF was not used. When neither opens, the
 * error names both reasons.
 */
#include "interceptor/capture/process_capture.h"

#include <cstdlib>

#include "interceptor/capture/bpf_capture.h"
#include "interceptor/capture/cgroup_capture.h"

namespace varnelo::interceptor {

bool BpfCaptureBuilt() { return VARNELO_HAVE_BPF != 0; }

std::unique_ptr<ProcessCapture> OpenProcessCapture(uint16_t port, const CaptureRoutes& routes,
                                                   uint32_t mark, const std::string& stateDir,
                                                   std::string* error) {
    // Stays "not built" in builds without eBPF; the fallback reports it and so does the error.
    std::string bpfReason = "not built";
#if VARNELO_HAVE_BPF
    // VARNELO_CAPTURE=nftables switches the capture in the kernel off (tests of the fallback).
    const char* choice = std::getenv("VARNELO_CAPTURE");
    if (choice && std::string_view(choice) == "nftables") {
        bpfReason = "switched off (VARNELO_CAPTURE=nftables)";
    } else {
        auto bpf = std::make_unique<BpfCapture>();
        // The routes are applied before Open, so the capture opens with them; their error is not
        // asked for.
        bpf->SetRoutes(routes, nullptr);
        if (bpf->Open(port, &bpfReason)) {
            // What a crashed engine of the fallback kind left behind goes too.
            if (auto cgroups = Cgroup2::Discover(nullptr)) {
                Nftables nft;
                RemoveLeftovers(*cgroups, nft, stateDir);
            }
            return bpf;
        }
    }
#endif
    auto fallback = std::make_unique<CgroupCapture>(mark, stateDir);
    fallback->SetRoutes(routes, nullptr);
    std::string reason;
    if (fallback->Open(port, &reason)) {
        if (auto bpffs = BpfFileSystem(nullptr)) RemoveBpfLeftovers(*bpffs);
        fallback->SetWhyNotBpf(bpfReason);
        return fallback;
    }
    if (error)
        *error = "the process capture cannot be prepared: " + reason + " (eBPF: " + bpfReason + ")";
    return nullptr;
}

}  // namespace varnelo::interceptor
