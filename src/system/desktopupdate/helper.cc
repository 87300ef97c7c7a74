/*
 * Replaces the installed program with a staged one once the desktop that asked for it has exited,
 * starts the new version and switches back if it does not come up. HandleHelperCommand finds the
 * request file among the arguments, RunHelperRequestFile parses it, and HelperRun takes it through
 * validation, the install lock, the wait for the parent, the swap and the relaunch. One
 * RecoveryState follows the run and is written to the result path between steps and at the end.
 * The parent is told to go ahead only when its exit is already being watched, and files are
 * replaced only after that exit.
 */
#include "system/desktopupdate/helper.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "base/buildinfo/buildinfo.h"
#include "base/kernel/environment_names.h"
#include "base/kernel/fail_point.h"
#include "base/kernel/files.h"
#include "base/kernel/time_text.h"
#include "system/desktopupdate/archive_rules.h"
#include "system/desktopupdate/engine.h"
#include "system/desktopupdate/errors.h"
#include "system/desktopupdate/failed_update.h"
#include "system/desktopupdate/feed.h"
#include "system/desktopupdate/install.h"
#include "system/desktopupdate/install_failure.h"

namespace zolvex::desktopupdate {
namespace fs = std::filesystem;
namespace {

constexpr auto kProfileWait = std::chrono::seconds(4);
constexpr auto kProfileReclaimWait = std::chrono::seconds(2);
// Used when the request gives no positive wait of its own.
constexpr int64_t kDefaultParentWaitSec = 120;

Error StepFailure(std::string_view step, std::string text) {
  return WrapPrepError(step, Error::New(std::move(text)));
}

// An entry owned by this user that nobody else may write, checked on the
// descriptor it was opened as (never through a link).
bool OwnedByMe(const fs::path& path, bool folder) {
  // O_NOFOLLOW refuses a link in the last part of the path, and O_NONBLOCK keeps the open from
  // hanging on a FIFO.
  int flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | (folder ? O_DIRECTORY : 0);
  int fd = ::open(path.c_str(), flags);
  if (fd < 0) return false;
  struct stat st {};
  // The mask 022 is the write bit of group and others: 0755 passes, 0775 leaves 020 and is
  // refused.
  bool ok = ::fstat(fd, &st) == 0 && (folder ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode)) &&
            st.st_uid == ::geteuid() && (st.st_mode & 022) == 0;
  ::close(fd);
  return ok;
}

// Every entry of the staged tree: this user's, no link, no group or other
// write.
bool OwnedTree(const fs::path& root) {
  if (!OwnedByMe(root, true)) return false;
  std::error_code ec;
  // The walk does not descend through linked folders; the link itself is then seen by lstat below
  // and refuses the tree. An error ends the loop and makes the result false, so a tree that could
  // not be read in full is not accepted.
  for (fs::recursive_directory_iterator it(root, fs::directory_options::none, ec), end;
       !ec && it != end; it.increment(ec)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) return false;
    if (S_ISLNK(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 022) != 0) return false;
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) return false;
  }
  return !ec;
}

// The helper's reason as the page words it: the new version's own failure
// to come up in the words the helper gave it, anything else as the page
// words an install failure.
std::string ReasonWords(const Error& failure) {
  const auto* p = failure.As<PrepError>();
  if (p != nullptr && p->err) {
    const std::string cause = p->err->Text();
    // The first text is matched as a prefix because AwaitReady appends the exit code to it; the
    // second is used as it stands.
    if (cause.starts_with(kExitedBeforeReadyText) || cause == kNotReadyText) return cause;
  }
  // The helper's own start of the new version, which the install texts
  // would take for the helper's.
  if (p != nullptr && p->step == kStepStartHelper) {
    return ClassifyInstallFailure(failure).reason.value == updater::kUpdateFileNotFound
               ? kNewVersionMissingText
               : kNewVersionNotStartedText;
  }
  return PublicInstallError(failure);
}

