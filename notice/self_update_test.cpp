/*
 * Exercises RunSelfUpdate, DownloadToFile and IsExecutableForThisMachine end to end: the fixture
 * puts the old probe build in a scratch program directory and starts a TLS test server whose
 * routes serve the new build, padded or redirected copies, and payloads that must be refused.
 * RecordingWindow and RecordingBoxes stand in for the user interface and record captions, closes,
 * waits and message boxes. StandIn spawns a child whose pid the update script must outlive before
 * it swaps the program. Outcomes are judged by file contents, which works because old and new
 * builds differ, and by the script pids that Options collects through scriptStarted.
 */
#include "notice/self_update.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

#include "testsupport/recording_boxes.h"
#include "testsupport/scratch_directory.h"
#include "testsupport/test_authority.h"
#include "testsupport/test_http_server.h"

extern char** environ;

namespace varnelo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::ReadBytes;
using testsupport::RecordingBoxes;
using testsupport::WriteBytes;

// Implements UpdateWindow on plain counters and a stop_source, so a test can close the window at a
// chosen moment and then check what the update asked of it.
class RecordingWindow : public UpdateWindow {
  public:
    // Kept in call order, so tests compare the whole sequence, e.g. the in-progress caption
    // followed by the done caption on success.
    void SetCaption(const Text& caption) override { captions.push_back(caption); }
    void Close() override { ++closes; }
    // As the window does it: the work on a thread of its own, the caller waiting. With
    // `closeAfter`, the window is closed that long into the wait.
    void WaitFor(const std::function<void(std::stop_token)>& work) override {
        // Counted before the work starts, so a test sees the wait even when the work fails.
        ++waits;
        // Capturing by reference is sound only because the join below always runs before this
        // method returns.
        std::thread worker([&] { work(stop.get_token()); });
        if (closeAfter) {
            // The sleep runs on the caller's thread while the worker downloads, so the stop lands
            // mid-work.
            std::this_thread::sleep_for(*closeAfter);
            CloseNow();
        }
        // Joining unconditionally makes WaitFor return only after `work` has returned, as
        // UpdateWindow requires, even after a stop request.
        worker.join();
    }
    bool Closing() const override { return closing; }
    // The user closes the window, or the program is told to end.
    void CloseNow() {
        // Closing() turns true together with the stop request, matching the window's own rule that
        // a closing window ends what is left of the update.
        closing = true;
        stop.request_stop();
    }
    std::vector<Text> captions;
    int closes = 0;
    int waits = 0;
    // Empty means the window is never closed by itself during a wait.
    std::optional<std::chrono::milliseconds> closeAfter;
    // Shared by every WaitFor call on this window; once stopped, it stays stopped for later calls.
    std::stop_source stop;
    bool closing = false;
};

// The window closing (the program told to end) while a box is open.
class ClosingBoxes : public RecordingBoxes {
  public:
    explicit ClosingBoxes(RecordingWindow& window) : window_(window) {}
    // Closes the window first and then records the box, so the update sees its window closing
    // right after the box returns.
    MessageAnswer Show(const MessageBoxRequest& request) override {
        window_.CloseNow();
        return RecordingBoxes::Show(request);
    }

  private:
    RecordingWindow& window_;
};

// A child process that stands for the running program until the test ends it.
class StandIn {
  public:
    // posix_spawn with no file actions or attributes; a failed spawn leaves pid 0, which the tests
    // assert against.
    StandIn() {
        std::string sleepPath = "/bin/sleep";
        std::string seconds = "60";
        char* argv[] = {sleepPath.data(), seconds.data(), nullptr};
        // On success posix_spawn stores the child's pid in pid_.
        if (posix_spawn(&pid_, sleepPath.c_str(), nullptr, nullptr, argv, environ) != 0) pid_ = 0;
    }
    ~StandIn() { End(); }
    int pid() const { return pid_; }
    // Safe to call twice: pid_ is zeroed after the first call, and the destructor calls it again.
    void End() {
        if (pid_ <= 0) return;
        kill(pid_, SIGKILL);
        // Reaping matters: an unreaped child stays a zombie that still holds its pid, so the
        // update would go on seeing the process as alive.
        waitpid(pid_, nullptr, 0);
        pid_ = 0;
    }

