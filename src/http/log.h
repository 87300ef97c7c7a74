// The process log of the HTTP layer: one line per event, with the date and
// time in front, written to standard error unless a sink is installed.
// Tests swap in their own sink to read the lines.
//
// Safe from any thread.
#pragma once

#include <functional>
#include <string_view>

namespace zolvex::http {

using LogSink = std::function<void(std::string_view line)>;

void LogLine(std::string_view line);
// Installs `sink` (nullptr restores standard error) and returns the previous one.
LogSink SwapLogSink(LogSink sink);

}  // namespace zolvex::http
