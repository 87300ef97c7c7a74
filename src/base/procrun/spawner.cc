#include "base/procrun/spawner.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace zolvex::procrun {
namespace {

// What the child shares with the suspended parent: vfork lends it this
// process's memory until exec, so the child's errno comes back through
// `error` rather than a pipe.
struct ChildStart {
  const SpawnPlan* plan;
  pid_t parent;
  volatile int error;
};

// Between vfork and exec the child may only make system calls: it runs on
// borrowed memory, and another thread may have held any lock at the moment
// of the vfork.
[[noreturn]] void FailChild(ChildStart* start, int err) {
  start->error = err == 0 ? EINVAL : err;
  ::_exit(127);
}

// dup2 onto the same number would leave close-on-exec set.
void PlaceChildFd(ChildStart* start, int from, int to) {
  if (from == to) {
    if (::fcntl(to, F_SETFD, 0) != 0) FailChild(start, errno);
    return;
  }
  if (::dup2(from, to) < 0) FailChild(start, errno);
}

void CloseChildFdsFrom(unsigned first) {
  if (::syscall(SYS_close_range, first, ~0U, 0) == 0) return;
  struct rlimit limit {};
  unsigned end = 65535;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
      limit.rlim_cur < INT_MAX)
    end = static_cast<unsigned>(limit.rlim_cur);
  for (unsigned fd = first; fd < end; ++fd) ::close(static_cast<int>(fd));
}

[[noreturn]] void RunChild(ChildStart* start) {
  const SpawnPlan& plan = *start->plan;
  // The death signal is armed only while the forking thread still lives;
  // if the whole process ended before this line, the child already has a
  // new parent and must not run.
  if (::syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0) FailChild(start, errno);
  if (::getppid() != start->parent) ::_exit(127);
  if (::setsid() < 0) FailChild(start, errno);
  // This process ignores SIGPIPE and catches others; the child starts
  // with the defaults (its own table: vfork does not share handlers). The
  // mask stays full until just before exec, so no handler of this process
  // ever runs on the borrowed memory.
  struct sigaction defaults {};
  defaults.sa_handler = SIG_DFL;
  sigemptyset(&defaults.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &defaults, nullptr);
  }
  int in = plan.stdin_fd;
  if (in < 0) {
    in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (in < 0) FailChild(start, errno);
  }
  PlaceChildFd(start, in, 0);
  if (plan.stdout_fd >= 0) PlaceChildFd(start, plan.stdout_fd, 1);
  if (plan.stderr_fd >= 0) PlaceChildFd(start, plan.stderr_fd, 2);
  if (plan.pass_fd >= 0) PlaceChildFd(start, plan.pass_fd, 3);
  if (plan.working_dir != nullptr && *plan.working_dir != '\0' && ::chdir(plan.working_dir) != 0)
    FailChild(start, errno);
  // Nothing else of this process leaks.
  CloseChildFdsFrom(plan.pass_fd >= 0 ? 4 : 3);
  if (plan.no_core_dumps) {
    const struct rlimit none {};
    if (::setrlimit(RLIMIT_CORE, &none) != 0) FailChild(start, errno);
  }
  sigset_t empty;
  sigemptyset(&empty);
  ::sigprocmask(SIG_SETMASK, &empty, nullptr);
  ::execve(plan.path, plan.argv, plan.envp);
  FailChild(start, errno);
}

// vfork rather than fork: the parent's page tables are not copied (a
// fork of a process holding a gigabyte took 200 ms here), and no atfork
// handler runs. The calling thread waits until the child has called exec
// or exited.
Spawned StartChild(const SpawnPlan& plan) {
  ChildStart start{&plan, ::getpid(), 0};
  const pid_t pid = ::vfork();
  if (pid == 0) RunChild(&start);
  if (pid < 0) return {-1, errno};
  if (start.error != 0) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return {-1, start.error};
  }
  return {pid, 0};
}

// The one thread that forks. It is never joined and never ends before the
// process does, so the death signal of its children means "this process
// ended". It blocks every signal, so no handler of this process runs on it
// (nor, after the fork, in a child before exec).
class SpawnThread {
 public:
  SpawnThread() {
    std::thread([this] { Loop(); }).detach();
  }

  Spawned Submit(const SpawnPlan& plan) {
    Job job{&plan, {}, false};
    std::unique_lock lock(mu_);
    queue_.push_back(&job);
    work_.notify_one();
    done_.wait(lock, [&] { return job.done; });
    return job.result;
  }

 private:
  struct Job {
    const SpawnPlan* plan;
    Spawned result;
    bool done;
  };

  void Loop() {
    sigset_t all;
    sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
    ::pthread_setname_np(::pthread_self(), "procrun-spawn");
    std::unique_lock lock(mu_);
    for (;;) {
      work_.wait(lock, [&] { return !queue_.empty(); });
      Job* job = queue_.front();
      queue_.pop_front();
      lock.unlock();
      Spawned spawned = StartChild(*job->plan);
      lock.lock();
      job->result = spawned;
      job->done = true;
      done_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable work_;
  std::condition_variable done_;
  std::deque<Job*> queue_;
};

}  // namespace

Spawned Spawn(const SpawnPlan& plan) {
  // Never destroyed: the thread must outlive every static destructor that
  // could still start or wait for a child.
  static SpawnThread* const thread = new SpawnThread();
  return thread->Submit(plan);
}

}  // namespace zolvex::procrun