  private:
    pid_t pid_ = 0;
};

// Waits (bounded) for a child to end; kills it when it does not.
bool Reap(int pid, std::chrono::milliseconds limit) {
    // Polls every 50 ms with WNOHANG and returns true as soon as the child is reaped.
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (waitpid(pid, nullptr, WNOHANG) == pid) return true;
        std::this_thread::sleep_for(50ms);
    }
    // When the limit passes, the child is killed and reaped anyway, so a hung script does not
    // outlive the test; false then fails the caller's expectation.
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return false;
}

// Polls `condition` every 50 ms until it holds or `limit` passes. The condition is tested before
// the clock, so a condition already true returns true even with a zero limit.
template <typename Condition>
bool WaitFor(Condition condition, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

// The other machine's code in an otherwise good executable.
std::string WithMachine(std::string elf, unsigned short machine) {
    // Bytes 18 and 19 of an ELF header are e_machine, written here low byte first as in a
    // little-endian file; 183 becomes 0xB7 then 0x00. The rest of the executable is left intact.
    elf[18] = static_cast<char>(machine & 0xFF);
    elf[19] = static_cast<char>(machine >> 8);
    return elf;
}

// A program directory whose name needs quoting in a shell, holding the old build as the program.
class SelfUpdateTest : public testing::Test {
  protected:
    void SetUp() override {
        // Both builds must be readable and differ, otherwise comparing the program file with
        // either one could not tell which is installed.
        oldBuild_ = ReadBytes(VARNELO_PROBE_OLD);
        newBuild_ = ReadBytes(VARNELO_PROBE_NEW);
        ASSERT_FALSE(oldBuild_.empty());
        ASSERT_NE(oldBuild_, newBuild_);
        // The blank, quotes and non-ASCII characters force the update script to quote the path.
        // The pid keeps parallel test processes apart.
        dir_ = fs::temp_directory_path() /
               ("varnelo notice 'update' 目录 " + std::to_string(getpid()));
        // Clears what a crashed earlier run with the same pid may have left.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        program_ = dir_ / "varnelo-tool";
        WriteBytes(program_, oldBuild_);
        // 0750 is set so the good-download test can check that the replacement keeps the old
        // file's mode.
        fs::permissions(program_, fs::perms(0750));
        ASSERT_TRUE(authority_.ok()) << authority_.error();
        // Routes are registered before Start so that no request can arrive at a server without
        // them.
        Serve();
        ASSERT_TRUE(server_.Start());
    }
    void TearDown() override {
        // Set before Stop so that a /stalls provider still sleeping leaves its loop and the server
        // can shut down.
        ending_ = true;
        server_.Stop();
        std::error_code ignored;
        // The error_code form keeps a failed cleanup from throwing in TearDown.
        fs::remove_all(dir_, ignored);
    }

    // A good program padded at its end to whole reads of 10240 bytes and 3000 more.
    std::string Padded() const {
        // The padding is 30720 + 3000 minus the remainder of size modulo 10240, so the total is
        // always a whole number of 10240-byte reads plus 3000. For a 25000-byte build: 25000 %
        // 10240 = 4520, so the padding is 29200 and the total is 54200 = 5 × 10240 + 3000.
        return newBuild_ + std::string(10240 * 3 + 3000 - newBuild_.size() % 10240, '\0');
    }

    void Serve() {
        auto& routes = server_.Routes();
        routes.Get("/padded", [this](const httplib::Request&, httplib::Response& res) {
            res.set_content(Padded(), "application/octet-stream");
        });
        routes.Get("/good", [this](const httplib::Request&, httplib::Response& res) {
            res.set_content(newBuild_, "application/octet-stream");
        });
        // Addresses with a blank and with characters outside ASCII (the server sees them decoded).
        for (const char* path : {"/new build 9.6", "/新版 9.6"}) {
            routes.Get(path, [this](const httplib::Request&, httplib::Response& res) {
                res.set_content(newBuild_, "application/octet-stream");
            });
        }
        // Redirects that stay on https are followed; one down to plain http is not.
        routes.Get("/moved", [this](const httplib::Request&, httplib::Response& res) {
            res.set_redirect(server_.BaseUrl() + "/good");
        });
        routes.Get("/to-http", [](const httplib::Request&, httplib::Response& res) {
            res.set_redirect("http://127.0.0.1:9/good");
        });
        routes.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
            res.status = 404;
            res.set_content("<html><body>404 Not Found</body></html>", "text/html");
        });
        routes.Get("/server-error", [this](const httplib::Request&, httplib::Response& res) {
            res.status = 500;
            // The body is a valid executable, so only the 500 status can make the update refuse
            // it.
            res.set_content(newBuild_, "application/octet-stream");  // an executable, yet refused
        });
        routes.Get("/empty", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("", "application/octet-stream");
        });
        routes.Get("/text", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("<html>a page, not a program</html>", "text/html");
        });
        routes.Get("/shell", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("#!/bin/sh\necho replaced\n", "application/octet-stream");
        });
        routes.Get("/other-machine", [this](const httplib::Request&, httplib::Response& res) {
            // An ELF header naming another machine, so the check must look beyond the magic bytes.
            res.set_content(WithMachine(newBuild_, 183 /* AArch64 */), "application/octet-stream");
        });
        routes.Get("/truncated-program", [this](const httplib::Request&, httplib::Response& res) {
            // Half an executable: it starts like a program but fails the executable check.
            res.set_content(newBuild_.substr(0, newBuild_.size() / 2), "application/octet-stream");
        });
        // Announces the whole program, sends half of it and drops the connection.
        routes.Get("/cut", [this](const httplib::Request&, httplib::Response& res) {
            res.set_content_provider(newBuild_.size(), "application/octet-stream",
                                     [this](size_t offset, size_t, httplib::DataSink& sink) {
                                         // The first call sends half and returns true. The next
                                         // call comes at a nonzero offset and returns false, which
                                         // makes the server abandon the response short of its
                                         // announced length.
                                         if (offset > 0) return false;
                                         sink.write(newBuild_.data(), newBuild_.size() / 2);
                                         return true;
                                     });
        });
        // Half of the program, then nothing more for a long while (until the test ends).
        routes.Get("/stalls", [this](const httplib::Request&, httplib::Response& res) {
            res.set_content_provider(newBuild_.size(), "application/octet-stream",
                                     [this](size_t offset, size_t, httplib::DataSink& sink) {
                                         // After the first half, it waits up to 1500 × 10 ms = 15
                                         // s, stopping early once the test ends or the client has
                                         // gone, and then aborts the response.
                                         if (offset > 0) {
                                             for (int i = 0;
                                                  i < 1500 && !ending_ && sink.is_writable(); ++i)
                                                 std::this_thread::sleep_for(10ms);
                                             return false;
                                         }
                                         sink.write(newBuild_.data(), newBuild_.size() / 2);
                                         return true;
                                     });
        });
        // The same without a length: chunks, then a connection closed before the last chunk.
        routes.Get("/cut-chunked", [this](const httplib::Request&, httplib::Response& res) {
            res.set_chunked_content_provider("application/octet-stream",
                                             [this](size_t offset, httplib::DataSink& sink) {
                                                 // Without a length, the client can only tell the
                                                 // body was cut by the missing terminating chunk,
                                                 // which returning false here never sends.
                                                 if (offset > 0) return false;
                                                 sink.write(newBuild_.data(), newBuild_.size() / 2);
                                                 return true;
                                             });
        });
    }

    // The process id given is the one the script waits on before replacing the program. The
    // refusal tests pass their own pid; no script is expected there.
    SelfUpdateOptions Options(int processId) {
        SelfUpdateOptions options;
        options.target.programPath = program_.string();
        options.target.processId = processId;
        // Zero, so the tests do not wait before the window is closed.
        options.closeDelay = 0ms;
        // The only authority trusted for the download, which is why the stranger server in a later
        // test is refused.
        options.authorityFile = authority_.CaCertPath();
        // Records each script pid so tests can count scripts and reap them.
        options.scriptStarted = [this](int pid) { scripts_.push_back(pid); };
        return options;
    }

    std::string Url(const std::string& path) const { return server_.BaseUrl() + path; }

    std::string oldBuild_, newBuild_;
    fs::path dir_, program_;
    // Declared before server_ on purpose: members are built in declaration order, and server_'s
    // initializer reads this authority's certificate paths.
    TestAuthority authority_;
    TestHttpServer server_{authority_.ServerCertPath(), authority_.ServerKeyPath()};
    std::vector<int> scripts_;
    // Atomic because the server's threads read it inside the /stalls provider.
    std::atomic<bool> ending_{false};
};

