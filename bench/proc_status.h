// A field of /proc/self/status in bytes ("VmRSS:", "VmHWM:"); 0 when it
// cannot be read. For the benchmarks that report resident memory.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

inline int64_t ProcStatusBytes(const char* field) {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return 0;
  char line[256];
  int64_t kb = 0;
  size_t n = std::strlen(field);
  while (std::fgets(line, sizeof line, f)) {
    if (std::strncmp(line, field, n) == 0) kb = std::atoll(line + n);
  }
  std::fclose(f);
  return kb * 1024;
}

// Resets the resident high-water mark (VmHWM) to the current size; false
// when the kernel refuses.
inline bool ResetPeakResident() {
  FILE* f = std::fopen("/proc/self/clear_refs", "w");
  if (f == nullptr) return false;
  const bool ok = std::fputs("5", f) >= 0;
  return std::fclose(f) == 0 && ok;
}
