// Who made a capture's cgroup, nftables table or BPF pins: both captures name what they leave in
// the system after their owner, so that the next engine can tell a dead owner's leftovers from a
// live one's.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace varnelo::interceptor {

// The owner process (pid and start time, which tell a live owner from a dead one even when the
// pid is reused) and a sequence number within the owner.
struct EngineId {
    pid_t pid = 0;
    unsigned long long start = 0;
    unsigned sequence = 0;
    bool operator==(const EngineId&) const = default;
};

// "varnelo<sep><pid><sep><start><sep><sequence>": '-' for cgroups and pin directories, '_' for
// nft tables.
std::string EngineName(const EngineId& id, char separator);
std::optional<EngineId> ParseEngineName(std::string_view name, char separator);

// True while the process that `id` names is still running.
bool OwnerAlive(const EngineId& id);

}  // namespace varnelo::interceptor
