/*
 * Loads the Wine eBPF programs over the capture's own maps, attaches and pins their bookkeeping
 * hooks, and keeps the costly request hook attached only while a name is registered or something
 * is captured. A watcher thread polls the programs' ring buffer, and each event reaches Decide,
 * which keeps the marked process or deletes it from the captured map by its Windows name. names_
 * mirrors the kernel's name map through truncated keys. mutex_ guards programs_, names_ and
 * capturing_. Without BPF support every method is a stub and Open fails.
 */
#include "interceptor/capture/wine_capture.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

#include "base/executable_name.h"
#include "base/unique_fd.h"
#include "base/windows_program_name.h"
#include "interceptor/capture/capture_io.h"

#if VARNELO_HAVE_BPF
#include <bpf/bpf.h>
#include <bpf/libbpf.h>

#include "interceptor/capture/bpf/wine_shared.h"
#include "wine.skel.h"
#endif

namespace varnelo::interceptor {

#if VARNELO_HAVE_BPF

namespace {

// Copies at most kCommandNameBytes bytes and leaves the rest zero, so names sharing that prefix
// give equal keys.
vn_comm CommKey(const std::string& folded) {
    vn_comm key{};
    std::memcpy(key.text, folded.data(), std::min(folded.size(), kCommandNameBytes));
    return key;
}

}  // namespace

struct WineCapture::Programs {
    wine_bpf* skel = nullptr;
    ring_buffer* events = nullptr;
    std::vector<std::string> pins;
    std::string requestPin;  // the request hook's pin while it is attached
    // Pins are removed first because a pinned link outlives its descriptors. The ring buffer is
    // freed before the skeleton that owns its map.
    ~Programs() {
        for (const auto& pin : pins) ::unlink(pin.c_str());
        if (!requestPin.empty()) ::unlink(requestPin.c_str());
        if (events) ring_buffer__free(events);
        if (skel) wine_bpf__destroy(skel);
    }
};

WineCapture::WineCapture() = default;

WineCapture::~WineCapture() { Close(); }

bool WineCapture::IsOpen() const {
    std::lock_guard lock(mutex_);
    return programs_ != nullptr;
}

bool WineCapture::Open(const SharedMaps& maps, pid_t engine, const std::string& pinDir,
                       std::string* error) {
    // Close first, so that reopening replaces the old programs. On any failure the local programs
    // object is destroyed on return, which unpins and detaches whatever was already attached.
    Close();
    auto fail = [&](std::string reason) {
        if (error) *error = std::move(reason);
        std::lock_guard lock(mutex_);
        programs_.reset();
        return false;
    };
    auto programs = std::make_unique<Programs>();
    programs->skel = wine_bpf__open();
    if (!programs->skel) return fail("the Wine programs cannot be opened: " + ErrnoText(errno));
    wine_bpf* skel = programs->skel;
    // Read-only data and reused map descriptors only take effect before load, so both are set
    // ahead of wine_bpf__load.
    skel->rodata->vn_engine_tgid = static_cast<__u32>(engine);
    if (bpf_map__reuse_fd(skel->maps.vn_captured, maps.captured) != 0 ||
        bpf_map__reuse_fd(skel->maps.vn_names, maps.names) != 0 ||
        bpf_map__reuse_fd(skel->maps.vn_wine_serving, maps.serving) != 0) {
        return fail("the capture's maps cannot be shared: " + ErrnoText(errno));
    }
    if (int rc = wine_bpf__load(skel); rc != 0) {
        // libbpf returns a negative errno here, so the code negates it.
        return fail("the kernel refused the Wine programs: " + ErrnoText(-rc));
    }
    struct Hook {
        const char* name;
        bpf_program* program;
        bpf_link** link;
    };
    // The process bookkeeping; the request hook (on every read and write system call of the
    // machine) is attached only while something is captured (UpdateRequestHookLocked), but tried
    // once here, so that a kernel that refuses it is known at once.
    const Hook hooks[] = {
        {"wine-fork", skel->progs.vn_wine_fork, &skel->links.vn_wine_fork},
        {"wine-exec", skel->progs.vn_wine_exec, &skel->links.vn_wine_exec},
        {"wine-exit", skel->progs.vn_wine_exit, &skel->links.vn_wine_exit},
        {"wine-rename", skel->progs.vn_wine_rename, &skel->links.vn_wine_rename},
    };
    for (const Hook& hook : hooks) {
        bpf_link* link = bpf_program__attach(hook.program);
        if (!link) {
            // errno is saved before any string is built.
            int e = errno;
            return fail(std::string("the kernel refused to attach the ") + hook.name +
                        " program: " + ErrnoText(e));
        }
        *hook.link = link;
        if (!pinDir.empty()) {
            std::string pin = pinDir + "/" + hook.name;
            if (int rc = bpf_link__pin(link, pin.c_str()); rc != 0) {
                return fail("cannot pin " + pin + ": " + ErrnoText(-rc));
            }
            programs->pins.push_back(pin);
        }
    }
    // The trial link is destroyed at once. Only the result matters, so a refusal fails Open now
    // instead of surfacing at the first AddName.
    if (bpf_link* trial = bpf_program__attach(skel->progs.vn_wine_syscall)) {
        bpf_link__destroy(trial);
    } else {
        int e = errno;
        return fail("the kernel refused to attach the wine-syscall program: " + ErrnoText(e));
    }
    programs->requestPin = pinDir.empty() ? std::string() : pinDir + "/wine-syscall";
    programs->events = ring_buffer__new(
        bpf_map__fd(skel->maps.vn_wine_events),
        [](void* context, void* data, size_t size) {
            // Shorter records are ignored. The copy avoids reading a possibly unaligned record in
            // place. Returning 0 lets the poll go on consuming.
            if (size >= sizeof(vn_wine_event)) {
                vn_wine_event event;
                std::memcpy(&event, data, sizeof event);
                static_cast<WineCapture*>(context)->Decide(static_cast<pid_t>(event.tgid));
            }
            return 0;
        },
        this, nullptr);
    if (!programs->events) return fail("the Wine programs' events cannot be read");
    {
        std::lock_guard lock(mutex_);
        maps_ = maps;
        programs_ = std::move(programs);
        int namesFd = bpf_map__fd(programs_->skel->maps.vn_wine_names);
        // Names added before Open were only remembered, and they reach the kernel map here.
        for (const auto& name : names_) {
            vn_comm key = CommKey(name);
            __u32 one = 1;
            bpf_map_update_elem(namesFd, &key, &one, BPF_ANY);
        }
        // A failure here still lets Open return true, with the reason left in *error.
        if (!UpdateRequestHookLocked() && error)
            *error = "the wine-syscall program cannot be attached";
    }
    // Runs before the watcher starts.
    SeedRunningProcesses();
    stop_ = false;
    // stop_ is cleared before the thread starts, so that a Close from an earlier run does not end
    // it at once.
    watcher_ = std::thread([this] { Watch(); });
    return true;
}

void WineCapture::Close() {
    stop_ = true;
    // Joins before resetting programs_, so the watcher never polls a freed ring buffer. The 100 ms
    // poll timeout bounds how long the join waits.
    if (watcher_.joinable()) watcher_.join();
    std::lock_guard lock(mutex_);
    programs_.reset();
}

// Wine processes that ran before the programs were attached: loaders and wineservers by their
// executable, so that their renames and requests are seen.
void WineCapture::SeedRunningProcesses() {
    int procs = bpf_map__fd(programs_->skel->maps.vn_wine_procs);
    DIR* dir = ::opendir("/proc");
    if (!dir) return;
    while (const dirent* entry = ::readdir(dir)) {
        char* end = nullptr;
        long pid = std::strtol(entry->d_name, &end, 10);
        // Skips entries that are not wholly a positive number, such as "self".
        if (pid <= 0 || *end != '\0') continue;
        const std::string exe = ExecutableName(static_cast<pid_t>(pid));
        __u32 kind = 0;
        if (IsWineLoaderName(exe)) kind = VN_WINE_LOADER;
        // Checked after the loader test, so a wineserver name wins.
        if (exe == "wineserver" || exe == "wineserver64") kind = VN_WINE_SERVER;
        if (kind == 0) continue;
        __u32 key = static_cast<__u32>(pid);
        // BPF_NOEXIST leaves alone any entry that the attached fork and exec hooks already wrote.
        bpf_map_update_elem(procs, &key, &kind, BPF_NOEXIST);
    }
    ::closedir(dir);
}

void WineCapture::Watch() {
    ring_buffer* events = nullptr;
    {
        std::lock_guard lock(mutex_);
        if (programs_) events = programs_->events;
    }
    while (!stop_.load() && events) ring_buffer__poll(events, 100);
}

// A process the kernel marked because its command name fits a registered name: kept when its
// Windows name is one, released otherwise (a longer name sharing the first 15 bytes).
void WineCapture::Decide(pid_t tgid) {
    // The name is looked up before taking the lock. An empty name is treated as not registered, so
    // the process is released.
    const std::string name = FoldExecutableName(WindowsProgramNameOf(tgid));
    std::lock_guard lock(mutex_);
    if (!programs_) return;
    if (!name.empty() && names_.count(name)) {
        ++confirmed_;
        return;
    }
    __u32 key = static_cast<__u32>(tgid);
    bpf_map_delete_elem(maps_.captured, &key);
    ++released_;
}

void WineCapture::AddName(const std::string& folded) {
    std::lock_guard lock(mutex_);
    // A duplicate adds nothing. While closed the name is only remembered, and Open writes it
    // later.
    if (!names_.insert(folded).second || !programs_) return;
    UpdateRequestHookLocked();  // before the name can capture anything
    vn_comm key = CommKey(folded);
    __u32 one = 1;
    bpf_map_update_elem(bpf_map__fd(programs_->skel->maps.vn_wine_names), &key, &one, BPF_ANY);
}

void WineCapture::RemoveName(const std::string& folded) {
    std::lock_guard lock(mutex_);
    // The hook is updated after the erase, so removing the last name while nothing is captured
    // detaches it.
    if (names_.erase(folded) == 0) return;
    if (!programs_) return;
    UpdateRequestHookLocked();
    // Another name may share the first 15 bytes: the key stays while one does.
    const vn_comm key = CommKey(folded);
    for (const auto& other : names_) {
        if (std::memcmp(CommKey(other).text, key.text, sizeof key.text) == 0) return;
    }
    bpf_map_delete_elem(bpf_map__fd(programs_->skel->maps.vn_wine_names), &key);
}

void WineCapture::RemoveAllNames() {
    std::lock_guard lock(mutex_);
    // Copied before clearing, since the keys are still needed to delete the kernel entries.
    std::vector<std::string> all(names_.begin(), names_.end());
    names_.clear();
    capturing_ = false;
    if (!programs_) return;
    UpdateRequestHookLocked();
    int fd = bpf_map__fd(programs_->skel->maps.vn_wine_names);
    for (const auto& name : all) {
        vn_comm key = CommKey(name);
        bpf_map_delete_elem(fd, &key);
    }
}

void WineCapture::SetCapturing() {
    std::lock_guard lock(mutex_);
    capturing_ = true;
    if (programs_) UpdateRequestHookLocked();
}

// Needs mutex_ held and programs_ set. Returns false only when attaching fails. A failed pin is
// ignored, and the link is unpinned before destruction so the kernel drops it.
bool WineCapture::UpdateRequestHookLocked() {
    bpf_link*& link = programs_->skel->links.vn_wine_syscall;
    const bool wanted = capturing_ || !names_.empty();
    if (wanted && !link) {
        link = bpf_program__attach(programs_->skel->progs.vn_wine_syscall);
        if (!link) return false;
        if (!programs_->requestPin.empty()) bpf_link__pin(link, programs_->requestPin.c_str());
    } else if (!wanted && link) {
        if (!programs_->requestPin.empty()) bpf_link__unpin(link);
        bpf_link__destroy(link);
        link = nullptr;
    }
    return true;
}

bool WineCapture::RequestHookAttached() const {
    std::lock_guard lock(mutex_);
    return programs_ && programs_->skel->links.vn_wine_syscall != nullptr;
}

#else

// Without BPF support: Open reports "not built", the queries answer false, and everything else
// does nothing.
struct WineCapture::Programs {};
WineCapture::WineCapture() = default;
WineCapture::~WineCapture() = default;
bool WineCapture::Open(const SharedMaps&, pid_t, const std::string&, std::string* error) {
    if (error) *error = "not built";
    return false;
}
void WineCapture::Close() {}
bool WineCapture::IsOpen() const { return false; }
void WineCapture::AddName(const std::string&) {}
void WineCapture::RemoveName(const std::string&) {}
void WineCapture::RemoveAllNames() {}
void WineCapture::SetCapturing() {}
bool WineCapture::UpdateRequestHookLocked() { return false; }
bool WineCapture::RequestHookAttached() const { return false; }
void WineCapture::Watch() {}
void WineCapture::Decide(pid_t) {}
void WineCapture::SeedRunningProcesses() {}

#endif

}  // namespace varnelo::interceptor
