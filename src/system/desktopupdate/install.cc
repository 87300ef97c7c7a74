// The install hand-over: the staged update is verified again, unpacked into
// a private work folder of the install root, checked, described in a helper
// request, and handed to a copy of the program started as the update
// helper. Only once the helper says "prepared" may the desktop quit; a
// failure before that leaves the installed version untouched.
#include "system/desktopupdate/install.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>

#include "base/kernel/environment_names.h"
#include "base/kernel/text.h"
#include "base/kernel/time_text.h"
#include "base/procrun/runner.h"
#include "system/desktopupdate/archive_rules.h"
#include "system/desktopupdate/cleanup.h"
#include "system/desktopupdate/delta.h"
#include "system/desktopupdate/engine.h"
#include "system/desktopupdate/errors.h"
#include "system/desktopupdate/extract.h"
#include "system/desktopupdate/helper.h"
#include "system/desktopupdate/helper_files.h"
#include "system/desktopupdate/install_failure.h"

// Runs one desktop update install and watches the helper process that takes over from it.
// InstallUpdate claims the engine's single install slot, starts a ten-minute timer and calls
// PrepareAndStartHelper, which moves through the phases verifying, extracting and preparing. A
// HelperWaiter follows the helper on its own thread while WaitForPrepared polls both that waiter
// and a marker file in the work folder. After success, helper_wait_ and helper_work_dir_, guarded
// by mu_, belong to whichever of KillHelper and MonitorHelper takes them first. On failure the
// work folder is reclaimed, unless it holds a recovery backup or the helper may still be running.
extern char** environ;

namespace zolvex::desktopupdate {

namespace {

constexpr Duration kInstallLimit = std::chrono::minutes(10);
// This and the next limit apply only when wait_prepared_timeout_ is zero or negative; a positive
// value replaces both. The spawned helper gets 15 seconds, a hook running inside this process gets
// 5.
constexpr Duration kDefaultPreparedWait = std::chrono::seconds(15);
constexpr Duration kDefaultInProcessPreparedWait = std::chrono::seconds(5);
constexpr Duration kKillGrace = std::chrono::seconds(3);
constexpr Duration kStartTotal = std::chrono::seconds(6);
constexpr Duration kStartFirstDelay = std::chrono::milliseconds(100);
constexpr Duration kStartLongestDelay = std::chrono::milliseconds(500);
// Ten attempts have nine pauses between them, so reclaiming a stubborn work folder adds at most 9
// x 50 ms = 450 ms of waiting.
constexpr int kReclaimAttempts = 10;
constexpr Duration kReclaimPause = std::chrono::milliseconds(50);
constexpr char kOverlapText[] = "数据目录与程序目录重叠，请先将数据移到独立目录";
constexpr char kQuitFailedText[] = "应用无法退出，已取消安装。";
constexpr char kHelperStoppedText[] = "应用未能退出或安装程序已停止，请重试更新。";
constexpr char kTimeoutTail[] = "超时，当前版本未被替换。请重试；再次失败时请导出诊断包。";

// "%w: %w": the text of both, both reachable.
Error JoinBoth(const Error& a, const Error& b) {
  // The result keeps a's identity while wrapping b, so Is() can match either one. InstallUpdate
  // depends on this when it looks for kErrPrepareTimeout or kErrSameAsInstalled inside a joined
  // error.
  return Error::WithIdentity(Error::Wrap(a.Text(), b), a);
}

// A context ended by the ten-minute timer already carries kErrPrepareTimeout, which is returned as
// it is. Any other end, such as a cancel by the caller, is joined with the timeout error, so it
// also matches kErrPrepareTimeout and the original cause stays in the text.
Error TimeoutWith(const Context& ctx) {
  Status err = ctx.Err();
  if (err || err.error().Is(kErrPrepareTimeout)) return kErrPrepareTimeout;
  return JoinBoth(kErrPrepareTimeout, err.error());
}

// The helper's outcome once it has ended: clean only when it ended without
// an error and left the marker.
Status FinishedOutcome(const HelperWaiter& waiter, const std::filesystem::path& marker) {
  std::optional<Error> err = waiter.Err();
  if (!err && PreparedMarkerReady(marker)) return Ok();
  return Fail(NewHelperExitedError(err));
}

// Called after the marker was seen. The helper may have ended in the meantime, so a finished
// waiter must still show no error and a marker that reads correctly; a helper still running passes
// on the marker alone.
Status MarkerFound(const HelperWaiter& waiter, const std::filesystem::path& marker) {
  if (waiter.Finished() && (waiter.Err() || !PreparedMarkerReady(marker))) {
    return Fail(NewHelperExitedError(waiter.Err()));
  }
  return Ok();
}

struct FileHash {
  int64_t bytes = 0;
  std::string hex;
};

// SHA-256 of at most `limit` bytes, failing once the context has ended.
Result<FileHash> HashPrefix(const Context& ctx, const std::filesystem::path& path, int64_t limit) {
  // O_NOFOLLOW makes the open fail when the last path component is a symbolic link, so only a file
  // lying at that exact place is hashed.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return Fail(Error::Errno("open " + path.filename().string()));
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
  std::string buf(kCopyBufferBytes, '\0');
  FileHash out;
  Status st = Ok();
  while (out.bytes < limit) {
    // Checked before each buffer rather than once, so a cancel or the install timer takes effect
    // in the middle of a large archive. The break, unlike a return, still reaches the code that
    // frees the digest and closes the descriptor.
    if (ctx.Done()) {
      st = ctx.Err();
      break;
    }
    const size_t want = static_cast<size_t>(std::min<int64_t>(buf.size(), limit - out.bytes));
    ssize_t n = ::read(fd, buf.data(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      st = Fail(Error::Errno("read " + path.filename().string()));
      break;
    }
    // End of file before the limit is not an error here; the smaller byte count is what the caller
    // compares.
    if (n == 0) break;
    EVP_DigestUpdate(md, buf.data(), static_cast<size_t>(n));
    out.bytes += n;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md, digest, &len);
  EVP_MD_CTX_free(md);
  ::close(fd);
  if (!st) return Fail(st.error());
  static constexpr char kHex[] = "0123456789abcdef";
  for (unsigned int i = 0; i < len; ++i) {
    out.hex.push_back(kHex[digest[i] >> 4]);
    out.hex.push_back(kHex[digest[i] & 15]);
  }
  return out;
}

// Copies the running program into the work folder, byte for byte.
Status CopyProgram(const std::filesystem::path& from, const std::filesystem::path& to) {
  // The error_code overload reports a failed copy through ec instead of throwing, so it can be
  // turned into a Status.
  std::error_code ec;
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, ec);
  if (ec) return Fail(Error::FromErrno(ec.value(), "copy helper"));
  return Ok();
}

}  // namespace

// --- the waiter -------------------------------------------------------------

std::shared_ptr<HelperWaiter> HelperWaiter::Start(std::function<Status(std::stop_token)> fn) {
  // The thread receives a raw pointer, not the shared_ptr. A shared_ptr held by the thread would
  // keep the waiter alive from within, and its destructor could not run while the thread did. The
  // raw pointer stays valid because the destructor joins the thread first.
  std::shared_ptr<HelperWaiter> w(new HelperWaiter());
  HelperWaiter* raw = w.get();
  w->thread_ = std::jthread([raw, fn = std::move(fn)](std::stop_token st) { raw->Finish(fn(st)); });
  return w;
}

// Polls waitpid for one child and records its outcome once. The pid must be a child of this
// process that nothing else waits for, since a child can be reaped only once and a second waiter
// would get ECHILD.
std::shared_ptr<HelperWaiter> HelperWaiter::ForProcess(pid_t pid) {
  std::shared_ptr<HelperWaiter> w(new HelperWaiter());
  w->pid_ = pid;
  HelperWaiter* raw = w.get();
  w->thread_ = std::jthread([raw, pid](std::stop_token st) {
    std::mutex m;
    std::condition_variable_any cv;
    while (!st.stop_requested()) {
      int status = 0;
      pid_t got = ::waitpid(pid, &status, WNOHANG);
      if (got == pid) {
        // Only a normal exit with code 0 counts as success. An exit with code 3 is reported as 3,
        // and an end by a signal, including the SIGKILL sent elsewhere in this code, is reported
        // as -1.
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
          raw->Finish(Ok());
        } else {
          raw->Finish(Fail(NewChildExitError(WIFEXITED(status) ? WEXITSTATUS(status) : -1)));
        }
        return;
      }
      // A result of 0 means the child is still running, and EINTR is tried again after the pause.
      // Other failures, such as ECHILD, cannot improve by polling, so they end the waiter with an
      // error.
      if (got < 0 && errno != EINTR) {
        raw->Finish(Fail(Error::Errno("wait for the update helper")));
        return;
      }
      // Dropped waiters stop here; the helper is left to itself.
      std::unique_lock lock(m);
      // The predicate is constantly false, so this is a 20 ms sleep that a stop request cuts
      // short. Destroying a waiter therefore does not have to sit out the full pause.
      cv.wait_for(lock, st, std::chrono::milliseconds(20), [] { return false; });
    }
  });
  return w;
}