TEST_F(SelfUpdateTest, GoodDownloadReplacesTheProgramOnceTheOldProcessHasEnded) {
    // A stale, larger temp_new.exe from an earlier run must not leak into the new file.
    WriteBytes(dir_ / "temp_new.exe", std::string(newBuild_.size() * 2, 'x'));
    StandIn running;
    ASSERT_GT(running.pid(), 0);
    RecordingWindow window;
    RecordingBoxes boxes;

    ASSERT_TRUE(RunSelfUpdate(Url("/good"), window, boxes, Options(running.pid())));

    EXPECT_EQ(window.captions, (std::vector<Text>{"正在更新..."_cp936, "更新完毕"_cp936}));
    ASSERT_EQ(boxes.shown.size(), 1u);
    EXPECT_EQ(boxes.shown[0].text, "更新包下载完成，即将自动重启！"_cp936);
    EXPECT_EQ(boxes.shown[0].caption, "");
    EXPECT_EQ(window.closes, 1);
    EXPECT_EQ(window.waits, 1);
    ASSERT_EQ(scripts_.size(), 1u);

    // While the old process runs, the script only waits.
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(ReadBytes(program_), oldBuild_);
    EXPECT_EQ(ReadBytes(dir_ / "temp_new.exe"), newBuild_);
    EXPECT_TRUE(fs::exists(dir_ / "update.sh"));
    EXPECT_FALSE(fs::exists(dir_ / "started.txt"));

    running.End();
    EXPECT_TRUE(Reap(scripts_[0], 15s)) << "the script did not end";
    // Polled rather than read at once, because the file is written some time after the script has
    // ended.
    EXPECT_TRUE(WaitFor([&] { return ReadBytes(dir_ / "started.txt") == "new\n"; }, 10s))
        << "started: " << ReadBytes(dir_ / "started.txt");
    EXPECT_EQ(ReadBytes(program_), newBuild_);
    // Masked with perms::all so only the permission bits are compared with the 0750 set in SetUp.
    EXPECT_EQ(fs::status(program_).permissions() & fs::perms::all, fs::perms(0750));
    EXPECT_FALSE(fs::exists(dir_ / "temp_new.exe"));
    EXPECT_FALSE(fs::exists(dir_ / "update.sh"));
}

