/*
 * Makes temporary folders whose names carry the pid and start time of the process that made them,
 * and later removes those whose process is gone. MakeRunFolder writes the two numbers into the
 * name, RunFolderOwnerOf reads them back, and RemoveGoneRunFolders compares them with what /proc
 * says now. The start time is needed because the system reuses pids. The name is the only record,
 * so its writer and its reader must change together.
 */
#include "base/kernel/run_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <system_error>

#include "base/kernel/temp_folder.h"

namespace zolvex {
namespace {

namespace fs = std::filesystem;

// This process's own start, read once: it never changes.
uint64_t OwnStart() {
  // The fallback 0 is a start that RunFolderOwnerOf refuses, so a folder named with it is never
  // swept.
  static const uint64_t start = RunningProcessStart(::getpid()).value_or(0);
  return start;
}

// The whole text must be one number that fits T: "12x", "" and an overflowing value all give
// nullopt.
template <class T>
std::optional<T> Number(std::string_view text) {
  T value{};
  if (text.empty()) return std::nullopt;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<ProcessStat> ReadProcessStat(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  // The command name in parentheses may hold spaces and parentheses; the
  // fields after the last ')' are plain.
  const size_t close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(line).substr(close + 1);
  ProcessStat st;
  // The command name is field 2, so the first value after it becomes field 3: in "7 (a b) S 1" the
  // rest is " S 1" and S is the state.
  int field = 2;
  while (!rest.empty()) {
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    const size_t end = rest.find(' ');
    const std::string_view value = rest.substr(0, end);
    ++field;
    if (field == 3) st.state = value.empty() ? '?' : value.front();
    if (field == 22) {
      std::optional<uint64_t> ticks = Number<uint64_t>(value);
      if (!ticks) return std::nullopt;
      st.start_ticks = *ticks;
      return st;
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end);
  }
  return std::nullopt;
}

std::optional<uint64_t> RunningProcessStart(pid_t pid) {
  std::optional<ProcessStat> st = ReadProcessStat(pid);
  // A zombie or dead process still has its pid but runs nothing, so it counts as gone.
  if (!st || st->state == 'Z' || st->state == 'X' || st->state == 'x') return std::nullopt;
  return st->start_ticks;
}

Result<std::string> MakeRunFolder(const fs::path& parent, std::string_view prefix) {
  // The prefix must end in '-' for the pid to be read back: "zolvex-run" would give "run41" where
  // a number is expected, and the folder would never be swept.
  std::string pattern = (parent / (std::string(prefix) + std::to_string(::getpid()) + "-" +
                                   std::to_string(OwnStart()) + "-XXXXXX"))
                            .string();
  if (::mkdtemp(pattern.data()) == nullptr) return Fail(Error::Errno());
  return pattern;
}

Result<std::string> MakeProcessRunFolder(std::string_view prefix) {
  std::error_code ec;
  const fs::path tmp = fs::absolute(fs::path(ProcessTempDir()), ec);
  if (ec) return Fail(Error::FromErrno(ec.value()));
  return MakeRunFolder(tmp, prefix);
}

std::optional<RunFolderOwner> RunFolderOwnerOf(std::string_view name) {
  // "<prefix><pid>-<start>-<random>", read from the end: the prefixes
  // hold words, never two numbers in a row.
  const size_t last = name.rfind('-');
  if (last == std::string_view::npos || last == 0) return std::nullopt;
  const size_t mid = name.rfind('-', last - 1);
  if (mid == std::string_view::npos || mid == 0) return std::nullopt;
  const size_t first = name.rfind('-', mid - 1);
  if (first == std::string_view::npos) return std::nullopt;
  auto pid = Number<pid_t>(name.substr(first + 1, mid - first - 1));
  auto start = Number<uint64_t>(name.substr(mid + 1, last - mid - 1));
  // "zolvex-run-41-900-aB3dE9" gives pid 41 and start 900; the last part must have the six
  // characters that replace XXXXXX.
  if (!pid || !start || *pid <= 0 || *start == 0 || name.size() - last - 1 != 6)
    return std::nullopt;
  return RunFolderOwner{*pid, *start};
}

std::vector<std::string> RemoveGoneRunFolders(const fs::path& dir) {
  std::vector<std::string> removed;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return removed;
  const uid_t self = ::getuid();
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path path = it->path();
    const std::string name = path.filename().string();
    if (!name.starts_with("zolvex-")) continue;
    const std::optional<RunFolderOwner> owner = RunFolderOwnerOf(name);
    if (!owner) continue;
    struct stat st {};
    // lstat keeps a symbolic link from passing as the folder it points to.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != self) continue;
    // An empty optional equals no start, so a vanished process falls through to removal, as does a
    // reused pid with another start.
    if (RunningProcessStart(owner->pid) == owner->start) continue;
    std::error_code gone;
    fs::remove_all(path, gone);
    // A folder that could not be removed completely is not reported; a later sweep can try it
    // again.
    if (!gone) removed.push_back(name);
  }
  return removed;
}

}  // namespace zolvex
