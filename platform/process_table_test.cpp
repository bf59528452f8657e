/*
 * Tests the system process table through its public interface, using sleeper children with chosen
 * executable names. It covers lookup by name and by pid, two processes sharing a name, a deleted
 * executable and a zombie. The table comes from MakeSystemProcessTable: the event-driven one as
 * root, the scanning one otherwise.
 */
#include "platform/process_table.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "platform/sleeper_fixture.h"

namespace varnelo {
namespace {

// Keeps Snapshot's order; callers compare the whole vector, so the order of the pids matters.
std::vector<std::uint32_t> PidsNamed(ProcessTable& table, const std::string& utf8) {
    std::vector<std::uint32_t> pids;
    for (const ProcessEntry& e : table.Snapshot()) {
        if (e.exeName == Utf8ToUtf16(utf8)) pids.push_back(e.pid);
    }
    return pids;
}

// A freshly spawned child shows the parent's executable until its exec has run.
void WaitForExec(ProcessTable& table, pid_t pid, const std::string& utf8) {
    // At most 200 tries of 5 ms; it gives up without a word and lets the test's expectations
    // report it.
    for (int i = 0; i < 200 && table.ExeNameOf(pid) != Utf8ToUtf16(utf8); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

TEST(ProcessTable, ListsProcessesByTheBaseNameOfTheirExecutable) {
    auto table = MakeSystemProcessTable();
    Sleepers sleepers;
    // The leading blank cannot come through the command-line fall back, which cuts at the first
    // space, so this name must come from the executable's link.
    const std::string names[] = {"Tool9.EXE", " lead blank", "名字.bin"};
    std::vector<pid_t> started;
    for (const std::string& name : names) {
        started.push_back(sleepers.Start(name));
        ASSERT_GT(started.back(), 0);
        WaitForExec(*table, started.back(), name);
    }
    pid_t second = sleepers.Start(names[0]);
    WaitForExec(*table, second, names[0]);

    EXPECT_EQ(PidsNamed(*table, names[0]),
              (std::vector<std::uint32_t>{std::uint32_t(started[0]), std::uint32_t(second)}));
    for (std::size_t i = 0; i < std::size(names); ++i) {
        EXPECT_EQ(table->ExeNameOf(started[i]), Utf8ToUtf16(names[i]));
    }
    // The test binary's own name must equal the base name of its /proc/self/exe link.
    EXPECT_EQ(table->ExeNameOf(::getpid()),
              Utf8ToUtf16(std::filesystem::read_symlink("/proc/self/exe").filename().string()));
    sleepers.Stop(second);
    // Once the sleeper is stopped, ExeNameOf has nothing for its pid.
    EXPECT_FALSE(table->ExeNameOf(second).has_value());
    EXPECT_EQ(PidsNamed(*table, names[0]), (std::vector<std::uint32_t>{std::uint32_t(started[0])}));
}

TEST(ProcessTable, DeletedExecutableKeepsItsName) {
    auto table = MakeSystemProcessTable();
    Sleepers sleepers;
    pid_t pid = sleepers.Start("gone");
    ASSERT_GT(pid, 0);
    WaitForExec(*table, pid, "gone");
    // Removing the file makes the kernel's exe link end in " (deleted)", which the table strips,
    // so the plain name is still expected.
    std::filesystem::remove(sleepers.PathOf("gone"));
    EXPECT_EQ(table->ExeNameOf(pid), Utf8ToUtf16("gone"));
    EXPECT_EQ(PidsNamed(*table, "gone"), (std::vector<std::uint32_t>{std::uint32_t(pid)}));
}

TEST(ProcessTable, ProcessWithoutExecutableIsNamedByItsShortName) {
    // A zombie has no executable and an empty command line; its short name still shows.
    auto table = MakeSystemProcessTable();
    Sleepers sleepers;
    pid_t pid = sleepers.Start("zombie.bin");
    ASSERT_GT(pid, 0);
    WaitForExec(*table, pid, "zombie.bin");
    ::kill(pid, SIGKILL);  // not reaped until the fixture goes
    std::error_code error;
    // Waits until the exe link cannot be read, which shows the child has become a zombie, so the
    // name must come from the short command name; "zombie.bin" fits within its 15 bytes.
    for (int i = 0; i < 200; ++i) {
        if (std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error).empty())
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(table->ExeNameOf(pid), Utf8ToUtf16("zombie.bin"));
}

}  // namespace
}  // namespace varnelo
