/*
 * Checks for and creates directories named by Text paths, converting each path with PathFromText,
 * and finds the executable's folder through /proc/self/exe. CreateDirectoryTree ignores the result
 * of each mkdir and decides success only by calling DirectoryExists at the end.
 */
#include "platform/directory.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace varnelo {

bool DirectoryExists(const Text& path) {
    if (path.empty()) return false;
    struct stat st {};
    return ::stat(PathFromText(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool CreateDirectoryTree(const Text& path, unsigned mode) {
    if (path.empty()) return false;
    // Split the file-system form: in the code-page-936 form a second byte may equal "/".
    std::string fsPath = PathFromText(path);
    while (fsPath.size() > 1 && fsPath.back() == '/') fsPath.pop_back();
    // Starting the search at 1 skips a root "/", so "/a/b/c" makes "/a" and "/a/b" before the last
    // level. A level that exists already makes mkdir fail, and that failure is ignored.
    for (std::size_t slash = fsPath.find('/', 1); slash != std::string::npos;
         slash = fsPath.find('/', slash + 1)) {
        ::mkdir(fsPath.substr(0, slash).c_str(), 0755);
    }
    ::mkdir(fsPath.c_str(), static_cast<mode_t>(mode));
    return DirectoryExists(path);
}

Text RunDirectory() {
    char buffer[4096];
    // readlink does not add a terminator, so only the n bytes it reports are used.
    ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0) return Text();
    std::string exe(buffer, static_cast<std::size_t>(n));
    // "/usr/bin/app" gives "/usr/bin".
    std::size_t slash = exe.rfind('/');
    if (slash == std::string::npos) return Text();
    return TextFromPath(exe.substr(0, slash));
}

}  // namespace varnelo
