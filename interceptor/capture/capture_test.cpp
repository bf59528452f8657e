/*
 * Unit tests for the capture's helpers, some pure and some run against the live system. The
 * parsers (mountinfo, /proc/PID/cgroup, engine names, executable-name folding, relative paths) and
 * the nft batch builder are checked against tables of inputs and expected results, and each
 * failing case is printed beside its assertion. The process tests fork a child that execs
 * /bin/sleep and poll until its executable name has changed. They then look the child up by name,
 * and kill and reap it at the end.
 */
#include "interceptor/capture/cgroup_capture.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <set>

#include "base/executable_name.h"
#include "interceptor/capture/bpf_capture.h"
#include "interceptor/capture/capture_io.h"
#include "interceptor/capture/cgroup2.h"
#include "interceptor/capture/name_watch.h"
#include "interceptor/capture/nft_rules.h"

namespace varnelo::interceptor {
namespace {

// A hybrid layout: a tmpfs at /sys/fs/cgroup, a v1 cpu hierarchy under it and the unified
// hierarchy beside that. Only the last line's filesystem type, the field after the " - "
// separator, is cgroup2.
constexpr const char* kHybridMountinfo =
    "22 1 0:21 / /sys rw,nosuid - sysfs sysfs rw\n"
    "31 22 0:28 / /sys/fs/cgroup rw,relatime shared:9 - tmpfs tmpfs rw,mode=755\n"
    "32 31 0:29 / /sys/fs/cgroup/cpu rw,relatime - cgroup cgroup rw,cpu\n"
    "41 31 0:38 / /sys/fs/cgroup/unified rw,relatime shared:10 master:3 - cgroup2 cgroup2 rw\n";

TEST(FindCgroup2Mount, FindsTheCgroup2LineAmongOthers) {
    // Each case pairs a mountinfo text with the mount point expected. The kernel's octal escape
    // \040 in a mount point must come back as a space. Text with only v1 or tmpfs mounts, or no
    // text at all, gives nullopt.
    struct Case {
        const char* mountinfo;
        std::optional<std::string> expected;
    } cases[] = {
        {kHybridMountinfo, "/sys/fs/cgroup/unified"},
        {"30 22 0:26 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw,nsdelegate\n", "/sys/fs/cgroup"},
        {"30 22 0:26 / /mnt/my\\040cg rw - cgroup2 none rw\n", "/mnt/my cg"},
        // "cgroup2" as a mount point or source must not be mistaken for the type.
        {"30 22 0:26 / /cgroup2 rw - tmpfs cgroup2 rw\n", std::nullopt},
        {"32 31 0:29 / /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(FindCgroup2Mount(c.mountinfo), c.expected) << c.mountinfo;
}

// Only ASCII A to Z are lowered. A name of 255 bytes passes and one of 256 is refused, as are the
// empty name, a name with a slash and one with an embedded NUL. The NUL case is built with an
// explicit length so that the NUL is kept.
TEST(FoldedExecutableName, FoldsOnlyAToZAndRefusesWhatCannotBeAFileName) {
    struct Case {
        std::string name;
        std::optional<std::string> expected;
    } cases[] = {
        {"Game.EXE", "game.exe"},
        {"\xe6\xb8\xb8\xe6\x88\x8f"
         "A",
         "\xe6\xb8\xb8\xe6\x88\x8f"
         "a"},  // other bytes kept as they are
        {std::string(255, 'X'), std::string(255, 'x')},
        {std::string(256, 'x'), std::nullopt},  // the kernel's key holds 255 bytes and the end
        {"", std::nullopt},
        {"bin/game", std::nullopt},
        {std::string("ga\0me", 5), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(FoldedExecutableName(c.name), c.expected) << c.name;
}

// The result climbs one ".." for each component of the base that the target does not share: from
// /sys/fs/cgroup to /mnt/cg2/x that is three. A trailing slash on the base is ignored, and a
// shared name prefix (cgroup, cgroupx) is not a common component. Equal paths give the empty
// string.
TEST(RelativePath, WalksUpWhereTheTargetLiesOutside) {
    struct Case {
        const char* base;
        const char* target;
        const char* expected;
    } cases[] = {
        {"/sys/fs/cgroup", "/sys/fs/cgroup/unified/varnelo-1-2-3", "unified/varnelo-1-2-3"},
        {"/sys/fs/cgroup", "/sys/fs/cgroup/varnelo-1-2-3", "varnelo-1-2-3"},
        {"/sys/fs/cgroup", "/mnt/cg2/x", "../../../mnt/cg2/x"},
        {"/sys/fs/cgroup/", "/sys/fs/cgroupx/y", "../cgroupx/y"},
        {"/sys/fs/cgroup", "/sys/fs/cgroup", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(RelativePath(c.base, c.target), c.expected) << c.target;
}

// Only the line with hierarchy 0 and an empty controller list counts. Its path is kept as is,
// spaces included, with or without a trailing newline. A "0::" inside another line's path is not a
// match.
TEST(ParseCgroup2Path, ReadsOnlyTheUnifiedLine) {
    EXPECT_EQ(ParseCgroup2Path("4:memory:/a/b\n1:cpu:/\n0::/\n"), "/");
    EXPECT_EQ(ParseCgroup2Path("0::/user.slice/x y\n"), "/user.slice/x y");
    EXPECT_EQ(ParseCgroup2Path("0::/varnelo-1-2-3"), "/varnelo-1-2-3");
    EXPECT_EQ(ParseCgroup2Path("4:memory:/0::/x\n"), std::nullopt);
    EXPECT_EQ(ParseCgroup2Path(""), std::nullopt);
}

// The name is "varnelo", then the pid, start time and third number joined by the separator.
// Parsing must invert it for either separator. It must refuse a missing field, trailing junk, the
// other separator, another prefix, a zero or empty pid, an empty last field and a non-digit.
TEST(EngineName, RoundTripsAndRejectsForeignNames) {
    EngineId id{1234, 987654321ULL, 7};
    EXPECT_EQ(EngineName(id, '-'), "varnelo-1234-987654321-7");
    EXPECT_EQ(ParseEngineName(EngineName(id, '-'), '-'), id);
    EXPECT_EQ(ParseEngineName(EngineName(id, '_'), '_'), id);
    for (const char* foreign : {"varnelo-1234-5", "varnelo-1-2-3x", "varnelo_1_2_3", "other-1-2-3",
                                "varnelo-0-1-1", "varnelo--1-1", "varnelo-1-2-", "varnelo-a-2-3"}) {
        EXPECT_EQ(ParseEngineName(foreign, '-'), std::nullopt) << foreign;
    }
}

// The pid alone does not identify an owner. The same pid with a start time one tick later stands
// for a process that reused it, and a pid outside the kernel's range cannot be alive.
TEST(OwnerAlive, TellsARunningOwnerFromADeadOneWithTheSamePid) {
    auto start = ProcessStartTime(::getpid());
    ASSERT_TRUE(start);
    EXPECT_TRUE(OwnerAlive({::getpid(), *start, 1}));
    EXPECT_FALSE(OwnerAlive({::getpid(), *start + 1, 1}));  // the pid reused by someone else
    EXPECT_FALSE(OwnerAlive({0x3ffffff, *start, 1}));       // above any pid the kernel hands out
}

TEST(BuildRuleset, RedirectsTheCgroupsTcpButLetsLocalAndMarkedTrafficPass) {
    // Fields by position: table, cgroup path relative to the cgroup2 mount, then the values that
    // appear in the batch as the socket level, the exempting mark and the redirect port, and the
    // capture-everything flag.
    CaptureRules rules{"varnelo_1_2_3", "unified/varnelo-1-2-3", 1, 0x564e4c4f, 40123, false};
    std::string batch = BuildRuleset(rules);
    auto at = [&](const char* text) { return batch.find(text); };
    ASSERT_NE(at("table inet varnelo_1_2_3 {"), std::string::npos) << batch;
    EXPECT_NE(at("type nat hook output priority -100; policy accept;"), std::string::npos);
    EXPECT_NE(at("socket cgroupv2 level 1 \"unified/varnelo-1-2-3\" jump captured"),
              std::string::npos);
    // The exemptions come before the redirect, or they would never be reached.
    size_t local = at("fib daddr type local return");
    size_t mark = at("meta mark 0x564e4c4f return");
    size_t redirect = at("meta l4proto tcp redirect to :40123");
    ASSERT_NE(redirect, std::string::npos);
    // A missing exemption gives npos, the largest size_t, so these comparisons also fail when the
    // exemption is absent.
    EXPECT_LT(local, redirect);
    EXPECT_LT(mark, redirect);
    // Replacing an existing table is one batch: add, delete, define.
    EXPECT_LT(at("add table inet varnelo_1_2_3"), at("delete table inet varnelo_1_2_3"));
}

TEST(BuildRuleset, CaptureAllAndUnknownPortAndUnsafeNames) {
    // With the capture-everything flag set, the chain is jumped to without any cgroup match.
    CaptureRules all{"t1", "unified/x", 1, 1, 80, true};
    std::string batch = BuildRuleset(all);
    EXPECT_EQ(batch.find("socket cgroupv2"), std::string::npos);
    EXPECT_NE(batch.find("    jump captured\n"), std::string::npos);

    // Port 0 leaves nothing to redirect to, so the cgroup's TCP is dropped.
    CaptureRules noPort{"t1", "unified/x", 1, 1, 0, false};
    batch = BuildRuleset(noPort);
    EXPECT_NE(batch.find("meta l4proto tcp drop"), std::string::npos);  // fail closed
    EXPECT_EQ(batch.find("redirect"), std::string::npos);

    // A table name or cgroup path with a space, semicolon, quote or newline, or an empty table
    // name, would change the meaning of the nft text. In each such case the whole batch comes back
    // empty.
    for (CaptureRules bad :
         {CaptureRules{"t 1", "x", 1, 1, 80, false},
          CaptureRules{"t1; flush ruleset", "x", 1, 1, 80, false},
          CaptureRules{"t1", "x\" accept", 1, 1, 80, false},
          CaptureRules{"t1", "x\ny", 1, 1, 80, false}, CaptureRules{"", "x", 1, 1, 80, false}}) {
        EXPECT_EQ(BuildRuleset(bad), "") << bad.table << " " << bad.cgroupRelative;
    }
}

TEST(BuildRuleset, SealedDropsWhatIsNotCarriedAndDnsGoesToTheEngineFirst) {
    // Beyond the fields above: the DNS redirect port 5353 and the sealed flag.
    CaptureRules rules{"t1", "unified/x", 1, 0x10, 80, false, 5353, true};
    std::string batch = BuildRuleset(rules);
    auto at = [&](const char* text) { return batch.find(text); };
    // A local stub resolver is no way around the DNS redirect: it comes before the exemption.
    ASSERT_NE(at("udp dport 53 redirect to :5353"), std::string::npos) << batch;
    EXPECT_LT(at("tcp dport 53 redirect to :5353"), at("fib daddr type local return"));
    // After the nat hook: the cgroup's local and marked traffic passes, the rest is dropped.
    size_t seal = at("type filter hook output priority 0; policy accept;");
    ASSERT_NE(seal, std::string::npos);
    EXPECT_NE(batch.find("socket cgroupv2 level 1 \"unified/x\" jump sealed"), std::string::npos);
    size_t sealed = at("chain sealed {");
    // Both searches start at the sealed chain, so the accept and drop compared are that chain's
    // own.
    EXPECT_LT(batch.find("fib daddr type local accept", sealed), batch.find("    drop\n", sealed));
    EXPECT_EQ(at("udp dport 53 accept"), std::string::npos);

    // Without the engine answering names they go as before; unsealed nothing is dropped.
    rules.dnsPort = 0;
    // `at` captures `batch` by reference, so after reassignment it searches the new batch.
    batch = BuildRuleset(rules);
    EXPECT_NE(at("udp dport 53 accept"), std::string::npos);
    EXPECT_EQ(at("dport 53 redirect"), std::string::npos);
    rules.sealed = false;
    batch = BuildRuleset(rules);
    EXPECT_EQ(at("chain sealed"), std::string::npos);
    EXPECT_EQ(at("drop"), std::string::npos);
}

// The caller's own executable name is looked up, yet its pid must not be returned. The child is
// then found by "SLEEP", so the name is matched without regard to case.
TEST(FindProcessesByName, FindsChildrenByExecutableNameButNeverItself) {
    std::string self = ExecutableName(::getpid());
    ASSERT_FALSE(self.empty());
    auto selves = FindProcessesByName({self});
    EXPECT_EQ(std::find(selves.begin(), selves.end(), ::getpid()), selves.end());
    pid_t child = ::fork();
    if (child == 0) {
        ::execl("/bin/sleep", "sleep", "5", nullptr);
        ::_exit(127);
    }
    ASSERT_GT(child, 0);
    std::vector<pid_t> found;
    // This polls up to 100 times at 10 ms, about a second, for the exec to complete.
    for (int i = 0; i < 100 && std::find(found.begin(), found.end(), child) == found.end(); ++i) {
        ::usleep(10000);  // until the exec has happened
        found = FindProcessesByName({"SLEEP"});
    }
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    EXPECT_NE(std::find(found.begin(), found.end(), child), found.end());
}

// The watcher's scan, as it runs where fanotify is missing: processes running when a name is added
// are handed over at once, later ones by the next scan, and none after the name is removed.
TEST(NameWatcher, ScanHandsOverRunningAndLaterProcessesOfTheName) {
    std::mutex mutex;
    std::set<pid_t> seen;
    // The set is guarded because the watcher may call back from its own scan while the test reads
    // it.
    NameWatcher watcher(
        [&](pid_t pid) {
            std::lock_guard lock(mutex);
            seen.insert(pid);
        },
        false);
    auto startSleep = [] {
        pid_t child = ::fork();
        if (child == 0) {
            ::execl("/bin/sleep", "sleep", "5", nullptr);
            ::_exit(127);
        }
        // Until exec has happened, the child still carries the test binary's name.
        for (int i = 0; i < 100 && ExecutableName(child) != "sleep"; ++i) ::usleep(10000);
        return child;
    };
    auto wasSeen = [&](pid_t pid) {
        std::lock_guard lock(mutex);
        return seen.count(pid) > 0;
    };
    pid_t before = startSleep();
    // Added as "Sleep" and removed as "SLEEP": names are compared without regard to case.
    watcher.Add("Sleep");
    EXPECT_TRUE(wasSeen(before));  // at once, within Add
    pid_t after = startSleep();
    // The next scan is given up to about three seconds.
    for (int i = 0; i < 300 && !wasSeen(after); ++i) ::usleep(10000);
    EXPECT_TRUE(wasSeen(after));
    watcher.Remove("SLEEP");
    EXPECT_TRUE(watcher.Names().empty());
    pid_t removed = startSleep();
    ::usleep(1200000);  // more than two scan intervals
    EXPECT_FALSE(wasSeen(removed));
    for (pid_t child : {before, after, removed}) {
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
    }
}

}  // namespace
}  // namespace varnelo::interceptor