// The link text "current" has now ("versions/<name>"), or "".
std::string CurrentLinkText(const fs::path& root) {
  std::error_code ec;
  fs::path link = fs::read_symlink(root / kCurrentLink, ec);
  return ec ? std::string() : link.string();
}

// One run of one request. Steps may return at any point, and Finish then writes the final record
// and releases the lock. It keeps references to the request and the ports, so both must outlive
// it.
class HelperRun {
 public:
  HelperRun(const HelperRequest& r, const HelperPorts& ports) : r_(r), ports_(ports) {
    // The record starts as failed in validation, so an early return needs no status of its own.
    state_.status = "failed";
    state_.phase = "validate";
    state_.backup_path = r.backup_path;
  }

  Status Run(const fs::path& request_file) {
    Status st = Steps(request_file);
    Finish();
    return st;
  }

 private:
  Status Steps(const fs::path& request_file) {
    // may_note_ is still false here, so a request that fails these checks adds no line to the
    // update log of the folder it names.
    if (auto v = ValidateHelperRequest(r_); !v) return Fail(Record(kStepWriteRequest, v.error()));
    // An empty path means that the request was handed over directly and there is no file to check.
    // Otherwise the file and its folder both count, since whoever can write the folder can replace
    // the file.
    if (!request_file.empty() && (!OwnedByMe(request_file, false) ||
                                  !OwnedByMe(fs::absolute(request_file).parent_path(), true))) {
      return Fail(Record(kStepWriteRequest, Error::New(kInvalidPathText)));
    }
    // From here the request is this user's own: its data folder hears
    // what the helper does.
    may_note_ = true;
    // Held until Finish, so the lock covers the wait, the swap and a possible switch back.
    auto lock = LockInstall(InstallFolder(r_) / kInstallLockFile);
    if (!lock) return Fail(Record(kStepStage, lock.error()));
    release_ = *lock;

    // Opened before the prepared marker is written. The parent may exit as soon as it sees the
    // marker, and a process number looked up after that could already belong to another process.
    auto wait = ports_.open_parent_wait(r_.parent_pid);
    if (!wait) return Fail(Record(kStepWaitPrepared, wait.error()));
    // Closes the parent watch on each way out of Steps, the early returns included.
    struct Closer {
      std::function<void()> close;
      ~Closer() {
        if (close) close();
      }
    } closer{wait->close};

    state_.status = "prepared";
    state_.phase = "wait_parent";
    // A record that cannot be written stops the run here, while the desktop is still running and
    // nothing has changed. After the parent has gone the same failure is ignored, because the
    // install has to be carried through or undone.
    if (auto w = WriteState(); !w) return Fail(Record(kStepWriteRequest, w.error()));
    if (IsHelperAborted(r_)) return Fail(Record(kStepWaitPrepared, Error::New(kCancelledText)));
    if (!r_.prepared_path.empty()) {
      // When the write fails the marker is removed, so that the parent does not exit for a helper
      // that is giving up.
      if (auto w = WriteAtomicFile(r_.prepared_path, kPreparedContent, 0600); !w) {
        ::unlink(r_.prepared_path.c_str());
        return Fail(Record(kStepWriteRequest, w.error()));
      }
    }
    Note("install helper prepared version=" + r_.version);
    FailPoint("update.helper_prepared");
    // A request with 0 or a negative wait gets 120 seconds.
    int64_t secs = r_.wait_timeout_sec > 0 ? r_.wait_timeout_sec : kDefaultParentWaitSec;
    if (auto w = wait->wait(std::chrono::seconds(secs)); !w) {
      return Fail(Record(kStepWaitPrepared, w.error()));
    }
    if (!r_.web_view_profile_dir.empty() && ports_.reclaim_profile) {
      (void)ports_.reclaim_profile(r_.web_view_profile_dir, kProfileWait, kProfileReclaimWait);
    }
    // The second look for a cancel, after the long wait and before the first change to the
    // installation. A plain failure is enough here because there is nothing to switch back yet.
    if (IsHelperAborted(r_)) return Fail(Record(kStepWaitPrepared, Error::New(kCancelledText)));

    state_.parent_exited = true;
    state_.phase = "replace";
    (void)WriteState();
    // A failed swap may have moved some of the files already, so it goes through RollBack and not
    // through a plain failure.
    if (auto swap = SwapInstall(r_, ports_); !swap)
      return RollBack(Record(kStepStage, swap.error()));
    if (r_.platform == kLinuxPlatform) {
      Note("install helper switched current=" + CurrentLinkText(InstallFolder(r_)));
    }

    state_.phase = "launch";
    (void)WriteState();
    FailPoint("update.helper_before_relaunch");
    // With no ready wait a successful start is enough, and the new version is given no marker to
    // write.
    const bool await_ready = ports_.ready_wait > Duration::zero();
    // The marker lies beside the staged tree and not in it, so its path does not depend on where
    // the swap puts the tree.
    const fs::path ready = fs::path(r_.staged_path).parent_path() / kReadyFile;
    // A marker left from before is nobody's answer.
    if (await_ready) (void)RemoveTreeNoFollow(ready);
    auto start = ports_.relaunch(r_, await_ready ? ready.string() : std::string());
    Status started = start ? Ok() : Status(Fail(start.error()));
    if (started && await_ready) {
      // A start that worked is not yet a success: the new version also has to write the marker in
      // time. Either failure ends in the same RollBack below.
      started = AwaitReady(*start, ready, ports_.ready_wait, ports_.ready_poll);
    }
    // The old version goes back and is started again; the record says
    // whether that start succeeded (the new one never counted as started).
    if (!started) return RollBack(Record(kStepStartHelper, started.error()));
    (void)RemoveTreeNoFollow(ready);
    state_.launched = true;
    state_.status = "launched";
    state_.phase = "done";
    Note("install helper started version=" + r_.version);
    return Ok();
  }

