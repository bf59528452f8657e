// The engine's status as one UTF-8 JSON text for the program's status line and details window
// (the export SunnyNetStatus): the captured processes, the live connections and UDP associations
// with what they carried, the totals since the start, the capture in use, the upstream's last
// check and the latest failures. EngineContext::StatusSnapshot() builds it; the pieces here are
// what it is made of, so that they can be tested on their own.
//
// {"version":1, "at":<ms since 1970>, "complete":true|false (false: a relay did not answer),
//  "capture":"ebpf"|"nftables"|"none", "upstream":"host:port"|"",
//  "check":null|{"outcome":"ok"|<reason key>|"proxy_address_malformed", "detail":"...",
//                "ms":<duration>, "at":<ms since 1970>, "upstream":"host:port"},
//  "processes":[{"pid":1,"name":"...","since":<ms since 1970>}],
//  "flows":[{"pid":1|0,"protocol":"tcp"|"udp","destination":"name:port","up":n,"down":n,
//            "ageMs":n,"state":"connecting"|"handshake"|"relaying"|"ready"|"failed"}],
//  "totals":{"tcp":{"flows":n,"up":n,"down":n},"udp":{...}},
//  "failures":[{"reason":<key>,"text":"...","detail":"...","at":<ms since 1970>}],
//  "failureCounts":{<every reason key>:n}}
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "interceptor/common/failure_reason.h"
#include "interceptor/common/flow_status.h"

namespace varnelo::interceptor {

// What the last check of an upstream found (SetGlobalProxy).
struct ProxyCheckRecord {
    std::string upstream;  // "host:port", never the password
    // nullopt: accepted. A failure reason, or none with `malformed` set.
    std::optional<FailureReason> failure;
    bool malformed = false;
    std::string detail;
    int64_t ms = 0;    // how long the check took
    int64_t atMs = 0;  // when it ended (ms since 1970)
};

struct CapturedProcess {
    pid_t pid = 0;
    std::string name;
    int64_t sinceMs = 0;  // when the engine first knew it captured (ms since 1970)
};

// Everything the text is made of; the flows' owners already found (0: unknown).
struct StatusParts {
    int64_t atMs = 0;
    int64_t nowSteadyMs = 0;  // EventLoop::NowMs() at the time of the reports
    bool complete = true;
    std::string capture = "none";
    std::string upstream;
    std::optional<ProxyCheckRecord> check;
    std::vector<CapturedProcess> processes;
    std::vector<FlowStatus> flows;
    std::vector<pid_t> owners;  // one per flow
    FlowTotals tcp, udp;        // since the start, live flows included
    std::vector<FailureEntry> failures;
    std::vector<uint64_t> failureCounts;  // by reason
};

std::string StatusJson(const StatusParts& parts);

int64_t WallClockMs();

}  // namespace varnelo::interceptor
