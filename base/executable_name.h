// Executable names of processes: reading one from /proc, and comparing two the way the program
// does (the letter case of A-Z ignored).
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace varnelo {

// The file name (without folder) of the executable of process `pid`, from the link
// /proc/PID/exe, without the " (deleted)" the kernel adds once the file was replaced or removed.
// `procFd` is an open /proc folder to read through, or -1 to go by the path "/proc". Empty when
// the link cannot be read; `error` (when given) then says why: ENOENT for a process that is gone
// or has no executable (a kernel thread, a zombie), EACCES where we may not look, ENAMETOOLONG
// for a target longer than a path; 0 when a name was read.
std::string ExecutableName(pid_t pid, int procFd = -1, int* error = nullptr);

// Whether two names are the same with the letter case of A-Z ignored; every other unit (the bytes
// of UTF-8 or code page 936, UTF-16 units) compares exactly, and names of different lengths
// differ. No zero unit ends a name early.
bool SameExecutableName(std::string_view a, std::string_view b);
bool SameExecutableName(std::u16string_view a, std::u16string_view b);

// `name` with A-Z made a-z and every other byte kept: two names are the same executable name
// exactly when their folded forms are equal (the capture in the kernel matches them that way).
std::string FoldExecutableName(std::string_view name);

}  // namespace varnelo
