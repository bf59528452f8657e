// Naming in the BPF C: snake_case throughout, macros in capitals; `vn_` starts exactly the names
// seen outside their object (maps, programs, global variables the engine sets or reads, and the
// shared headers' types, constants and functions).
//
// The capture's maps that more than one BPF object uses, declared once. capture.bpf.c owns them;
// the other objects declare the same maps and the engine hands them capture.bpf.c's (libbpf
// reuses a map only when its definition is the same). An object writes `VN_CAPTURED_MAP;` for
// each map it uses.
#ifndef VARNELO_INTERCEPTOR_BPF_CAPTURE_MAPS_H
#define VARNELO_INTERCEPTOR_BPF_CAPTURE_MAPS_H

#include "interceptor/capture/bpf/capture_shared.h"
#include "interceptor/capture/bpf/wine_shared.h"

// The settings (one entry).
#define VN_SETTINGS_MAP                   \
    struct {                              \
        __uint(type, BPF_MAP_TYPE_ARRAY); \
        __uint(max_entries, 1);           \
        __type(key, __u32);               \
        __type(value, struct vn_config);  \
    } vn_settings SEC(".maps")

// Captured processes: tgid -> how they became captured.
#define VN_CAPTURED_MAP                       \
    struct {                                  \
        __uint(type, BPF_MAP_TYPE_HASH);      \
        __uint(max_entries, VN_MAX_CAPTURED); \
        __type(key, __u32);                   \
        __type(value, __u32);                 \
    } vn_captured SEC(".maps")

// Registered names (letters A-Z folded).
#define VN_NAMES_MAP                       \
    struct {                               \
        __uint(type, BPF_MAP_TYPE_HASH);   \
        __uint(max_entries, VN_MAX_NAMES); \
        __type(key, struct vn_name);       \
        __type(value, __u32);              \
    } vn_names SEC(".maps")

// The machine's own addresses.
#define VN_LOCAL_MAP                                 \
    struct {                                         \
        __uint(type, BPF_MAP_TYPE_HASH);             \
        __uint(max_entries, VN_MAX_LOCAL_ADDRESSES); \
        __type(key, struct vn_address);              \
        __type(value, __u32);                        \
    } vn_local SEC(".maps")

// Sockets that a captured process made or used, and who that was.
#define VN_CAPTURED_SOCKETS_MAP                \
    struct {                                   \
        __uint(type, BPF_MAP_TYPE_SK_STORAGE); \
        __uint(map_flags, BPF_F_NO_PREALLOC);  \
        __type(key, int);                      \
        __type(value, struct vn_socket_owner); \
    } vn_captured_sockets SEC(".maps")

// What was refused or dropped, by enum vn_refusal.
#define VN_REFUSALS_MAP                          \
    struct {                                     \
        __uint(type, BPF_MAP_TYPE_PERCPU_ARRAY); \
        __uint(max_entries, VN_REFUSAL_KINDS);   \
        __type(key, __u32);                      \
        __type(value, __u64);                    \
    } vn_refusals SEC(".maps")

// A wineserver -> the Windows program whose request it is serving now (0: none), kept by
// wine.bpf.c: wineserver makes the TCP connects of the Windows programs of its prefix.
#define VN_WINE_SERVING_MAP                       \
    struct {                                      \
        __uint(type, BPF_MAP_TYPE_HASH);          \
        __uint(max_entries, VN_MAX_WINE_SERVERS); \
        __type(key, __u32);                       \
        __type(value, __u32);                     \
    } vn_wine_serving SEC(".maps")

#endif
