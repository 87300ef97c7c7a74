// A loaded machine made on purpose, and the processor time a process
// spends, for the benchmarks that time work spread over several
// processes.
//
// BusyCores spins one process on each of the first `n` processors this
// process may run on, at the same priority, as another program's work
// would: a reading taken beside them shows what is left of two cores when
// one of them (or both) is taken. ProcessorMs reads the time every thread
// of a process has run, from the scheduler's own count.
#pragma once

#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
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

// The processor time a thread has run, in ms, from its scheduler
// statistics (nanoseconds, unlike the clock ticks of /proc/<pid>/stat);
// 0 when it is gone.
inline double ThreadProcessorMs(const std::filesystem::path& task) {
  std::ifstream in(task / "schedstat");
  double ns = 0;
  return in >> ns ? ns / 1e6 : 0;
}

// The processor time all of a process's threads have run, in ms.
inline double ProcessorMs(pid_t pid) {
  double ms = 0;
  std::error_code ec;
  for (const auto& thread :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    ms += ThreadProcessorMs(thread.path());
  }
  return ms;
}

// The processor time of a process's main thread alone, in ms.
inline double MainThreadProcessorMs(pid_t pid) {
  const std::string id = std::to_string(pid);
  return ThreadProcessorMs("/proc/" + id + "/task/" + id);
}

// The child of `pid` (of any of its threads) whose command is `command`;
// 0 when there is none.
inline pid_t ChildNamed(pid_t pid, const std::string& command) {
  std::error_code ec;
  for (const auto& thread :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream children(thread.path() / "children");
    for (pid_t kid = 0; children >> kid;) {
      std::ifstream comm("/proc/" + std::to_string(kid) + "/comm");
      std::string name;
      if (comm >> name && name == command) return kid;
    }
  }
  return 0;
}

}  // namespace zolvex::bench
