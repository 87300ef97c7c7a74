/*
 * Builds the stamped line in one string before writing, so text from several threads isn't mixed
 * within a line by separate stdio calls.
 */
#include "kernel/stderr_log.h"

#include <cstdio>
#include <ctime>
#include <string>

namespace zolvex {

void WriteStderrLogLine(std::string_view line) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
  std::string out = stamp;
  out.push_back(' ');
  out.append(line);
  out.push_back('\n');
  std::fwrite(out.data(), 1, out.size(), stderr);
}

}  // namespace zolvex