TEST_F(SelfUpdateTest, ProcessThatHasEndedAlreadyIsNotWaitedFor) {
    StandIn ended;
    int pid = ended.pid();
    // Ended and reaped before the update starts, so the script finds no process with this pid.
    ended.End();
    RecordingWindow window;
    RecordingBoxes boxes;
    ASSERT_TRUE(RunSelfUpdate(Url("/good"), window, boxes, Options(pid)));
    ASSERT_EQ(scripts_.size(), 1u);
    EXPECT_TRUE(Reap(scripts_[0], 15s));
    EXPECT_TRUE(WaitFor([&] { return ReadBytes(dir_ / "started.txt") == "new\n"; }, 10s));
    EXPECT_EQ(ReadBytes(program_), newBuild_);
}

struct RefusedCase {
    const char* name;
    // LeavesTheProgramAloneAndTellsTheUser tests the first character, so an empty string here
    // means an empty address.
    const char* path;  // on the test server; "" for no address at all
    Text message;
};

// Starts with CR LF so the box shows it on a line of its own below the reason.
const Text kNotUpdated = "\r\n程序没有更新。"_cp936;
const Text kNotHttps = "更新地址不是安全的 https 地址。"_cp936 + kNotUpdated;

class RefusedDownloadTest : public SelfUpdateTest,
                            public testing::WithParamInterface<RefusedCase> {};

