/*
 * Sends each log line to the installed sink, or to standard error with a local timestamp when
 * there is none.
 */
#include "http/log.h"

#include <time.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>

namespace zolvex::http {
namespace {

std::mutex& LogMutex() {
  static std::mutex mu;
  return mu;
}
LogSink& CurrentSink() {
  static LogSink sink;
  return sink;
}

void WriteStandardError(std::string_view line) {
  auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  struct tm tm {};
  localtime_r(&now, &tm);
  char stamp[32];
  strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
  // A string_view need not end in a zero byte, so the length is passed explicitly.
  std::fprintf(stderr, "%s %.*s\n", stamp, static_cast<int>(line.size()), line.data());
}

}  // namespace

void LogLine(std::string_view line) {
  LogSink sink;
  {
    // Only the copy is made under the lock. The sink runs outside it, so it may itself log or swap
    // sinks without deadlock, but a call already under way can still reach a sink just swapped
    // out.
    std::lock_guard lock(LogMutex());
    sink = CurrentSink();
  }
  if (sink) {
    sink(line);
  } else {
    WriteStandardError(line);
  }
}

LogSink SwapLogSink(LogSink sink) {
  std::lock_guard lock(LogMutex());
  LogSink old = std::move(CurrentSink());
  CurrentSink() = std::move(sink);
  return old;
}

}  // namespace zolvex::http