  // After the desktop has gone: the installation switched back, the
  // failure kept in the data folder (nobody else is left to tell it), and
  // only then the old version started, whose page reads it.
  Status RollBack(Error failure) {
    // Logged first, so that the log gives the cause before the lines about the switch back. The
    // flag in NoteFailure keeps Finish from logging it again.
    NoteFailure(failure);
    // Both have to hold: the restore reported success and a program is at the target path.
    // Otherwise nothing is started, and the record keeps restored as false.
    const bool restored =
        static_cast<bool>(RestoreBackup(r_, ports_)) && PathExists(r_.target_path);
    if (restored) {
      state_.restored = true;
      state_.status = "rolled_back";
    }
    if (!r_.data_dir.empty()) {
      FailedUpdate kept{r_.version, ReasonWords(failure), restored,
                        FormatRfc3339Seconds(RealClock().Now())};
      // A record that cannot be written is only logged; starting the old version matters more.
      if (auto written = WriteFailedUpdate(r_.data_dir, kept); !written) {
        Note("install failure record not written: " + written.error().Text());
      }
    }
    if (restored) {
      // The empty marker path means that the old version is not waited for. launched tells only
      // whether its start worked.
      state_.launched = static_cast<bool>(ports_.relaunch(r_, std::string()));
      Note("install rolled back version=" + r_.version +
           " restarted=" + (state_.launched ? "true" : "false"));
    }
    // The caller gets the original failure even after a successful switch back, because the update
    // was not installed.
    return Fail(failure);
  }

  // A line in the data folder's update log, in the helper's own words.
  void Note(std::string_view message) const {
    if (!may_note_ || r_.data_dir.empty()) return;
    AppendUpdateLog(fs::path(r_.data_dir) / kUpdateLogFile, RealClock().Now(),
                    buildinfo::Current().version, message);
  }

  void NoteFailure(const Error& failure) {
    if (noted_failure_) return;
    noted_failure_ = true;
    Note("install helper failed: " + failure.Text());
  }