TEST_P(RefusedDownloadTest, LeavesTheProgramAloneAndTellsTheUser) {
    const RefusedCase& c = GetParam();
    // A good executable left over from an earlier run must not be installed either.
    WriteBytes(dir_ / "temp_new.exe", newBuild_);
    RecordingWindow window;
    RecordingBoxes boxes;
    // An empty C string yields an empty Text, which the update reports as a dead link rather than
    // as a non-https address.
    Text address = *c.path ? Url(c.path) : Text();

    EXPECT_FALSE(RunSelfUpdate(address, window, boxes, Options(getpid())));

    ASSERT_EQ(boxes.shown.size(), 1u);
    EXPECT_EQ(boxes.shown[0].text, c.message);
    // Only the first caption is expected: a refused update never reaches the done caption or
    // closes the window.
    EXPECT_EQ(window.captions, std::vector<Text>{"正在更新..."_cp936});
    EXPECT_EQ(window.closes, 0);
    EXPECT_TRUE(scripts_.empty());
    EXPECT_EQ(ReadBytes(program_), oldBuild_);
    EXPECT_FALSE(fs::exists(dir_ / "temp_new.exe"));
    EXPECT_FALSE(fs::exists(dir_ / "update.sh"));
}

// Each case's name becomes its test name through the last argument.
INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedDownloadTest,
    testing::Values(
        RefusedCase{"NoAddress", "", "下载链接失效"_cp936},
        RefusedCase{"ErrorPage", "/missing",
                    "更新包下载失败：服务器答复 404。"_cp936 + kNotUpdated},
        RefusedCase{"ServerError", "/server-error",
                    "更新包下载失败：服务器答复 500。"_cp936 + kNotUpdated},
        RefusedCase{"CutOff", "/cut", "更新包没有下载完整。"_cp936 + kNotUpdated},
        RefusedCase{"CutOffChunked", "/cut-chunked", "更新包没有下载完整。"_cp936 + kNotUpdated},
        RefusedCase{"Empty", "/empty", "更新包是空的。"_cp936 + kNotUpdated},
        RefusedCase{"RedirectDownToHttp", "/to-http", kNotHttps},
        RefusedCase{"Page", "/text", "更新包不是本机可以运行的程序。"_cp936 + kNotUpdated},
        RefusedCase{"ShellScript", "/shell", "更新包不是本机可以运行的程序。"_cp936 + kNotUpdated},
        RefusedCase{"OtherMachine", "/other-machine",
                    "更新包不是本机可以运行的程序。"_cp936 + kNotUpdated},
        RefusedCase{"TruncatedProgram", "/truncated-program",
                    "更新包不是本机可以运行的程序。"_cp936 + kNotUpdated}),
    [](const testing::TestParamInfo<RefusedCase>& info) { return info.param.name; });

