// The layout of the maps of the Wine programs (wine.bpf.c), shared by the kernel programs and the
// engine. Plain C with fixed-size fields.
#ifndef VARNELO_INTERCEPTOR_BPF_WINE_SHARED_H
#define VARNELO_INTERCEPTOR_BPF_WINE_SHARED_H

#include <linux/types.h>

#define VN_MAX_WINE_PROCESSES 65536
#define VN_MAX_WINE_SERVERS 4096
#define VN_MAX_PIPES 65536
#define VN_COMM_BYTES 16  // the kernel's command name (15 bytes) and its end

// What a process is to Wine (vn_wine_procs): a kind, and whether it was made by fork from a Wine
// process and has not executed a program of its own since. A fork keeps the kind (wineserver
// forks itself into the background without an exec).
#define VN_WINE_LOADER 2      // runs a Windows program (its exec was a Wine loader)
#define VN_WINE_SERVER 3      // a wineserver
#define VN_WINE_KIND 0xff     // the kind's bits
#define VN_WINE_FORKED 0x100  // forked from a Wine process, no exec of its own yet

// The first 15 bytes of a registered name, letters A-Z folded, zero-padded (vn_wine_names).
struct vn_comm {
    char text[VN_COMM_BYTES];
};

// A Wine process the kernel captured because its new command name fits a registered name: the
// engine confirms it or releases it from the process's Windows name (vn_wine_events).
struct vn_wine_event {
    __u32 tgid;
    __u32 reserved;
};

#endif
