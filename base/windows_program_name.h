// Windows programs under Wine: which processes run one, and by which Windows name ("game.exe").
// Wine runs every Windows program in a process whose executable is one of its loaders (the file
// is never the .exe); a few milliseconds after the exec, before the program's own code runs, Wine
// names the process's main thread after the program (the kernel keeps 15 bytes of it), sets
// argv[0] to the first word of the Windows command line and maps the program's .exe image.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

namespace varnelo {

// The kernel's command name keeps this many bytes of a name.
inline constexpr std::size_t kCommandNameBytes = 15;

// Whether an executable file name is one of Wine's loaders, which run Windows programs: wine,
// wine64, wine-preloader, wine64-preloader (the names in Wine's and Proton's builds), with the
// ".static" Debian gives its preloader.
bool IsWineLoaderName(std::string_view fileName);

// The last component of a Windows or Unix path: what follows the last '\' or '/'.
std::string_view LastPathComponent(std::string_view path);

// Whether `name` may be the one Wine cut to the command name `commandName`: the same (letters A-Z
// folded) when `commandName` is shorter than the kernel keeps, else their first 15 bytes are.
bool CommandNameFits(std::string_view commandName, std::string_view name);

// The Windows name of a process that Wine runs, from what the process shows: its command name,
// argv[0] and the files it has mapped. The name of a mapped ".exe" image (letter case of A-Z
// ignored) that fits the command name, else argv[0]'s last component when it fits, else the one
// ".exe" image it maps (a process Wine has not named yet, or one that renamed its main thread),
// else the command name itself.
std::string WindowsProgramName(std::string_view commandName, std::string_view argv0,
                               const std::vector<std::string>& mappedFiles);

// The same read from /proc (through `procFd`, an open /proc folder, or by path when -1) for
// process `pid`; empty when the process is not run by a Wine loader or is gone.
std::string WindowsProgramNameOf(pid_t pid, int procFd = -1);

// The files of the mapping list /proc/PID/maps, each once, in order of first appearance, without
// the kernel's " (deleted)".
std::vector<std::string> MappedFiles(std::string_view maps);

}  // namespace varnelo