  // Notes the failure in the record and gives the classified error.
  Error Record(std::string_view step, const Error& error) {
    // An error that is already classified keeps its own step and reason; the step given by the
    // caller fills in only when that one is empty.
    if (const auto* p = error.As<PrepError>()) {
      state_.failure_step = p->step.empty() ? std::string(step) : p->step;
      state_.failure_reason = p->reason.value;
      state_.error_code = p->has_errno ? p->error_number : 0;
      state_.error = p->err ? p->err->Text() : error.Text();
      failure_ = error;
      return error;
    }
    Error wrapped = WrapPrepError(step, error);
    failure_ = wrapped;
    const auto* p = wrapped.As<PrepError>();
    state_.failure_step = p->step;
    state_.failure_reason = p->reason.value;
    state_.error_code = p->has_errno ? p->error_number : 0;
    // A held lock is recorded in its fixed words, without the details wrapped around it.
    state_.error = error.Is(kErrInstallLocked) ? kErrInstallLocked.Text() : error.Text();
    return wrapped;
  }

  // This member hides the function of the same name, so the call has to be qualified; unqualified
  // it would call itself.
  Status Fail(Error e) { return ::zolvex::Fail(std::move(e)); }

  Status WriteState() {
    if (r_.result_path.empty()) return Ok();
    return WriteAtomicFile(r_.result_path, RecoveryStateJson(state_), 0600);
  }

  void Finish() {
    // A recorded error turns any status but "rolled_back" into "failed". A timeout while waiting
    // for the parent, for example, would otherwise leave "prepared" on disk.
    if (!state_.error.empty() && state_.status != "rolled_back") state_.status = "failed";
    if (failure_) NoteFailure(*failure_);
    (void)WriteState();
    // Released after the final record is written. It is empty when the lock was never taken.
    if (release_) release_();
  }

  const HelperRequest& r_;
  const HelperPorts& ports_;
  RecoveryState state_;
  ReleaseFn release_;
  std::optional<Error> failure_;
  bool may_note_ = false;
  bool noted_failure_ = false;
};

}  // namespace

// On Linux the target is R/current/Zolvex-linux and the result is R, two levels up. Elsewhere it
// is the folder holding the program, so /Applications/Zolvex.app gives /Applications.
fs::path InstallFolder(const HelperRequest& r) {
  fs::path target(r.target_path);
  if (r.platform == kLinuxPlatform) return target.parent_path().parent_path();
  return target.parent_path();
}

Status ValidateHelperRequest(const HelperRequest& r) {
  if (r.schema != 1) return Fail(StepFailure(kStepWriteRequest, "更新请求版本不支持"));
  if (r.parent_pid <= 0) return Fail(StepFailure(kStepWriteRequest, kMissingProcessText));
  for (const std::string* p : {&r.target_path, &r.staged_path, &r.backup_path}) {
    if (p->empty() || !fs::path(*p).is_absolute())
      return Fail(StepFailure(kStepWriteRequest, kInvalidPathText));
  }
  fs::path staged(r.staged_path);
  // The parent folder is checked as well as the tree, since anyone able to write there could put
  // another tree in its place after the check.
  if (!OwnedByMe(staged.parent_path(), true) || !OwnedTree(staged)) {
    return Fail(StepFailure(kStepWriteRequest, kInvalidPathText));
  }
  if (auto layout = ValidateExtractedLayout(staged, r.platform); !layout) {
    return Fail(WrapPrepError(kStepValidateLayout, layout.error()));
  }
  std::string name = fs::path(r.target_path).filename().string();
  if (r.platform.starts_with("darwin")) {
    if (name != "Zolvex.app")
      return Fail(StepFailure(kStepWriteRequest, "当前应用包名称不支持自动更新"));
  } else if (r.platform.starts_with("windows")) {
    if (name != "Zolvex.exe")
      return Fail(StepFailure(kStepWriteRequest, "当前应用名称不支持自动更新"));
  } else if (r.platform == kLinuxPlatform) {
    if (name != kLinuxBundle)
      return Fail(StepFailure(kStepWriteRequest, "当前应用包名称不支持自动更新"));
    // R/current/Zolvex-linux, the feed's version, and the program's own
    // version text that names its folder versions/<name>.
    if (fs::path(r.target_path).parent_path().filename() != kCurrentLink) {
      return Fail(StepFailure(kStepWriteRequest, kInvalidPathText));
    }
    if (!ParseStableVersion(r.version) || !IsVersionFolderName(r.program_version)) {
      return Fail(StepFailure(kStepWriteRequest, "更新请求无效"));
    }
  } else {
    return Fail(WrapPrepError(kStepWriteRequest, kErrUnsupported));
  }
  return Ok();
}

