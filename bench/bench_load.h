// A loaded machine made on purpose, and the processor time a process
// spends, for the benchmarks that time work spread over several
// processes.
//
// BusyCores spins one process on each of the first `n` processors this
// process may run on, at the same priority, as another program's work
// would: a reading taken beside them shows what is left of two cores when
// one of them (or both) is taken. CpuNs reads the time every thread of a
// process has run, from the scheduler's own count.
#pragma once

#include <dirent.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace zolvex::bench {

class BusyCores {
 public:
  // Starts the spinners; fewer when this process may run on fewer
  // processors than `n`.
  explicit BusyCores(int n) {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (n <= 0 || ::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return;
    for (int cpu = 0; cpu < CPU_SETSIZE && static_cast<int>(cpus_.size()) < n; ++cpu) {
      if (!CPU_ISSET(cpu, &allowed)) continue;
      const pid_t pid = ::fork();
      if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        ::sched_setaffinity(0, sizeof one, &one);
        // The empty statement the compiler must keep: a loop of nothing else
        // may be taken away.
        for (;;) __asm__ volatile("");
      }
      if (pid < 0) break;
      pids_.push_back(pid);
      cpus_.push_back(cpu);
    }
  }
  ~BusyCores() {
    for (pid_t pid : pids_) ::kill(pid, SIGKILL);
    for (pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
  }
  BusyCores(const BusyCores&) = delete;
  BusyCores& operator=(const BusyCores&) = delete;

  // The processors spun on.
  const std::vector<int>& cpus() const { return cpus_; }

 private:
  std::vector<pid_t> pids_;
  std::vector<int> cpus_;
};

// Calls `fn` with the id of each thread of `pid`; false when the process
// is gone.
template <typename Fn>
bool ForEachThread(pid_t pid, Fn fn) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/task/";
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return false;
  while (const dirent* e = ::readdir(d)) {
    const std::string tid = e->d_name;
    if (!tid.empty() && tid[0] != '.') fn(dir + tid);
  }
  ::closedir(d);
  return true;
}

// Nanoseconds the threads of `pid` have run (all of them, or its main
// thread alone); 0 when the process is gone.
inline int64_t CpuNs(pid_t pid, bool main_thread_only = false) {
  int64_t sum = 0;
  const std::string main_thread = "/" + std::to_string(pid);
  ForEachThread(pid, [&](const std::string& task) {
    if (main_thread_only && !task.ends_with(main_thread)) return;
    std::ifstream in(task + "/schedstat");
    int64_t ns = 0;
    if (in >> ns) sum += ns;
  });
  return sum;
}

// The child of `pid` (of any of its threads) whose command is `command`;
// 0 when there is none.
inline pid_t ChildNamed(pid_t pid, const std::string& command) {
  pid_t found = 0;
  ForEachThread(pid, [&](const std::string& task) {
    std::ifstream children(task + "/children");
    for (pid_t kid = 0; found == 0 && children >> kid;) {
      std::ifstream comm("/proc/" + std::to_string(kid) + "/comm");
      std::string name;
      if (comm >> name && name == command) found = kid;
    }
  });
  return found;
}

}  // namespace zolvex::bench
