/*
 * Builds the engine's status JSON. StatusSnapshot gathers the upstream, last check and both
 * relays' flow reports under mutex_, then the captured processes and flow owners under
 * statusMutex_, and passes the StatusParts to StatusJson, which appends everything to one string.
 * Field decides on the separating comma from the last character written, so each object or array
 * must be opened before its first member. Process first-seen times and flow owners persist between
 * snapshots in capturedSince_ and flowOwners_, both rebuilt each time so gone entries drop out.
 */
#include "interceptor/status_snapshot.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <set>

#include "base/executable_name.h"
#include "interceptor/capture/socket_owners.h"
#include "interceptor/common/event_loop.h"
#include "interceptor/common/json_text.h"
#include "interceptor/engine_context.h"

namespace varnelo::interceptor {
namespace {

// How long a snapshot waits for each relay's thread to describe its flows.
constexpr int kRelayAnswerMs = 500;

// A comma goes in unless '{' was just written, i.e. unless this is the object's first member; out
// must not be empty, and names are written unescaped.
void Field(std::string& out, const char* name) {
    if (out.back() != '{') out += ',';
    out += '"';
    out += name;
    out += "\":";
}

// Signed and unsigned overloads print each value in its own type; callers wrap other integers, as
// in int64_t{1}, since an int would match both.
void Number(std::string& out, const char* name, int64_t value) {
    Field(out, name);
    out += std::to_string(value);
}

void Number(std::string& out, const char* name, uint64_t value) {
    Field(out, name);
    out += std::to_string(value);
}

void String(std::string& out, const char* name, std::string_view value) {
    Field(out, name);
    out += JsonString(value);
}

void Totals(std::string& out, const char* name, const FlowTotals& totals) {
    Field(out, name);
    out += '{';
    Number(out, "flows", totals.flows);
    Number(out, "up", totals.bytesUp);
    Number(out, "down", totals.bytesDown);
    out += '}';
}

// A missing check writes null; a malformed address outranks a failure reason, and only neither
// gives "ok".
void Check(std::string& out, const std::optional<ProxyCheckRecord>& check) {
    Field(out, "check");
    if (!check) {
        out += "null";
        return;
    }
    out += '{';
    String(out, "outcome",
           check->malformed ? std::string_view("proxy_address_malformed")
           : check->failure ? FailureKey(*check->failure)
                            : std::string_view("ok"));
    String(out, "detail", check->detail);
    String(out, "upstream", check->upstream);
    Number(out, "ms", check->ms);
    Number(out, "at", check->atMs);
    out += '}';
}

}  // namespace

// Wall-clock milliseconds since 1970 for the `at` and `since` fields; ages use the steady clock
// instead.
int64_t WallClockMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string StatusJson(const StatusParts& parts) {
    std::string out = "{";
    // 1 KiB plus about 160 bytes per listed item, e.g. 10 flows and 2 processes reserve 2944
    // bytes, so large snapshots append without repeated reallocation.
    out.reserve(1024 + 160 * (parts.flows.size() + parts.processes.size() + parts.failures.size()));
    Number(out, "version", int64_t{1});
    Number(out, "at", parts.atMs);
    Field(out, "complete");
    out += parts.complete ? "true" : "false";
    String(out, "capture", parts.capture);
    String(out, "upstream", parts.upstream);
    Check(out, parts.check);
    Field(out, "processes");
    out += '[';
    for (const CapturedProcess& process : parts.processes) {
        if (out.back() != '[') out += ',';
        out += '{';
        Number(out, "pid", int64_t{process.pid});
        String(out, "name", process.name);
        Number(out, "since", process.sinceMs);
        out += '}';
    }
    out += ']';
    Field(out, "flows");
    out += '[';
    for (size_t i = 0; i < parts.flows.size(); ++i) {
        const FlowStatus& flow = parts.flows[i];
        if (out.back() != '[') out += ',';
        out += '{';
        // Owners match flows by index; a flow beyond the owners list gets 0, meaning unknown.
        Number(out, "pid", int64_t{i < parts.owners.size() ? parts.owners[i] : 0});
        String(out, "protocol", flow.udp ? "udp" : "tcp");
        String(out, "destination", flow.destination);
        Number(out, "up", flow.bytesUp);
        Number(out, "down", flow.bytesDown);
        // Clamped at 0 so a flow started after the steady reading cannot show a negative age.
        Number(out, "ageMs", std::max<int64_t>(0, parts.nowSteadyMs - flow.startedMs));
        String(out, "state", flow.state);
        out += '}';
    }
    out += ']';
    Field(out, "totals");
    out += '{';
    Totals(out, "tcp", parts.tcp);
    Totals(out, "udp", parts.udp);
    out += '}';
    Field(out, "failures");
    out += '[';
    for (const FailureEntry& failure : parts.failures) {
        if (out.back() != '[') out += ',';
        out += '{';
        String(out, "reason", FailureKey(failure.reason));
        String(out, "text", FailureText(failure.reason));
        String(out, "detail", failure.detail);
        Number(out, "at", failure.atMs);
        out += '}';
    }
    out += ']';
    Field(out, "failureCounts");
    out += '{';
    // One member per reason in enum order, so reasons with a zero count still appear.
    for (size_t i = 0; i < parts.failureCounts.size(); ++i) {
        Number(out, std::string(FailureKey(static_cast<FailureReason>(i))).c_str(),
               parts.failureCounts[i]);
    }
    // Closes failureCounts and then the outer object.
    out += "}}";
    return out;
}

std::string EngineContext::StatusSnapshot() {
    StatusParts parts;
    parts.atMs = WallClockMs();
    (void)Error();  // folds the UDP the kernel refused since the last look into the failures
    // nullopt means that relay did not answer in time; an absent relay counts as an answered,
    // empty report.
    std::optional<FlowReport> tcp, udp;
    {
        std::lock_guard lock(mutex_);
        if (upstream_) parts.upstream = upstream_->host + ":" + std::to_string(upstream_->port);
        parts.check = lastCheck_;
        // The relays stay while the lock is held; their threads never take it.
        tcp = relay_ ? relay_->Report(kRelayAnswerMs) : FlowReport{};
        udp = udp_ ? udp_->Relay().Report(kRelayAnswerMs) : FlowReport{};
    }
    parts.nowSteadyMs = EventLoop::NowMs();
    // False when either relay timed out; the other relay's flows are still listed.
    parts.complete = tcp && udp;
    for (auto* report : {&tcp, &udp}) {
        if (!*report) continue;
        FlowTotals& totals = report == &tcp ? parts.tcp : parts.udp;
        // Ended totals come from the report and each live flow is added, so the totals cover the
        // whole run.
        totals = (*report)->ended;
        for (FlowStatus& flow : (*report)->live) {
            totals.Add(flow);
            parts.flows.push_back(std::move(flow));
        }
    }
    std::vector<pid_t> pids;
    if (auto capture = CaptureNow()) {
        parts.capture = std::string(capture->Name());
        pids = capture->CapturedProcesses();
    }
    std::sort(pids.begin(), pids.end());
    // Guards capturedSince_ and flowOwners_, which NoteCaptured also touches; mutex_ was released
    // above, so both locks are never held together here.
    std::lock_guard lock(statusMutex_);
    // Processes that are gone (or never had an executable) are left out and forgotten.
    std::map<pid_t, int64_t> since;
    for (pid_t pid : pids) {
        std::string name = ExecutableName(pid);
        if (name.empty()) continue;
        auto known = capturedSince_.find(pid);
        // A process seen before keeps its first time; a new one gets this snapshot's time.
        int64_t first = known != capturedSince_.end() ? known->second : parts.atMs;
        since[pid] = first;
        parts.processes.push_back({pid, std::move(name), first});
    }
    // Replacing the map forgets pids not captured now, so a reused pid starts with a new time.
    capturedSince_ = std::move(since);
    FindFlowOwners(parts.flows, pids, parts.owners);
    parts.failures = failures_.Recent();
    // Index i is the count for reason i, as StatusJson reads them back.
    for (size_t i = 0; i < static_cast<size_t>(FailureReason::kCount); ++i) {
        parts.failureCounts.push_back(failures_.Count(static_cast<FailureReason>(i)));
    }
    return StatusJson(parts);
}

// Owners found once are kept per flow (its program end and start), so that a snapshot looks up
// only the flows that are new since the last one.
void EngineContext::FindFlowOwners(const std::vector<FlowStatus>& flows,
                                   const std::vector<pid_t>& candidates,
                                   std::vector<pid_t>& owners) {
    std::map<std::string, pid_t> known;
    std::vector<SocketQuery> queries;
    std::vector<size_t> asked;
    owners.assign(flows.size(), 0);
    std::vector<std::string> keys(flows.size());
    for (size_t i = 0; i < flows.size(); ++i) {
        // E.g. a TCP flow started at 5000 gets "t<address>@5000", so a later flow reusing the same
        // address gets a different key.
        keys[i] = (flows[i].udp ? "u" : "t") + KernelSocketAddress(flows[i].program) + "@" +
                  std::to_string(flows[i].startedMs);
        if (auto found = flowOwners_.find(keys[i]); found != flowOwners_.end()) {
            owners[i] = found->second;
            continue;
        }
        queries.push_back({flows[i].udp, flows[i].program, flows[i].engine, 0});
        asked.push_back(i);
    }
    // Skipped when no flow is new or no captured process can own one.
    if (!queries.empty() && !candidates.empty()) FindSocketOwners(queries, candidates);
    // asked maps each query back to its flow's index.
    for (size_t q = 0; q < queries.size(); ++q) owners[asked[q]] = queries[q].owner;
    // Unknown owners are asked again next time (the process may show up in the capture later).
    for (size_t i = 0; i < flows.size(); ++i) {
        // Only known owners are kept, and the map is rebuilt so ended flows drop out.
        if (owners[i] != 0) known[keys[i]] = owners[i];
    }
    flowOwners_ = std::move(known);
}

void EngineContext::NoteCaptured(pid_t pid) {
    std::lock_guard lock(statusMutex_);
    // emplace leaves an existing time in place, so the first notice of a pid wins.
    capturedSince_.emplace(pid, WallClockMs());
}

}  // namespace varnelo::interceptor