// Joins explicitly so that the thread has stopped using mu_, err_ and done_ before any member is
// destroyed, whatever order they are declared in. For a waiter made by Start the join lasts until
// the given function returns, because a stop request is only an offer to it.
HelperWaiter::~HelperWaiter() {
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
}

// The error and the done flag change under one lock, so a caller that has seen Finished() return
// true can rely on Err() being final.
void HelperWaiter::Finish(Status st) {
  std::lock_guard lock(mu_);
  if (!st) err_ = st.error();
  done_ = true;
}

bool HelperWaiter::Finished() const {
  std::lock_guard lock(mu_);
  return done_;
}

std::optional<Error> HelperWaiter::Err() const {
  std::lock_guard lock(mu_);
  return err_;
}

// The second value tells the two empty results apart: no error with true means the helper ended
// cleanly, no error with false means the limit passed while it was still running. Finished() is
// tested before the clock, so a limit of zero still gets one look.
std::pair<std::optional<Error>, bool> HelperWaiter::WaitTimeout(const Clock& clock,
                                                                Duration limit) const {
  const TimePoint until = clock.Now() + limit;
  while (true) {
    if (Finished()) return {Err(), true};
    const TimePoint now = clock.Now();
    if (now >= until) return {std::nullopt, false};
    clock.SleepFor(Context::Background(), std::min<Duration>(kPreparedPoll, until - now));
  }
}

// Kills, then waits up to the grace time for the waiter to confirm the end. A failed kill is
// logged but does not skip the wait, and ESRCH is not logged because the process is then already
// gone. Without a waiter there is nothing to confirm, and the result counts as finished.
std::pair<std::optional<Error>, bool> TerminateHelperWaiter(
    const std::function<Status()>& kill, const HelperWaiter* waiter, const Clock& clock,
    Duration grace, const std::function<void(std::string_view)>& log) {
  if (kill) {
    if (Status st = kill(); !st && !st.error().HasErrno(ESRCH) && log) {
      log("install helper kill failed: " + st.error().Text());
    }
  }
  if (waiter == nullptr) return {std::nullopt, true};
  return waiter->WaitTimeout(clock, grace);
}