TEST_F(SelfUpdateTest, UnreachableAndUntrustedAddressesAreDeadLinks) {
    // Its certificate is not in the fixture's authority file, so the TLS check fails before any
    // data arrives.
    TestAuthority stranger;  // an authority nobody trusts
    ASSERT_TRUE(stranger.ok()) << stranger.error();
    TestHttpServer untrusted(stranger.ServerCertPath(), stranger.ServerKeyPath());
    untrusted.Routes().Get("/good", [this](const httplib::Request&, httplib::Response& res) {
        res.set_content(newBuild_, "application/octet-stream");
    });
    ASSERT_TRUE(untrusted.Start());
    TestHttpServer closed(authority_.ServerCertPath(), authority_.ServerKeyPath());
    // Started and stopped only to get an address on which nothing listens.
    ASSERT_TRUE(closed.Start());
    std::string closedUrl = closed.BaseUrl() + "/good";
    closed.Stop();

    // A certificate that fails verification and a refused connection end with the same dead-link
    // box: empty caption and no icon.
    for (const std::string& address : {untrusted.BaseUrl() + "/good", closedUrl}) {
        RecordingWindow window;
        RecordingBoxes boxes;
        EXPECT_FALSE(RunSelfUpdate(address, window, boxes, Options(getpid()))) << address;
        ASSERT_EQ(boxes.shown.size(), 1u) << address;
        EXPECT_EQ(boxes.shown[0].text, "下载链接失效"_cp936);
        EXPECT_EQ(boxes.shown[0].caption, "");
        EXPECT_EQ(boxes.shown[0].icon, MessageIcon::None);
        EXPECT_EQ(ReadBytes(program_), oldBuild_);
        EXPECT_FALSE(fs::exists(dir_ / "temp_new.exe"));
    }
}

TEST_F(SelfUpdateTest, AddressesThatAreNotHttpsAreRefusedBeforeAnyRequest) {
    // No certificate paths, so this server speaks plain http.
    TestHttpServer plain;
    std::atomic<int> requests{0};
    plain.Routes().Get("/good", [&](const httplib::Request&, httplib::Response& res) {
        ++requests;
        res.set_content(newBuild_, "application/octet-stream");
    });
    ASSERT_TRUE(plain.Start());
    for (const std::string& address :
         {plain.BaseUrl() + "/good",
          std::string("HTTP://127.0.0.1:") + std::to_string(plain.Port()) + "/good",
          std::string("ftp://127.0.0.1/good"), std::string("file://") + VARNELO_PROBE_NEW}) {
        RecordingWindow window;
        RecordingBoxes boxes;
        EXPECT_FALSE(RunSelfUpdate(address, window, boxes, Options(getpid()))) << address;
        ASSERT_EQ(boxes.shown.size(), 1u) << address;
        EXPECT_EQ(boxes.shown[0].text, kNotHttps);
        // Unlike the dead-link box, this refusal carries a caption.
        EXPECT_EQ(boxes.shown[0].caption, "更新失败"_cp936);
        EXPECT_EQ(ReadBytes(program_), oldBuild_);
        EXPECT_FALSE(fs::exists(dir_ / "temp_new.exe"));
    }
    // Checked after the loop: no address was even requested, so the scheme is checked before
    // connecting.
    EXPECT_EQ(requests, 0);
}

TEST_F(SelfUpdateTest, AddressesWithBlanksOrChineseAndRedirectsOnHttpsAreFetched) {
    for (const Text& path : {"/new build 9.6"_cp936, "/新版 9.6"_cp936, Text("/moved")}) {
        RecordingWindow window;
        fs::path file = dir_ / "temp_new.exe";
        // The paths are code page 936 bytes. The server routes match only if the download sends
        // them encoded and the server decodes them back.
        DownloadResult result =
            DownloadToFile(server_.BaseUrl() + path, file.string(), {}, authority_.CaCertPath());
        EXPECT_EQ(result.verdict, DownloadVerdict::Complete) << path;
        EXPECT_EQ(ReadBytes(file), newBuild_) << path;
    }
}

