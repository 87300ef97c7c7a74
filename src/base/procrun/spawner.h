// How every child of the process runner starts, whether it runs to its end
// (runner.cc) or stays as a long-lived child (child.cc): a session and
// process group of its own, every signal at its default and none blocked,
// the three standard descriptors (and optionally a fourth) set up and every
// other descriptor closed, an optional working folder, and the death signal:
// the child gets SIGKILL when this process ends, however it ends.
//
// The kernel sends that signal when the thread that forked the child ends,
// not when the process does, so no caller's thread forks: Spawn hands the
// start to one thread the runner keeps for the whole life of the process,
// and waits for its answer. Spawn may be called from any thread.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace zolvex::procrun {

struct SpawnPlan {
  const char* path = nullptr;  // absolute
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  // Descriptor 0 of the child; -1 opens /dev/null.
  int stdin_fd = -1;
  // Descriptors 1 and 2; -1 keeps this process's.
  int stdout_fd = -1;
  int stderr_fd = -1;
  // Becomes descriptor 3 of the child; -1 for none.
  int pass_fd = -1;
  // Null or empty: this process's working folder.
  const char* working_dir = nullptr;
  // RLIMIT_CORE 0 in the child, set before exec.
  bool no_core_dumps = false;
};

struct Spawned {
  pid_t pid = -1;
  // The errno of a start that failed, the child's exec included.
  int error = 0;
};

Spawned Spawn(const SpawnPlan& plan);

// A null-ended array of pointers into `first` and `rest`, which must
// outlive it unchanged.
inline std::vector<char*> SpawnArray(std::string* first, std::vector<std::string>& rest) {
  std::vector<char*> out;
  out.reserve(rest.size() + 2);
  if (first != nullptr) out.push_back(first->data());
  for (std::string& s : rest) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace zolvex::procrun