Result<ParentWait> OpenParentExitWait(int64_t pid) {
  if (pid <= 0) return Fail(Error::New(kMissingProcessText));
  // The descriptor stays bound to this process, even if its number is given to another one after
  // it exits.
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
  if (fd < 0) {
    // A parent that is already gone needs no waiting: the wait succeeds at once and there is
    // nothing to close.
    if (errno == ESRCH) return ParentWait{[](Duration) { return Ok(); }, [] {}};
    return Fail(Error::Errno("pidfd_open"));
  }
  // Shared by both functions, so that the wait sees a close. Closing sets it to -1, which makes a
  // second close do nothing.
  auto shared = std::make_shared<int>(fd);
  ParentWait w;
  w.wait = [shared](Duration d) -> Status {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    if (ms < 1) ms = 1;
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (true) {
      // The time left is worked out anew in each turn, so a signal that interrupts poll does not
      // lengthen the wait.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                      until - std::chrono::steady_clock::now())
                      .count();
      if (left <= 0) return Fail(Error::New(kParentTimeoutText));
      struct pollfd p {
        *shared, POLLIN, 0
      };
      int n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left, INT32_MAX)));
      if (n > 0) return Ok();
      if (n < 0 && errno != EINTR) return Fail(Error::Errno("poll"));
    }
  };
  w.close = [shared] {
    if (*shared >= 0) ::close(*shared);
    *shared = -1;
  };
  return w;
}

Result<int64_t> SpawnDetached(const fs::path& program, const std::vector<std::string>& args,
                              const fs::path& working_dir,
                              const std::vector<std::string>& env_overrides) {
  ZX_ASSIGN_OR_RETURN(pid_t pid, SpawnHelper(program, args, working_dir, -1, env_overrides));
  return static_cast<int64_t>(pid);
}

// Gives the process number of the started program. The marker path travels in the environment, and
// an empty one adds nothing to it.
Result<int64_t> RelaunchTarget(const HelperRequest& r, const std::string& ready_file) {
  std::vector<std::string> args;
  if (!r.data_dir.empty()) args.push_back("--data-dir=" + r.data_dir);
  std::vector<std::string> env;
  if (!ready_file.empty()) env.push_back(std::string(kEnvZolvexUpdateReadyFile) + "=" + ready_file);
  fs::path target(r.target_path);
  if (r.platform == kLinuxPlatform) return SpawnDetached(target / "Zolvex", args, target, env);
  if (r.platform.starts_with("darwin")) {
    return SpawnDetached(target / "Contents" / "MacOS" / "Zolvex", args, target.parent_path(), env);
  }
  if (r.platform.starts_with("windows")) {
    return SpawnDetached(target, args, target.parent_path(), env);
  }
  return Fail(kErrUnsupported);
}

