/*
 * One process-wide string, guarded by one mutex, overrides the environment; storing a blank string
 * uncovers the environment or "/tmp" again.
 */
#include "base/kernel/temp_folder.h"

#include <cstdlib>
#include <mutex>

#include "base/kernel/environment_names.h"
#include "base/kernel/text.h"

namespace zolvex {
namespace {

std::mutex& TempMu() {
  static std::mutex mu;
  return mu;
}
std::string& TempValue() {
  static std::string value;
  return value;
}

}  // namespace

std::string ProcessTempDir() {
  {
    std::lock_guard lock(TempMu());
    // The copy is made while the lock is held, so a later swap cannot touch it.
    if (!TempValue().empty()) return TempValue();
  }
  const char* env = std::getenv(kEnvTmpDir);
  std::string t = env ? Trim(env) : std::string();
  return t.empty() ? std::string("/tmp") : t;
}

void SetProcessTempDir(std::string dir) {
  std::lock_guard lock(TempMu());
  TempValue() = Trim(dir);
}

}  // namespace zolvex
