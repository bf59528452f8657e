/*
 * Tests the event-driven process table against real child processes started through the Sleepers
 * fixture. It covers processes started and ended after the table was made, an exec that renames a
 * process, events thrown away on purpose, and the fall back to the scanning table when no event
 * socket can be had. Tests in the Root suite need the kernel's process events, so they skip unless
 * run as root; the last non-root test runs as any user. Names are polled with short sleeps because
 * a new child keeps its parent's name until its exec has run.
 */
#include "platform/process_events_linux.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/sleeper_fixture.h"

// Passed to posix_spawn so the spawned shell gets this process's environment.
extern char** environ;

namespace varnelo {
namespace {

// The kernel's process events need CAP_NET_ADMIN: these tests run as root only.
#define REQUIRE_ROOT() \
    if (::geteuid() != 0) GTEST_SKIP() << "needs root (process events)"

// Goes through the real opener, so the result is null when the socket cannot be opened or
// subscribed.
std::unique_ptr<EventProcessTable> OpenEventTable() {
    return EventProcessTable::Open(OpenProcessEventSocket);
}

// Gives the first entry with that pid, in UTF-8, and nullopt when the pid is not listed, so a test
// can tell an absent process from a wrongly named one.
std::optional<std::string> NameIn(const std::vector<ProcessEntry>& entries, pid_t pid) {
    for (const ProcessEntry& e : entries) {
        if (e.pid == std::uint32_t(pid)) return Utf16ToUtf8(e.exeName);
    }
    return std::nullopt;
}

// A new child shows its parent's name until its exec has run: ask again for a while.
bool ShowsUp(ProcessTable& table, pid_t pid, const std::string& name) {
    // 400 tries with 5 ms sleeps allow at least two seconds for the exec to show in the table.
    for (int i = 0; i < 400; ++i) {
        if (NameIn(table.Snapshot(), pid) == name) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

void WaitUntilExecuted(pid_t pid, const std::string& name) {
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    std::error_code error;
    // With an error_code, read_symlink gives an empty path on failure, so the loop keeps trying;
    // after 400 tries it gives up without a word, and the caller's assertions then show the
    // failure.
    for (int i = 0; i < 400 && std::filesystem::read_symlink(link, error).filename() != name; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

TEST(EventProcessTableRoot, FollowsProcessesStartedAndEndedAfterItWasMade) {
    REQUIRE_ROOT();
    auto table = OpenEventTable();
    ASSERT_NE(table, nullptr);
    Sleepers sleepers;
    // Upper case, a dot and non-ASCII bytes check that names go through the UTF-16 table
    // unchanged.
    const std::string names[] = {"Tool9.EXE", "名字.bin"};
    std::vector<pid_t> pids;
    for (const std::string& name : names) {
        pids.push_back(sleepers.Start(name));
        ASSERT_GT(pids.back(), 0);
    }
    for (std::size_t i = 0; i < std::size(names); ++i)
        EXPECT_TRUE(ShowsUp(*table, pids[i], names[i])) << names[i];

    // A thread is not a process.
    std::atomic<pid_t> threadId{0};
    std::atomic<bool> done{false};
    // The snapshot is taken while the thread still runs, so its id must be left out because it is
    // a thread, not because it has ended.
    std::thread thread([&] {
        threadId = ::gettid();
        while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    while (threadId == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::vector<ProcessEntry> entries = table->Snapshot();
    done = true;
    thread.join();
    EXPECT_FALSE(NameIn(entries, threadId).has_value());
    // The test's own process existed before the table was made, so its entry comes from the first
    // /proc scan.
    EXPECT_TRUE(NameIn(entries, ::getpid()).has_value());
    EXPECT_TRUE(
        std::is_sorted(entries.begin(), entries.end(),
                       [](const ProcessEntry& a, const ProcessEntry& b) { return a.pid < b.pid; }));

    // The exit is reported before the parent can reap the child.
    sleepers.Stop(pids[0]);
    entries = table->Snapshot();
    EXPECT_FALSE(NameIn(entries, pids[0]).has_value());
    // Only the stopped pid is removed; the other sleeper keeps its name.
    EXPECT_EQ(NameIn(entries, pids[1]), names[1]);
}

TEST(EventProcessTableRoot, ExecShowsTheNewName) {
    REQUIRE_ROOT();
    auto table = OpenEventTable();
    ASSERT_NE(table, nullptr);
    Sleepers files;  // only for its private folder
    const std::string dir = std::filesystem::path(files.PathOf("x")).parent_path();
    // Copies give the shell and the sleeper names no other process has, so each name the table
    // shows can only come from this child.
    std::filesystem::copy_file("/bin/sh", dir + "/Parent9");
    std::filesystem::copy_file("/bin/sleep", dir + "/Child7");
    // The shell waits for a line on its input, then becomes the sleeper.
    int pipeFds[2];
    // With O_CLOEXEC neither pipe end reaches the child except the read end, which adddup2 puts on
    // standard input.
    ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[0], 0);
    std::string arg0 = dir + "/Parent9", arg1 = "-c",
                arg2 = "read line; exec " + dir + "/Child7 600";
    char* argv[] = {arg0.data(), arg1.data(), arg2.data(), nullptr};
    pid_t pid = -1;
    ASSERT_EQ(::posix_spawn(&pid, arg0.c_str(), &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[0]);

    // Until a line is written, the child runs the copied shell, so it must show as Parent9.
    EXPECT_TRUE(ShowsUp(*table, pid, "Parent9"));
    // Writing the line ends the shell's read, and it execs Child7 under the same pid.
    ASSERT_EQ(::write(pipeFds[1], "go\n", 3), 3);
    EXPECT_TRUE(ShowsUp(*table, pid, "Child7"));
    ::close(pipeFds[1]);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    // After SIGKILL and waitpid the pid must be gone from the table.
    EXPECT_FALSE(NameIn(table->Snapshot(), pid).has_value());
}

TEST(EventProcessTableRoot, LostEventsGiveACorrectTable) {
    REQUIRE_ROOT();
    Sleepers sleepers;
    pid_t before = sleepers.Start("Before.bin");
    ASSERT_GT(before, 0);
    // Waits for the exec so that the first scan records Before.bin rather than the parent's name.
    WaitUntilExecuted(before, "Before.bin");
    auto table = OpenEventTable();
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(NameIn(table->Snapshot(), before), "Before.bin");  // from the first scan

    // Both the start of one and the end of the other go missing with the events.
    pid_t after = sleepers.Start("After.bin");
    ASSERT_GT(after, 0);
    WaitUntilExecuted(after, "After.bin");
    sleepers.Stop(before);
    // The discarded events hold both the start of After.bin and the end of Before.bin, so only a
    // rebuild from /proc can list them correctly.
    table->LoseEventsForTest();

    std::vector<ProcessEntry> entries = table->Snapshot();
    EXPECT_EQ(NameIn(entries, after), "After.bin");
    EXPECT_FALSE(NameIn(entries, before).has_value());
    // And events are followed again afterwards.
    sleepers.Stop(after);
    // The exit of After.bin is seen only if events are followed again after the rebuild.
    EXPECT_FALSE(NameIn(table->Snapshot(), after).has_value());
}

TEST(EventProcessTable, WithoutEventsTheTableScansProc) {
    // An opener that gives -1 makes MakeSystemProcessTableWith fall back to the scanning table,
    // which the dynamic_cast checks; this test needs no root.
    auto table = MakeSystemProcessTableWith([] { return -1; });
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(dynamic_cast<EventProcessTable*>(table.get()), nullptr);
    Sleepers sleepers;
    pid_t pid = sleepers.Start("Late.bin");
    ASSERT_GT(pid, 0);
    // The process started after the table was made; the scanning table finds it because it lists
    // /proc on every call.
    EXPECT_TRUE(ShowsUp(*table, pid, "Late.bin"));
    EXPECT_EQ(table->ExeNameOf(pid), Utf8ToUtf16("Late.bin"));
    sleepers.Stop(pid);
    EXPECT_FALSE(NameIn(table->Snapshot(), pid).has_value());
}

TEST(EventProcessTableRoot, SystemTableUsesEventsAsRoot) {
    REQUIRE_ROOT();
    // As root the real opener must succeed, so this fails instead of skipping when the kernel
    // gives no process events.
    auto table = MakeSystemProcessTable();
    EXPECT_NE(dynamic_cast<EventProcessTable*>(table.get()), nullptr);
}

}  // namespace
}  // namespace varnelo