// --- the marker and the start -----------------------------------------------

bool PreparedMarkerReady(const std::filesystem::path& path) {
  // The marker is compared by content, not by mere existence, so a file that has been created but
  // not yet filled does not count as ready. At most 4 bytes are read, so kPreparedContent must not
  // be longer than the buffer.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  char buf[4];
  size_t got = 0;
  while (got < sizeof(buf)) {
    ssize_t n = ::read(fd, buf + got, sizeof(buf) - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  return std::string_view(buf, got) == kPreparedContent;
}

// Polls until the marker reads correctly, the helper ends, the context ends or the limit passes.
// The waiter is asked before the marker each time, because a finished helper is judged by its exit
// and the marker together, while a running one is judged by the marker.
Status WaitForPrepared(const Context& ctx, const Clock& clock, const std::filesystem::path& marker,
                       Duration limit, const HelperWaiter& waiter) {
  if (waiter.Finished()) return FinishedOutcome(waiter, marker);
  if (PreparedMarkerReady(marker)) return MarkerFound(waiter, marker);
  if (ctx.Done()) return Fail(TimeoutWith(ctx));
  const TimePoint until = clock.Now() + limit;
  while (true) {
    const TimePoint now = clock.Now();
    if (now >= until || ctx.Done()) {
      // One last look before giving up: a helper that became ready or ended right at the limit is
      // reported by its real outcome and not as a timeout.
      if (waiter.Finished()) return FinishedOutcome(waiter, marker);
      if (PreparedMarkerReady(marker)) return MarkerFound(waiter, marker);
      return Fail(ctx.Done() ? TimeoutWith(ctx) : kErrPrepareTimeout);
    }
    // The pause is cut to the time left, so the limit is not overrun by a whole poll interval. The
    // context is passed in so that a cancel can end the pause.
    clock.SleepFor(ctx, std::min<Duration>(kPreparedPoll, until - now));
    if (waiter.Finished()) return FinishedOutcome(waiter, marker);
    if (PreparedMarkerReady(marker)) return MarkerFound(waiter, marker);
  }
}

// Repeats start() while the error is retryable, doubling the pause up to the cap. With the values
// used here (6 s, 100 ms, 500 ms) the pauses run 100, 200, 400, 500, 500 ms and so on. When the
// time is used up the last start error is returned, not a timeout, so the real cause survives.
Result<pid_t> StartCommandWithRetry(const Context& ctx, const Clock& clock,
                                    const std::function<Result<pid_t>()>& start,
                                    const std::function<bool(const Error&)>& retryable,
                                    Duration total, Duration first, Duration longest) {
  const TimePoint deadline = clock.Now() + total;
  // A first delay of zero or less would stay zero when doubled and turn the loop into a busy one,
  // so 10 ms is used instead. The cap is then raised, if needed, to be no smaller than this delay.
  Duration delay = first > Duration::zero() ? first : std::chrono::milliseconds(10);
  const Duration cap = std::max(longest, delay);
  while (true) {
    if (ctx.Done()) return Fail(ctx.Err().error());
    Result<pid_t> started = start();
    if (started) return started;
    if (ctx.Done()) return Fail(ctx.Err().error());
    if (!retryable || !retryable(started.error())) return started;
    const TimePoint now = clock.Now();
    if (now >= deadline) return started;
    // The last pause is trimmed to end at the deadline, which still leaves one more start attempt
    // after it.
    if (!clock.SleepFor(ctx, std::min(delay, deadline - now))) return Fail(ctx.Err().error());
    if (delay < cap) delay = std::min(delay * 2, cap);
  }
}

// ETXTBSY can occur for a program file that was just written, as long as some process still holds
// it open for writing, for instance a child forked by another thread that has not yet called exec.
// EAGAIN signals a passing shortage of process resources. Other errors would return the same way
// and are not repeated.
bool IsRetryableHelperStartError(const Error& error) {
  return error.HasErrno(ETXTBSY) || error.HasErrno(EAGAIN);
}

// Starts the program in its own session with a chosen log, folder and environment, and returns the
// pid without waiting. The caller keeps log_fd and must close it. A negative log_fd sends both
// output streams to /dev/null.
Result<pid_t> SpawnHelper(const std::filesystem::path& program,
                          const std::vector<std::string>& args, const std::filesystem::path& work,
                          int log_fd, const std::vector<std::string>& env_overrides) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (log_fd >= 0) {
    // File actions run in the order they were added. The log has to be duplicated onto 1 and 2
    // before the later action closes everything from 3 up, which includes log_fd itself.
    posix_spawn_file_actions_adddup2(&actions, log_fd, 1);
    posix_spawn_file_actions_adddup2(&actions, log_fd, 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  // Nothing else of the desktop reaches the helper: not its sockets, not
  // its database, not the install lock.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (!work.empty()) posix_spawn_file_actions_addchdir_np(&actions, work.c_str());
  // A new session detaches the helper from the desktop's terminal and process group, so signals
  // sent to that group do not reach it.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  std::vector<std::string> owned;
  owned.push_back(program.string());
  owned.insert(owned.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers refer into the strings of owned, so that vector must not grow or change until
  // posix_spawn has returned. The same holds for env_owned and envp below.
  for (auto& a : owned) argv.push_back(a.data());
  argv.push_back(nullptr);
  // This environment, less the ready marker a start of our own was given
  // (it names another work folder), plus the overrides.
  std::vector<std::string> env_owned;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    const std::string_view name = entry.substr(0, entry.find('='));
    bool replaced = name == kEnvZolvexUpdateReadyFile;
    // Dropping the inherited entry leaves one value for each overridden name. With two entries of
    // the same name, which one the helper sees would depend on how it searches its environment.
    for (const std::string& o : env_overrides) {
      replaced = replaced || o.substr(0, o.find('=')) == name;
    }
    if (!replaced) env_owned.emplace_back(entry);
  }
  env_owned.insert(env_owned.end(), env_overrides.begin(), env_overrides.end());
  std::vector<char*> envp;
  for (auto& e : env_owned) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number itself and need not set errno, so rc is what goes into
  // the error. IsRetryableHelperStartError depends on that number.
  if (rc != 0) return Fail(Error::FromErrno(rc, "start " + program.filename().string()));
  return pid;
}

// Compares resolved paths, so two spellings or links that lead to the same file match. A blank
// path or one that cannot be resolved gives false, meaning "not known to be the same".
bool SameInstalledExecutable(const std::filesystem::path& a, const std::filesystem::path& b) {
  if (Trim(a.string()).empty() || Trim(b.string()).empty()) return false;
  auto pa = PhysicalPath(a);
  auto pb = PhysicalPath(b);
  return pa && pb && *pa == *pb;
}

// Rounds to whole milliseconds and drops trailing zeros: 999 ms gives "999ms", 1500 ms gives
// "1.5s", 60000 ms gives "1m0s" and 83450 ms gives "1m23.45s". Hours are not split off, so 3600000
// ms gives "60m0s".
std::string ElapsedText(Duration d) {
  const int64_t ms = std::chrono::round<std::chrono::milliseconds>(d).count();
  if (ms < 1000) return std::to_string(ms) + "ms";
  const int64_t minutes = ms / 60000;
  const int64_t rest = ms % 60000;
  std::string secs = std::to_string(rest / 1000);
  if (rest % 1000 != 0) {
    // Padding to three digits keeps the place value: a rest of 50 ms becomes "050" and then "05",
    // where the bare number would read as half a second.
    std::string frac = fmt::format("{:03d}", rest % 1000);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    secs += "." + frac;
  }
  return (minutes > 0 ? std::to_string(minutes) + "m" : std::string()) + secs + "s";
}

// --- the engine's install -----------------------------------------------------

namespace {

// The folder of the work folders and the install lock: the install root on
// Linux, else the folder of the program file.
std::filesystem::path WorkParent(const Target& target) {
  if (!target.install_root.empty()) return target.install_root;
  return target.path.parent_path();
}

// The tree that must not overlap the data folder.
std::filesystem::path OverlapRoot(const Target& target, std::string_view update_platform) {
  if (!target.install_root.empty()) return target.install_root;
  // Either platform string is enough to choose the folder around the program file instead of the
  // target path itself.
  if (target.platform.starts_with("windows") || update_platform.starts_with("windows")) {
    return target.path.parent_path();
  }
  return target.path;
}

// Both directions matter: data inside the program tree and a program tree inside the data folder
// are refused alike.
bool Overlaps(const std::filesystem::path& a, const std::filesystem::path& b) {
  return WithinRoot(a, b) || WithinRoot(b, a);
}

Result<std::filesystem::path> MakeWorkDir(const std::filesystem::path& parent) {
  // mkdtemp replaces the six X characters in this string, so after the call pattern holds the name
  // of the folder that was created. Its parent must already exist.
  std::string pattern = (parent / (std::string(kWorkDirPrefix) + "XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) return Fail(Error::Errno("create update work folder"));
  ::chmod(pattern.c_str(), 0700);
  return std::filesystem::path(pattern);
}

// How long the staged command-line program has to say its version.
constexpr auto kVersionAnswerLimit = std::chrono::seconds(30);

// The staged program's own version text, as its `zolvex version` prints
// it, the one setup names its installs by: the new version's folder gets
// the name a user, the clean-up and `zolvex version` all read.
Result<std::string> StagedProgramVersion(const Context& ctx, const std::filesystem::path& payload) {
  // Runs the program found below the given folder, which may be the unpacked payload or the parent
  // of the installed tree. Output is capped at 4096 bytes. The trimmed text must pass
  // IsVersionFolderName, so an empty answer, an error message or a path does not become a folder
  // name.
  procrun::Options run;
  run.program = (payload / "Zolvex-linux" / "cli" / "zolvex").string();
  run.args = {"version"};
  run.working_dir = payload;
  run.stdout_cap = 4096;
  run.stderr_cap = 4096;
  run.timeout = kVersionAnswerLimit;
  ZX_ASSIGN_OR_RETURN(procrun::Outcome out, procrun::Run(ctx, run));
  std::string name = Trim(out.out);
  if (!out.Succeeded() || !IsVersionFolderName(name)) {
    return Fail(Error::New("staged zolvex version gave no usable name (" +
                           (out.Succeeded() ? std::string("output") : out.ExitText()) + ")"));
  }
  return name;
}

// Picks the start of the timeout message from the phase in which the time ran out. Any phase other
// than the two named falls back to the general wording.
const char* StageWord(std::string_view phase) {
  if (phase == "verifying") return "校验更新包";
  if (phase == "extracting") return "解压更新包";
  return "准备安装";
}

}  // namespace

Status Engine::InstallUpdate(const Context& caller) {
  // A refused Begin returns before Slot exists. Otherwise End() would release a slot held by the
  // operation already running.
  if (Status busy = Begin("install"); !busy) return busy;
  struct Slot {
    Engine& e;
    ~Slot() { e.End(); }
  } slot{*this};
  if (!enabled_) return Fail(kErrUpdatesDisabled);
  // This is a separate optional held by this call, so it stays usable after DiscardStaged resets
  // the engine's own staged_.
  std::optional<StagedUpdate> staged = this->staged();
  if (!staged) {
    FailedWithText(kErrNotStaged.Text());
    return Fail(kErrNotStaged);
  }
  Set([](UpdateState& s) {
    s.install_prepared = false;
    s.status = "installing";
    s.error.clear();
  });

  // The install as a whole has ten minutes on the engine's clock.
  Context ctx = caller.WithCancel();
  Context watch_stop = Context::Background().WithCancel();
  const TimePoint limit_at = clock_->Now() + kInstallLimit;
  // Cancels the install only when the time limit is really reached. SleepUntil gives false once
  // watch_stop is cancelled, and ctx is then left alone.
  std::jthread limit([&] {
    if (clock_->SleepUntil(watch_stop, limit_at)) ctx.Cancel(kErrPrepareTimeout);
  });
  // Declared after the timer thread, so it is destroyed first: it wakes the timer and joins it.
  // The timer does not look at a stop token, so without this cancel a quick install would wait out
  // the rest of the ten minutes. Slot, declared earlier, frees the install slot after the timer is
  // gone.
  struct StopWatch {
    Context& stop;
    std::jthread& thread;
    ~StopWatch() {
      stop.Cancel();
      if (thread.joinable()) thread.join();
    }
  } stop_watch{watch_stop, limit};

  if (Status prepared = PrepareAndStartHelper(ctx, *staged); !prepared) {
    // Taken before FailedWithText changes the state, so the log line and the timeout message name
    // the phase and file counts at the moment of failure.
    UpdateState copy = Snapshot();
    Logf(fmt::format("install failure phase={} completedFiles={} totalFiles={} timeout={}{}",
                     copy.phase, copy.completed_files, copy.total_files,
                     IsPreparationTimedOut(prepared.error()) ? "true" : "false",
                     FormatInstallFailureMeta(prepared.error())));
    Logf("install preparation failed: " + prepared.error().Text());
    const bool same = prepared.error().Is(kErrSameAsInstalled);
    // The user gets one of three texts: the stage with the timeout advice, the same-version text,
    // or the public form of the error. The detailed error goes to the log, and the caller receives
    // a new error holding only the public text.
    std::string text = prepared.error().Is(kErrPrepareTimeout)
                           ? std::string(StageWord(copy.phase)) + kTimeoutTail
                       : same ? kErrSameAsInstalled.Text()
                              : PublicInstallError(prepared.error());
    // Only a package classed as an invalid archive is thrown away. After a timeout or a failed
    // helper start the staged update stays, so a retry can use it again.
    if (ClassifyInstallFailure(prepared.error()).reason == updater::kUpdateInvalidArchive) {
      DiscardStaged(*staged);
    }
    // Downloading it again would end the same way: the version is not
    // offered again, as one switched back is not, until a newer one is.
    if (same) RememberFailedUpdate(FailedUpdate{staged->version, text, false, ""});
    FailedWithText(text);
    return Fail(Error::New(text));
  }
  Set([](UpdateState& s) { s.install_prepared = true; });
  SetPhase("restarting");
  Logf("install prepared version=" + staged->version + "; requesting exit");
  if (quit_) {
    // The helper is already prepared here, so a refused quit must also undo that: it is killed,
    // its folder reclaimed, and install_prepared set back before the error is shown.
    if (Status quit = quit_(); !quit) {
      KillHelper();
      Logf("install quit failed: " + quit.error().Text());
      Set([](UpdateState& s) { s.install_prepared = false; });
      FailedWithText(kQuitFailedText);
      return quit;
    }
  }
  MonitorHelper();
  return Ok();
}

// Forgets and deletes one staged package. The archive path is compared under the lock so that a
// different update staged in the meantime is not dropped. The deletion takes the archive's whole
// parent folder and runs after the lock is released.
void Engine::DiscardStaged(const StagedUpdate& staged) {
  {
    std::lock_guard lock(mu_);
    if (staged_ && staged_->archive == staged.archive) staged_.reset();
  }
  const std::filesystem::path folder = staged.archive.parent_path();
  if (Status removed = RemoveTreeNoFollow(folder); !removed) {
    Logf("damaged update package not removed: " + removed.error().Text());
    return;
  }
  Logf("damaged update package removed version=" + staged.version);
}

Status Engine::PrepareAndStartHelper(const Context& ctx, const StagedUpdate& staged) {
  const TimePoint started = clock_->Now();
  std::filesystem::path work;
  bool prepared = false;
  // True from the start because no helper exists yet, so early failures may delete the work
  // folder. Only a failed wait for the marker changes it.
  bool helper_gone = true;
  // Runs on each way out of the method. It holds references, so it sees the final values of work,
  // prepared and helper_gone. A return expression is evaluated before this destructor, so the
  // errors built from the result and log paths are made while the work folder still exists.
  struct Exit {
    Engine& e;
    const TimePoint& started;
    const std::filesystem::path& work;
    const bool& prepared;
    const bool& helper_gone;
    ~Exit() {
      e.Logf("install preparation elapsed=" + ElapsedText(e.clock_->Now() - started));
      if (!prepared && !work.empty()) e.ReclaimAbandonedWorkDir(work, helper_gone);
    }
  } exit{*this, started, work, prepared, helper_gone};

  SetPhase("verifying");
  auto target = locate_();
  if (!target) return Fail(WrapPrepError(kStepStage, target.error()));
  if (!data_dir_.empty()) {
    auto data = PhysicalPath(data_dir_);
    if (!data) return Fail(WrapPrepError(kStepStage, data.error()));
    auto root = PhysicalPath(OverlapRoot(*target, staged.platform));
    if (!root) return Fail(WrapPrepError(kStepStage, root.error()));
    if (Overlaps(*data, *root)) return Fail(WrapPrepError(kStepStage, Error::New(kOverlapText)));
  }
  const int64_t parent = parent_pid_ > 0 ? parent_pid_ : static_cast<int64_t>(::getpid());
  {
    auto made = MakeWorkDir(WorkParent(*target));
    if (!made) return Fail(WrapPrepError(kStepStage, made.error()));
    work = *made;
  }

  // The archive is hashed again: the staging folder is the user's, and
  // anything could have changed it since the download.
  {
    auto hash = HashPrefix(ctx, staged.archive, staged.artifact.size + 1);
    // Asked before the hash result, so that a read cut short by the timer is reported as a timeout
    // and not as a plain hashing failure.
    if (ctx.Done()) return Fail(WrapPrepError(kStepVerify, TimeoutWith(ctx)));
    if (!hash) return Fail(WrapPrepError(kStepVerify, hash.error()));
    if (hash->bytes != staged.artifact.size ||
        ToLowerAscii(hash->hex) != ToLowerAscii(staged.artifact.sha256)) {
      return Fail(WrapPrepError(kStepVerify, kErrCorrupted));
    }
  }

  SetPhase("extracting");
  const std::filesystem::path payload = work / kPayloadDir;
  auto progress = [this](int64_t done, int64_t total) {
    Set([&](UpdateState& s) {
      s.completed_files = done;
      s.total_files = total;
    });
  };
  const ArchiveLimits limits{};
  auto extract_failure = [&](const Error& cause) {
    return Fail(WrapPrepError(kStepExtract, ctx.Done() ? TimeoutWith(ctx) : cause));
  };
  if (staged.is_delta) {
    Status applied = ApplyDeltaZipWithProgress(ctx, staged.archive, target->path, staged.platform,
                                               progress, payload, limits);
    // A failed delta may leave part of the tree behind. It is removed so that the full archive is
    // unpacked into a clean payload folder and no half-applied file remains among the new ones.
    if (!applied) {
      (void)RemoveTreeNoFollow(payload);
      if (Status full = FallbackExtractFullArchive(ctx, staged, payload, progress); !full) {
        Logf("delta apply failed (" + applied.error().Text() +
             ") and full archive fallback failed: " + full.error().Text());
        return extract_failure(full.error());
      }
    }
  } else {
    Status unpacked = ExtractSecureZipWithProgress(ctx, staged.archive, payload, limits, progress);
    if (!unpacked) return extract_failure(unpacked.error());
  }

  SetPhase("preparing");
  if (Status valid = ValidateExtractedLayout(payload, staged.platform); !valid) {
    return Fail(WrapPrepError(kStepValidateLayout, JoinBoth(kErrInvalidArchive, valid.error())));
  }
  if (ctx.Done()) return Fail(WrapPrepError(kStepValidateLayout, TimeoutWith(ctx)));
  std::string program_version;
  if (staged.platform == kLinuxPlatform) {
    auto named = StagedProgramVersion(ctx, payload);
    if (!named) {
      return Fail(WrapPrepError(
          kStepValidateLayout,
          ctx.Done() ? TimeoutWith(ctx) : JoinBoth(kErrInvalidArchive, named.error())));
    }
    program_version = *named;
    // Installed beside the version it equals, it would be a second copy
    // of that version, and the clean-up would then keep the two copies and
    // remove the real version before them. The installed program answers
    // for itself (its folder may carry a "-2" of an older copy).
    if (auto installed = StagedProgramVersion(ctx, target->path.parent_path());
        installed && *installed == program_version) {
      return Fail(
          WrapPrepError(kStepValidateLayout, JoinBoth(kErrInvalidArchive, kErrSameAsInstalled)));
    }
  }

  // A failure here is kept, not returned at once. The in-process hook needs no program file, so
  // the error matters only at the copy step further down.
  Result<std::filesystem::path> program = program_file_();
  std::string profile;
  if (program) {
    const std::filesystem::path installed =
        target->executable.empty() ? target->path : target->executable;
    // A profile folder is passed on only when the running program is the installed one. For a
    // program started from elsewhere the field stays empty.
    if (SameInstalledExecutable(*program, installed) && profile_dir_) {
      profile = profile_dir_(target->path, data_dir_);
    }
  }

  HelperRequest request;
  request.schema = 1;
  request.wait_timeout_sec = 120;
  request.data_dir = data_dir_;
  request.web_view_profile_dir = profile;
  request.parent_pid = parent;
  request.platform = staged.platform;
  request.target_path = target->path.string();
  request.staged_path = payload.string();
  request.backup_path = (work / kBackupDir).string();
  request.prepared_path = (work / kPreparedFile).string();
  request.result_path = (work / kResultFile).string();
  if (staged.platform == kLinuxPlatform) {
    request.version = staged.version;
    request.program_version = program_version;
  }

  if (helper_) {
    auto hook = helper_;
    // The hook and the request are captured by value, because the thread can outlive this call
    // when the wait below times out.
    std::shared_ptr<HelperWaiter> waiter =
        HelperWaiter::Start([hook, request](std::stop_token) { return hook(request); });
    {
      std::lock_guard lock(mu_);
      // Keeps a reference beyond this method. Dropping the last one here would join the thread and
      // block until the hook returns, which would defeat the wait limit.
      finished_helpers_.push_back(waiter);
    }
    const Duration wait = wait_prepared_timeout_ > Duration::zero() ? wait_prepared_timeout_
                                                                    : kDefaultInProcessPreparedWait;
    if (Status st = WaitForPrepared(ctx, *clock_, request.prepared_path, wait, *waiter); !st) {
      // A hook in this process cannot be killed. If it is still running, helper_gone becomes false
      // and the work folder is kept, since the hook may still be using it.
      helper_gone = waiter->Finished();
      std::optional<Error> helper_err = helper_gone ? waiter->Err() : std::nullopt;
      return Fail(*WrapWaitPreparedError(st.error(), helper_err, request.result_path, {}));
    }
    prepared = true;
    return Ok();
  }

  if (Status written = WriteAtomicFile(work / kRequestFile, HelperRequestJson(request)); !written) {
    return Fail(WrapPrepError(kStepWriteRequest, written.error()));
  }
  if (!program) return Fail(WrapPrepError(kStepCopyHelper, program.error()));
  const std::filesystem::path helper_copy = work / kHelperProgram;
  if (Status copied = CopyProgram(*program, helper_copy); !copied) {
    return Fail(WrapPrepError(kStepCopyHelper, copied.error()));
  }
  ::chmod(helper_copy.c_str(), 0755);

  int log_fd = ::open((work / kHelperLogFile).c_str(),
                      O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  // A log that cannot be opened does not stop the install; the -1 is passed on and SpawnHelper
  // uses /dev/null.
  if (log_fd < 0) Logf("install helper log unavailable");
  const std::vector<std::string> args = {kUpdateHelperFlag, (work / kRequestFile).string()};
  Result<pid_t> pid = StartCommandWithRetry(
      ctx, *clock_, [&] { return SpawnHelper(helper_copy, args, work, log_fd); },
      IsRetryableHelperStartError, kStartTotal, kStartFirstDelay, kStartLongestDelay);
  // Closed only after the last start attempt, since each attempt duplicates this descriptor. The
  // helper keeps its own copies as its output streams.
  if (log_fd >= 0) ::close(log_fd);
  if (!pid) {
    return Fail(WrapPrepError(kStepStartHelper, ctx.Done() ? TimeoutWith(ctx) : pid.error()));
  }

  std::shared_ptr<HelperWaiter> waiter = HelperWaiter::ForProcess(*pid);
  const Duration wait =
      wait_prepared_timeout_ > Duration::zero() ? wait_prepared_timeout_ : kDefaultPreparedWait;
  if (Status st = WaitForPrepared(ctx, *clock_, request.prepared_path, wait, *waiter); !st) {
    std::optional<Error> kill_err;
    // HelperExited means the waiter has already seen the end of the process. Its pid may by then
    // belong to another process, so no kill is sent.
    if (st.error().As<HelperExited>() != nullptr) {
      helper_gone = true;
    } else {
      const pid_t child = *pid;
      auto [err, finished] = TerminateHelperWaiter(
          [child]() -> Status {
            if (::kill(child, SIGKILL) != 0) return Fail(Error::Errno("kill update helper"));
            return Ok();
          },
          waiter.get(), *clock_, kKillGrace, [this](std::string_view line) { Logf(line); });
      helper_gone = finished;
      kill_err = err;
    }
    {
      // The waiter is kept even after a failed install: if the kill was not confirmed within the 3
      // seconds, its thread goes on polling and reaps the child when it does end.
      std::lock_guard lock(mu_);
      finished_helpers_.push_back(waiter);
    }
    return Fail(
        *WrapWaitPreparedError(st.error(), kill_err, request.result_path, work / kHelperLogFile));
  }
  {
    std::lock_guard lock(mu_);
    // Both fields are set under one lock, which hands the helper and its folder to KillHelper or
    // MonitorHelper. Setting prepared afterwards stops the exit guard from reclaiming a folder the
    // helper now uses.
    helper_wait_ = waiter;
    helper_work_dir_ = work;
  }
  prepared = true;
  return Ok();
}

Status Engine::FallbackExtractFullArchive(const Context& ctx, const StagedUpdate& staged,
                                          const std::filesystem::path& payload,
                                          const std::function<void(int64_t, int64_t)>& progress) {
  std::optional<VerifiedUpdate> verified;
  {
    std::lock_guard lock(mu_);
    // Copied so that the lock is not held during the download and the unpacking that follow.
    verified = verified_;
  }
  // The full archive must be of the very version that was staged. verified_ may have moved on to
  // another release since, and that one would not match the version in the helper request.
  if (!verified || verified->payload.version != staged.version ||
      verified->artifact.CandidateURLs().empty()) {
    return Fail("no full archive fallback available");
  }
  Logf("delta apply failed during install; downloading full archive for " + staged.version);
  const std::filesystem::path archive = staged.archive.parent_path() / "update.zip";
  ZX_RETURN_IF_ERROR(DownloadArchive(ctx, archive, verified->artifact));
  return ExtractSecureZipWithProgress(ctx, archive, payload, ArchiveLimits{}, progress);
}

void Engine::RememberFailedUpdate(FailedUpdate failed) {
  failed.time = FormatRfc3339Seconds(clock_->Now());
  // A failed write is only logged, because failed_ below is set either way and the record then
  // holds for this run of the engine. Without a data folder it lives in memory alone.
  if (!data_dir_.empty()) {
    if (Status written = WriteFailedUpdate(data_dir_, failed); !written) {
      Logf("install failure record not written: " + written.error().Text());
    }
  }
  std::lock_guard lock(mu_);
  failed_ = std::move(failed);
}

void Engine::ReclaimAbandonedWorkDir(const std::filesystem::path& work, bool helper_gone) {
  if (work.empty()) return;
  // Comes first because a folder holding a recovery backup must be neither deleted nor marked as
  // aborted, whatever state the helper is in.
  if (HasRecoveryBackup(work / kBackupDir)) return;
  auto mark_aborted = [&] { (void)WriteAtomicFile(work / kAbortedFile, kAbortedContent); };
  // A helper that may still run could be using these files, so they are marked and kept, not
  // deleted under it.
  if (!helper_gone) {
    mark_aborted();
    Logf("install helper did not exit; update files retained");
    return;
  }
  for (int attempt = 1; attempt <= kReclaimAttempts; ++attempt) {
    Status removed = remove_work_dir_ ? remove_work_dir_(work) : RemoveTreeNoFollow(work);
    if (removed) return;
    // Uses the background context, so an install that was cancelled or timed out still gets its
    // full pauses between attempts.
    if (attempt < kReclaimAttempts) clock_->SleepFor(Context::Background(), kReclaimPause);
  }
  mark_aborted();
  Logf("install update files retained after cleanup failure");
}

void Engine::KillHelper() {
  // Both fields are moved out under the lock. A monitor thread that wakes later finds helper_wait_
  // changed and leaves, so the folder is reclaimed by one side only.
  std::shared_ptr<HelperWaiter> waiter;
  std::filesystem::path work;
  {
    std::lock_guard lock(mu_);
    waiter = std::move(helper_wait_);
    work = std::move(helper_work_dir_);
    helper_wait_.reset();
    helper_work_dir_.clear();
  }
  if (!work.empty() && !HasRecoveryBackup(work / kBackupDir)) {
    (void)WriteAtomicFile(work / kAbortedFile, kAbortedContent);
  }
  if (waiter) {
    const pid_t child = waiter->pid();
    auto [err, finished] = TerminateHelperWaiter(
        [child]() -> Status {
          // kill() with 0 signals the caller's whole process group and with -1 every process it
          // may signal, so a waiter without a real pid must not get that far.
          if (child <= 0) return Ok();
          if (::kill(child, SIGKILL) != 0) return Fail(Error::Errno("kill update helper"));
          return Ok();
        },
        waiter.get(), *clock_, kKillGrace, [this](std::string_view line) { Logf(line); });
    ReclaimAbandonedWorkDir(work, finished);
    std::lock_guard lock(mu_);
    finished_helpers_.push_back(std::move(waiter));
  } else if (!work.empty()) {
    ReclaimAbandonedWorkDir(work, true);
  }
}

// Watches a prepared helper while the desktop is still on its way out. If the helper ends first,
// even without an error, the pending install becomes a visible failure and the work folder is
// reclaimed. Returns at once when no helper was handed over.
void Engine::MonitorHelper() {
  std::shared_ptr<HelperWaiter> waiter;
  {
    std::lock_guard lock(mu_);
    waiter = helper_wait_;
  }
  if (!waiter) return;
  std::jthread monitor([this, waiter](std::stop_token st) {
    while (!waiter->Finished()) {
      // Leaves without touching the helper or its folder, so a desktop that is quitting does not
      // disturb an install in progress.
      if (st.stop_requested()) return;
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock lock(m);
      cv.wait_for(lock, st, std::chrono::milliseconds(20), [] { return false; });
    }
    std::filesystem::path work;
    {
      std::lock_guard lock(mu_);
      // The pointer comparison shows whether this helper is still the current one. KillHelper may
      // have taken it, or a later install may have put another in its place.
      if (helper_wait_ != waiter) return;
      work = std::move(helper_work_dir_);
      helper_work_dir_.clear();
      helper_wait_.reset();
      // Only a state still showing the install is changed, so a status set by something else since
      // then is not overwritten.
      if (state_.status == "installing") {
        state_.status = "error";
        state_.install_prepared = false;
        state_.error = kHelperStoppedText;
      }
    }
    std::optional<Error> err = waiter->Err();
    if (work.empty()) {
      Logf("install helper stopped: " + (err ? err->Text() : std::string("<nil>")));
      return;
    }
    std::string meta = FormatHelperStoppedMeta(err, work / kResultFile, work / kHelperLogFile);
    if (meta.empty()) {
      Logf("install helper stopped: " + (err ? err->Text() : std::string("<nil>")));
    } else if (err) {
      Logf("install helper stopped: " + meta + ": " + err->Text());
    } else {
      Logf("install helper stopped: " + meta);
    }
    // The waiter has reported the end of the helper, so the folder may be deleted. The log text
    // above was built first because it is given the result and log paths inside that folder.
    ReclaimAbandonedWorkDir(work, true);
  });
  std::lock_guard lock(mu_);
  // The engine keeps the thread object, as letting a jthread go out of scope would request a stop
  // and join it here. The thread uses the engine's members, so it has to end before they are
  // destroyed.
  monitors_.push_back(std::move(monitor));
}

}  // namespace zolvex::desktopupdate
