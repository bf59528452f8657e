/*
 * Turns the text of /proc files into cgroup2 facts and does each cgroup operation as a plain
 * file-system call on one mount. FindCgroup2Mount and Discover locate the mount. Directory maps a
 * cgroup path such as "/a/b" to a directory below that mount, and Create, Remove, Exists, Move and
 * Processes act on that directory or on its cgroup.procs file. ParseCgroup2Path and CgroupOf read
 * which cgroup a process is in, and NearestExisting walks a path upward until Exists holds.
 */
#include "interceptor/capture/cgroup2.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "interceptor/capture/capture_io.h"
#include "interceptor/common/mount_info.h"
#include "interceptor/common/split_text.h"

namespace varnelo::interceptor {

std::optional<std::string> FindCgroup2Mount(std::string_view mountinfo) {
    for (MountEntry& mount : ParseMountInfo(mountinfo)) {
        // The first cgroup2 entry wins; later entries are never looked at.
        if (mount.type == "cgroup2") return std::move(mount.mountPoint);
    }
    return std::nullopt;
}

std::string RelativePath(std::string_view base, std::string_view target) {
    auto from = SplitNonEmpty(base, '/');
    auto to = SplitNonEmpty(target, '/');
    // Counts the leading components both paths share, then climbs out of the rest of base and
    // descends into the rest of target: base /sys/fs/cgroup with target /sys/fs/cgroup/x gives
    // "x", and with target /mnt/cg gives "../../../mnt/cg".
    size_t common = 0;
    while (common < from.size() && common < to.size() && from[common] == to[common]) ++common;
    std::string out;
    for (size_t i = common; i < from.size(); ++i) out += "../";
    for (size_t i = common; i < to.size(); ++i) {
        out += to[i];
        if (i + 1 < to.size()) out += '/';
    }
    // Only the "../" steps can leave a trailing slash, when nothing of target follows the common
    // part: base /a/b with target /a gives "../", trimmed to "..".
    if (!out.empty() && out.back() == '/') out.pop_back();
    return out;
}

std::optional<std::string> ParseCgroup2Path(std::string_view procCgroup) {
    for (std::string_view line : SplitNonEmpty(procCgroup, '\n')) {
        // Cgroup v1 lines carry a nonzero hierarchy id, so only the v2 line matches:
        // "0::/user.slice/app" yields "/user.slice/app".
        if (line.starts_with("0::")) return std::string(line.substr(3));
    }
    return std::nullopt;
}

std::optional<Cgroup2> Cgroup2::Discover(std::string* error) {
    auto mountinfo = ReadWholeFile("/proc/self/mountinfo");
    if (!mountinfo) {
        if (error) *error = "cannot read /proc/self/mountinfo";
        return std::nullopt;
    }
    auto mount = FindCgroup2Mount(*mountinfo);
    if (!mount) {
        if (error) *error = "no cgroup2 file system is mounted";
        return std::nullopt;
    }
    return Cgroup2(*mount);
}

std::string Cgroup2::Directory(std::string_view cgroupPath) const {
    std::string dir = mount_;
    // Empty components are dropped, so "/a//b/" maps to "<mount>/a/b" and "/" maps to the mount
    // itself.
    for (auto part : SplitNonEmpty(cgroupPath, '/')) {
        dir += '/';
        dir += part;
    }
    return dir;
}

bool Cgroup2::Create(std::string_view cgroupPath, std::string* error) const {
    std::string dir = Directory(cgroupPath);
    // mkdir fails with EEXIST on an existing directory, and that is reported like any other
    // failure.
    if (::mkdir(dir.c_str(), 0755) != 0) {
        if (error) *error = "cannot create the cgroup " + dir + ": " + ErrnoText(errno);
        return false;
    }
    return true;
}

bool Cgroup2::Remove(std::string_view cgroupPath, std::string* error) const {
    std::string dir = Directory(cgroupPath);
    if (::rmdir(dir.c_str()) != 0) {
        if (error) *error = "cannot remove the cgroup " + dir + ": " + ErrnoText(errno);
        return false;
    }
    return true;
}

bool Cgroup2::Exists(std::string_view cgroupPath) const {
    struct stat st {};
    // A path that exists but is not a directory counts as missing.
    return ::stat(Directory(cgroupPath).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::optional<std::string> Cgroup2::CgroupOf(pid_t pid) {
    auto text = ReadWholeFile("/proc/" + std::to_string(pid) + "/cgroup");
    if (!text) return std::nullopt;
    return ParseCgroup2Path(*text);
}

bool Cgroup2::Move(pid_t pid, std::string_view cgroupPath, std::string* error) const {
    // Writing one pid to cgroup.procs moves that process's whole thread group.
    return WriteControlFile(Directory(cgroupPath) + "/cgroup.procs", std::to_string(pid), error);
}

std::vector<pid_t> Cgroup2::Processes(std::string_view cgroupPath) const {
    std::vector<pid_t> pids;
    auto text = ReadWholeFile(Directory(cgroupPath) + "/cgroup.procs");
    if (!text) return pids;
    size_t pos = 0;
    while (pos < text->size()) {
        size_t end = text->find('\n', pos);
        if (end == std::string::npos) end = text->size();
        // Empty lines are skipped, and each other line is read as a decimal pid: "1234\n5678"
        // gives 1234 and 5678.
        if (end > pos)
            pids.push_back(static_cast<pid_t>(std::strtol(text->c_str() + pos, nullptr, 10)));
        pos = end + 1;
    }
    return pids;
}

std::vector<std::string> Cgroup2::TopLevelNames() const {
    std::vector<std::string> names;
    DIR* dir = ::opendir(mount_.c_str());
    if (!dir) return names;
    while (dirent* entry = ::readdir(dir)) {
        std::string name = entry->d_name;
        // Only directories are cgroups; the regular files at the root are control files.
        if (entry->d_type == DT_DIR && name != "." && name != "..") names.push_back(name);
    }
    ::closedir(dir);
    return names;
}

std::string Cgroup2::NearestExisting(std::string cgroupPath) const {
    // Strips the last component until a cgroup exists: "/a/b/c" with only /a present goes to
    // "/a/b", then to "/a". A path with no slash, or with only a leading one, falls to "/".
    while (cgroupPath.size() > 1 && !Exists(cgroupPath)) {
        size_t slash = cgroupPath.rfind('/');
        cgroupPath = slash == 0 || slash == std::string::npos ? "/" : cgroupPath.substr(0, slash);
    }
    // An empty input skips the loop and still answers the root.
    return cgroupPath.empty() ? "/" : cgroupPath;
}

}  // namespace varnelo::interceptor
