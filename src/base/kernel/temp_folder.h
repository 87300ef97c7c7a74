// The folder for this process's temporary files.
//
// The desktop program keeps its temporaries in the data folder's
// cache/tmp and moves them with the workspace. It sets the folder once at
// start and swaps it when the workspace moves, both while other threads
// run, so the value lives here under its own lock instead of in the
// environment (setenv is not safe beside other threads). Every in-process
// temporary file is made below ProcessTempDir(), and the process runner
// hands the folder to children as TMPDIR.
#pragma once

#include <string>

namespace zolvex {

// The folder set last; before any is set, $TMPDIR as the process found
// it, or "/tmp". Any thread.
std::string ProcessTempDir();
// Replaces the folder; "" returns to the default. Any thread.
void SetProcessTempDir(std::string dir);

}  // namespace zolvex
