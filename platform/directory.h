// Folders named by code-page-936 texts ("/" separators; the text becomes a UTF-8 file-system path).
#pragma once

#include "platform/text.h"

namespace varnelo {

// True when the path names an existing directory (a symbolic link to one counts).
bool DirectoryExists(const Text& path);

// Creates the directory and every missing level above it (an existing level is no error), then
// reports DirectoryExists(path). A trailing "/" is allowed. Fails (false) for the empty path.
// Levels above get mode 0755; the directory itself gets `mode` when it is created here (an
// existing one keeps its mode). Both before the umask.
bool CreateDirectoryTree(const Text& path, unsigned mode = 0755);

// The folder of the running program's executable file, without a trailing "/", as text; the
// empty text when it cannot be found out.
Text RunDirectory();

}  // namespace varnelo
