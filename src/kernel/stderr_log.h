// The fallback log line of packages that run before a process log exists:
// the local date and time ("YYYY/MM/DD HH:MM:SS"), a space, the line, on
// standard error. Safe from any thread (one write per line).
#pragma once

#include <string_view>

namespace zolvex {

void WriteStderrLogLine(std::string_view line);

}  // namespace zolvex