Status AwaitReady(int64_t pid, const fs::path& ready_file, Duration wait, Duration poll) {
  // The whole content has to match, so a marker that is empty or half written does not count as
  // ready.
  auto is_ready = [&] {
    auto text = ReadCleanupRecordText(ready_file);
    return text && *text == kPreparedContent;
  };
  const auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (is_ready()) return Ok();
    if (pid > 0) {
      int status = 0;
      const pid_t got = ::waitpid(static_cast<pid_t>(pid), &status, WNOHANG);
      // Gone means either that waitpid collected it, or that it is not this process's child and
      // signal 0 finds no such process.
      const bool gone =
          got == static_cast<pid_t>(pid) ||
          (got < 0 && errno == ECHILD && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH);
      if (gone) {
        // A marker written just before a quick exit still counts.
        if (is_ready()) return Ok();
        PrepError p;
        p.step = kStepStartHelper;
        p.reason = updater::UpdateFailureReason{updater::kUpdateFailed};
        p.exit_code = -1;
        if (got == static_cast<pid_t>(pid)) {
          // An ordinary exit gives its own code and a signal gives 128 plus its number, so SIGKILL
          // shows as 137. When the process was not collected here the code stays -1.
          p.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        p.has_exit_code = true;
        p.err = Error::New(kExitedBeforeReadyText + std::string("，退出码 ") +
                           std::to_string(p.exit_code));
        return Fail(NewPrepError(std::move(p)));
      }
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) {
      // The guard matters: kill with 0 would reach the helper's own process group. The process is
      // collected before returning, so the new version has ended before the caller switches the
      // files back.
      if (pid > 0) {
        // Its own session: the group ends with it.
        (void)::kill(-static_cast<pid_t>(pid), SIGKILL);
        (void)::kill(static_cast<pid_t>(pid), SIGKILL);
        (void)::waitpid(static_cast<pid_t>(pid), nullptr, 0);
      }
      PrepError p;
      p.step = kStepStartHelper;
      p.reason = updater::UpdateFailureReason{updater::kUpdateTimeout};
      p.err = Error::New(kNotReadyText);
      return Fail(NewPrepError(std::move(p)));
    }
    // Sleeps no longer than the time left: with a poll of 500 ms and 120 ms to go it sleeps 120
    // ms.
    std::this_thread::sleep_for(std::min<Duration>(poll, until - now));
  }
}

// reclaim_profile is not set here; HelperRun tests for it and skips that step when it is empty.
HelperPorts DefaultHelperPorts() {
  HelperPorts p;
  p.open_parent_wait = OpenParentExitWait;
  p.relaunch = [](const HelperRequest& r, const std::string& ready_file) {
    return RelaunchTarget(r, ready_file);
  };
  return p;
}

Status RunHelperRequest(const HelperRequest& request, const HelperPorts& ports,
                        const fs::path& request_file) {
  HelperRun run(request, ports);
  return run.Run(request_file);
}

Status RunHelperRequestFile(const fs::path& request_file, const HelperPorts& ports) {
  // Failures up to the parse happen before a HelperRun exists, so they reach the caller without a
  // state record or a log line.
  auto text = ReadFileLimited(request_file, kRecordLimit);
  if (!text) {
    return Fail(WrapPrepError(kStepWriteRequest, Error::Wrap("读取更新请求失败", text.error())));
  }
  auto request = ParseHelperRequest(*text);
  if (!request) return Fail(StepFailure(kStepWriteRequest, "更新请求无效"));
  return RunHelperRequest(*request, ports, request_file);
}

HelperOutcome HandleHelperCommand(const std::vector<std::string>& argv, const HelperPorts& ports) {
  // Starts at 1 to pass over the program name. The first flag found decides, and the outcome
  // counts as handled even when it failed, so the caller can tell a failed helper run from an
  // ordinary start.
  for (size_t i = 1; i < argv.size(); ++i) {
    if (argv[i] != kUpdateHelperFlag) continue;
    if (i + 1 >= argv.size() || argv[i + 1].empty()) {
      return {true, Fail(StepFailure(kStepWriteRequest, kMissingRequestFile))};
    }
    return {true, RunHelperRequestFile(argv[i + 1], ports)};
  }
  return {false, Ok()};
}

}  // namespace zolvex::desktopupdate
