#include "procrun/spawner.h"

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

// Between fork and exec the child may only make system calls: another
// thread of this process may have held any lock at the moment of the fork.
[[noreturn]] void FailChild(int report, int err) {
  [[maybe_unused]] ssize_t n = ::write(report, &err, sizeof err);
  ::_exit(127);
}

// dup2 onto the same number would leave close-on-exec set.
void PlaceChildFd(int report, int from, int to) {
  if (from == to) {
    if (::fcntl(to, F_SETFD, 0) != 0) FailChild(report, errno);
    return;
  }
  if (::dup2(from, to) < 0) FailChild(report, errno);
}

void CloseChildRange(unsigned first, unsigned last) {
  if (first > last) return;
  if (::syscall(SYS_close_range, first, last, 0) == 0) return;
  struct rlimit limit {};
  unsigned end = last;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
      limit.rlim_cur - 1 < end)
    end = static_cast<unsigned>(limit.rlim_cur - 1);
  for (unsigned fd = first; fd <= end && fd < INT_MAX; ++fd) ::close(static_cast<int>(fd));
}

[[noreturn]] void RunChild(const SpawnPlan& plan, pid_t parent, int report) {
  // The death signal is armed only while the forking thread still lives;
  // if the whole process ended before this line, the child already has a
  // new parent and must not run.
  if (::syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0) FailChild(report, errno);
  if (::getppid() != parent) ::_exit(127);
  if (::setsid() < 0) FailChild(report, errno);
  // This process ignores SIGPIPE and catches others; the child starts
  // with the defaults. The mask stays full until just before exec.
  struct sigaction defaults {};
  defaults.sa_handler = SIG_DFL;
  sigemptyset(&defaults.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &defaults, nullptr);
  }
  int in = plan.stdin_fd;
  if (in < 0) {
    in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (in < 0) FailChild(report, errno);
  }
  PlaceChildFd(report, in, 0);
  if (plan.stdout_fd >= 0) PlaceChildFd(report, plan.stdout_fd, 1);
  if (plan.stderr_fd >= 0) PlaceChildFd(report, plan.stderr_fd, 2);
  if (plan.pass_fd >= 0) PlaceChildFd(report, plan.pass_fd, 3);
  if (plan.working_dir != nullptr && *plan.working_dir != '\0' && ::chdir(plan.working_dir) != 0)
    FailChild(report, errno);
  // Nothing else of this process leaks. The report pipe stays: exec
  // closes it, and that end of file is what tells the parent exec worked.
  const unsigned first = plan.pass_fd >= 0 ? 4 : 3;
  const unsigned rep = static_cast<unsigned>(report);
  if (rep > first) CloseChildRange(first, rep - 1);
  CloseChildRange(rep + 1, ~0U);
  if (plan.no_core_dumps) {
    const struct rlimit none {};
    if (::setrlimit(RLIMIT_CORE, &none) != 0) FailChild(report, errno);
  }
  sigset_t empty;
  sigemptyset(&empty);
  ::sigprocmask(SIG_SETMASK, &empty, nullptr);
  ::execve(plan.path, plan.argv, plan.envp);
  FailChild(report, errno);
}

Spawned ForkAndExec(const SpawnPlan& plan) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return {-1, errno};
  // The child places descriptors 0 to 3; the report end must not be one.
  if (report[1] < 4) {
    const int moved = ::fcntl(report[1], F_DUPFD_CLOEXEC, 4);
    const int err = errno;
    ::close(report[1]);
    if (moved < 0) {
      ::close(report[0]);
      return {-1, err};
    }
    report[1] = moved;
  }
  const pid_t parent = ::getpid();
  // _Fork runs no atfork handlers, which could take locks in the child.
  const pid_t pid = ::_Fork();
  if (pid == 0) RunChild(plan, parent, report[1]);
  const int fork_error = errno;
  ::close(report[1]);
  if (pid < 0) {
    ::close(report[0]);
    return {-1, fork_error};
  }
  int child_error = 0;
  ssize_t n = 0;
  do {
    n = ::read(report[0], &child_error, sizeof child_error);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof child_error)) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return {-1, child_error};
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
      Spawned spawned = ForkAndExec(*job->plan);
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