TEST_F(SelfUpdateTest, DownloadOfWholeReadsAndARemainderArrivesWholeInOrder) {
    std::string padded = Padded();
    fs::path file = dir_ / "temp_new.exe";
    DownloadResult result =
        DownloadToFile(Url("/padded"), file.string(), {}, authority_.CaCertPath());
    EXPECT_EQ(result.verdict, DownloadVerdict::Complete);
    // The byte count must equal the padded length, so a final partial read of 3000 bytes is
    // counted.
    EXPECT_EQ(result.bytes, static_cast<long long>(padded.size()));
    EXPECT_EQ(ReadBytes(file), padded);
}

// The window closed (or the program told to end) while the download waits on a server that has
// sent part of the program and stalls: the update stops at once, says nothing and leaves
// nothing; closed while "更新包下载完成" is open, it starts no script and leaves nothing either.
TEST_F(SelfUpdateTest, ClosingTheWindowStopsTheUpdateWhereItIs) {
    {
        RecordingWindow window;
        // The stop comes 300 ms in, while /stalls is holding back the second half for up to 15 s.
        window.closeAfter = 300ms;
        RecordingBoxes boxes;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(RunSelfUpdate(Url("/stalls"), window, boxes, Options(getpid())));
        // Well under the 15 s stall, so returning this early shows the stop token cut the transfer
        // off.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 8s) << "the download went on";
        EXPECT_TRUE(boxes.shown.empty());
        EXPECT_EQ(window.closes, 0);
    }
    {
        RecordingWindow window;
        // Closes the window while the download-complete box is open. The update must then stop
        // before starting a script, and leave the window's Close uncalled.
        ClosingBoxes boxes(window);
        EXPECT_FALSE(RunSelfUpdate(Url("/good"), window, boxes, Options(getpid())));
        ASSERT_EQ(boxes.shown.size(), 1u);
        EXPECT_EQ(boxes.shown[0].text, "更新包下载完成，即将自动重启！"_cp936);
        EXPECT_EQ(window.closes, 0);
    }
    // Checked after both blocks: neither left a script, a download file or a changed program.
    EXPECT_TRUE(scripts_.empty());
    EXPECT_FALSE(fs::exists(dir_ / "temp_new.exe"));
    EXPECT_FALSE(fs::exists(dir_ / "update.sh"));
    EXPECT_EQ(ReadBytes(program_), oldBuild_);
}

TEST_F(SelfUpdateTest, DownloadFileThatCannotBeWrittenIsReported) {
    // A directory in the way of temp_new.exe stops even a process that may write anywhere.
    fs::create_directories(dir_ / "temp_new.exe" / "in the way");
    RecordingWindow window;
    RecordingBoxes boxes;
    EXPECT_FALSE(RunSelfUpdate(Url("/good"), window, boxes, Options(getpid())));
    ASSERT_EQ(boxes.shown.size(), 1u);
    EXPECT_EQ(boxes.shown[0].text, "无法在程序目录写入更新包 temp_new.exe。"_cp936 + kNotUpdated);
    EXPECT_TRUE(scripts_.empty());
    EXPECT_EQ(ReadBytes(program_), oldBuild_);
}

TEST(ExecutableCheckTest, KnowsThisMachinesPrograms) {
    EXPECT_TRUE(IsExecutableForThisMachine(VARNELO_PROBE_NEW));
    EXPECT_TRUE(IsExecutableForThisMachine("/bin/sh"));
    EXPECT_FALSE(IsExecutableForThisMachine("/nonexistent/program"));
    // A readable text file: existing and readable are not enough.
    EXPECT_FALSE(IsExecutableForThisMachine("/etc/hostname"));
}

}  // namespace
}  // namespace varnelo
