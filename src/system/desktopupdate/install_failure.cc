#include "system/desktopupdate/install_failure.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "base/kernel/app_error.h"
#include "base/kernel/context.h"
#include "base/kernel/text.h"
#include "system/desktopupdate/errors.h"
#include "system/desktopupdate/helper_files.h"

namespace zolvex::desktopupdate {
namespace {

using updater::UpdateFailureMeta;
using updater::UpdateFailureReason;

// The first non-zero system error number along the chain: an errno, or a
// Windows code carried from a stored text.
std::optional<uint32_t> ChainCode(const Error& error) {
  std::optional<uint32_t> found;
  error.Walk([&](const Error& link) {
    if (const auto* win = link.OwnDetail<WindowsErrorCode>(); win && win->code != 0) {
      found = win->code;
      return true;
    }
    if (int e = link.OwnErrno(); e > 0) {
      found = static_cast<uint32_t>(e);
      return true;
    }
    return false;
  });
  return found;
}

std::optional<uint32_t> WindowsCode(const Error& error) {
  std::optional<uint32_t> found;
  error.Walk([&](const Error& link) {
    if (const auto* win = link.OwnDetail<WindowsErrorCode>(); win && win->code != 0) {
      found = win->code;
      return true;
    }
    return false;
  });
  return found;
}

bool IsTimeout(const Error& e) {
  return e.Is(kErrPrepareTimeout) || e.Is(kErrNetworkIdle) || e.Is(kErrCanceled) ||
         e.Is(kErrDeadlineExceeded);
}

bool OneOf(std::string_view v, std::initializer_list<std::string_view> list) {
  for (auto w : list)
    if (v == w) return true;
  return false;
}

}  // namespace

UpdateFailureMeta PrepError::Meta() const {
  UpdateFailureMeta m;
  m.step = step;
  m.reason = reason;
  m.error_number = error_number;
  m.has_errno = has_errno;
  m.exit_code = exit_code;
  m.has_exit_code = has_exit_code;
  return m;
}

Error NewPrepError(PrepError failure) {
  std::string meta = failure.Meta().Format();
  std::string text;
  if (!failure.err) {
    text = meta;
  } else if (meta.empty()) {
    text = failure.err->Text();
  } else {
    text = meta + ": " + failure.err->Text();
  }
  std::optional<Error> cause = failure.err;
  return Error::WithDetail(std::move(failure), std::move(text), Error::TextMode::kMessage,
                           cause ? &*cause : nullptr);
}

Error NewChildExitError(int64_t exit_code) {
  return Error::WithDetail(ChildExit{exit_code}, "exit status " + std::to_string(exit_code));
}

Error NewHelperExitedError(std::optional<Error> inner) {
  std::string text = "helper exited before signaling prepared";
  if (inner) text += ": " + inner->Text();
  std::optional<Error> cause = inner;
  return Error::WithDetail(HelperExited{std::move(inner)}, std::move(text),
                           Error::TextMode::kMessage, cause ? &*cause : nullptr);
}

InstallClass ClassifyInstallFailure(const std::optional<Error>& error) {
  if (!error) return {};
  if (const auto* p = error->As<PrepError>()) return {p->reason, p->error_number, p->has_errno};
  std::optional<uint32_t> code = ChainCode(*error);
  const NetFailure* net = error->As<NetFailure>();
  if (!code && net && net->cause && !net->cause->SameAs(*error)) code = ChainCode(*net->cause);
  auto with = [&](UpdateFailureReason r) {
    return InstallClass{std::move(r), code.value_or(0), code.has_value()};
  };
  if (IsTimeout(*error)) return with(updater::kUpdateTimeout);
  if (error->Is(kErrCorrupted)) return with(updater::kUpdateVerificationFailed);
  if (error->Is(kErrUnsupported)) return with(updater::kUpdateUnsupported);
  if (error->Is(kErrInstallLocked)) return with(updater::kUpdateInstallLocked);
  if (IsDiskFullError(*error)) return with(updater::kUpdateDiskFull);
  if (auto win = WindowsCode(*error)) {
    if (auto r = updater::ClassifyWindowsUpdateErrno(*win); !r.empty()) return with(r);
  }
  // The errno classes: not found, denied, busy, full, read-only.
  if (auto r = updater::ClassifyUpdateError(*error); !r.empty()) return with(r);
  if (error->Is(kErrInvalidArchive)) return with(updater::kUpdateInvalidArchive);
  std::string text = net && net->cause ? net->cause->Text() : error->Text();
  if (auto r = updater::ClassifyUpdateFailureText(text); !r.empty()) return with(r);
  if (code) return with(updater::kUpdateOsError);
  return {updater::kUpdateFailed, 0, false};
}

Error WrapPrepError(std::string_view step, const Error& error) {
  InstallClass c = ClassifyInstallFailure(error);
  PrepError p;
  p.step = std::string(step);
  p.reason = c.reason;
  p.error_number = c.error_number;
  p.has_errno = c.has_errno;
  p.err = error;
  return NewPrepError(std::move(p));
}

bool IsPreparationTimedOut(const Error& error) {
  if (error.Is(kErrPrepareTimeout)) return true;
  const auto* p = error.As<PrepError>();
  return p && p->timed_out;
}

std::string FormatInstallFailureMeta(const std::optional<Error>& error) {
  if (!error) return "";
  std::string meta;
  if (const auto* p = error->As<PrepError>()) {
    meta = p->Meta().Format();
  } else {
    InstallClass c = ClassifyInstallFailure(error);
    UpdateFailureMeta m;
    m.reason = c.reason;
    m.error_number = c.error_number;
    m.has_errno = c.has_errno;
    meta = m.Format();
  }
  return meta.empty() ? "" : " " + meta;
}

std::string PublicInstallError(const std::optional<Error>& error) {
  constexpr char kRetry[] = "安装准备失败，已保留下载内容，请重试安装。";
  if (!error) return kRetry;
  if (error->Is(kErrPrepareTimeout)) return kErrPrepareTimeout.Text();
  if (error->Is(kErrNetworkIdle)) return kErrNetworkIdle.Text();
  std::string step;
  if (const auto* p = error->As<PrepError>()) step = p->step;
  const std::string reason = ClassifyInstallFailure(error).reason.value;
  if (reason == updater::kUpdateTimeout) return kErrPrepareTimeout.Text();
  if (reason == updater::kUpdateDiskFull) return "磁盘空间不足，请释放空间后重试安装。";
  if (OneOf(reason, {updater::kUpdateFileBusy, updater::kUpdateLockViolation,
                     updater::kUpdateSharingViolation}))
    return "更新文件正被安全软件或其他程序占用，请稍后重试或关闭占用程序后再更新。";
  if (reason == updater::kUpdateUnsupported) return kErrUnsupported.Text();
  if (reason == updater::kUpdateReadOnlyFs)
    return "当前应用所在磁盘为只读状态，请移至可写目录后再更新。";
  if (reason == updater::kUpdateVirusBlocked)
    return "更新程序被安全软件拦截，请将 Zolvex 加入白名单后重新下载安装。";
  if (reason == updater::kUpdatePolicyBlocked)
    return "系统策略阻止运行更新程序，请联系管理员或改用安装包手动更新。";
  if (reason == updater::kUpdateInstallLocked)
    return "已有更新正在安装，请等待完成或重启应用后重试。";
  if (reason == updater::kUpdateFileNotFound) {
    if (OneOf(step, {kStepVerify, kStepValidateLayout}))
      return "更新文件缺失，可能被安全软件删除，请重新下载更新。";
    if (OneOf(step, {kStepCopyHelper, kStepStartHelper}))
      return "更新程序缺失，可能被安全软件隔离，请将 Zolvex 加入白名单后重新下载安装。";
    return "更新所需文件缺失，请重新下载更新。";
  }
  if (reason == updater::kUpdateInvalidArchive) return kErrInvalidArchive.Text();
  if (reason == updater::kUpdateInvalidRequest) return "更新准备参数无效，请重试安装。";
  if (reason == updater::kUpdateDataDirOverlap)
    return "数据目录与程序目录重叠，请先将数据移到独立目录。";
  if (reason == updater::kUpdatePermissionDenied) {
    if (OneOf(step, {kStepVerify, kStepValidateLayout}))
      return "无法读取已下载的更新文件，请检查权限或重新下载更新。";
    if (step == kStepStartHelper)
      return "更新程序被系统或安全软件拦截，请允许 Zolvex 运行后重试，或下载安装包手动更新。";
    if (step == kStepWaitPrepared)
      return "更新程序无权协同当前应用进程，请关闭应用后下载安装包手动更新，或以相同权限重试。";
    return "无法写入应用安装目录，请检查目录权限后重试安装。";
  }
  if (reason == updater::kUpdateElevationRequired)
    return "当前目录需要管理员权限才能更新，请以管理员身份运行后重试。";
  if (reason == updater::kUpdateVerificationFailed) return kCorruptedText;
  return kRetry;
}

std::optional<int64_t> ExtractExitCode(const Error& error) {
  if (const auto* exit = error.As<ChildExit>()) return exit->exit_code;
  return std::nullopt;
}

// ---- what the helper left behind ----

std::string ReadBoundedTail(const std::filesystem::path& path, int64_t limit) {
  if (path.empty() || limit < 1) return "";
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return "";
  std::string out;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    off_t start = st.st_size > limit ? st.st_size - limit : 0;
    out.resize(static_cast<size_t>(limit));
    ssize_t n = ::pread(fd, out.data(), out.size(), start);
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  }
  ::close(fd);
  return out;
}

HelperRecordClass ClassifyHelperLog(std::string_view text) {
  HelperRecordClass out;
  if (Trim(text).empty()) return out;
  std::vector<std::string_view> lines;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    lines.push_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    std::string line = Trim(*it);
    if (line.empty()) continue;
    size_t colon = line.find(": ");
    std::string_view head = colon == std::string::npos ? std::string_view(line)
                                                       : std::string_view(line).substr(0, colon);
    auto meta = updater::ParseUpdateFailureMeta(head);
    if (!meta || (meta->step.empty() && meta->reason.empty())) continue;
    out.step = meta->step;
    out.reason = meta->reason.empty() ? updater::ClassifyUpdateFailureText(line) : meta->reason;
    if (meta->has_errno && meta->error_number != 0) {
      out.error_number = meta->error_number;
      out.has_errno = true;
    }
    return out;
  }
  out.reason = updater::ClassifyUpdateFailureText(text);
  return out;
}

HelperRecordClass ClassifyHelperRecord(const std::filesystem::path& record,
                                       const std::filesystem::path& log) {
  HelperRecordClass out;
  if (!record.empty()) {
    if (auto state = ReadCleanupState(record)) {
      if (updater::IsValidUpdateStep(state->failure_step)) out.step = state->failure_step;
      if (state->error_code != 0) {
        out.error_number = state->error_code;
        out.has_errno = true;
      }
      UpdateFailureReason given(state->failure_reason);
      std::string error = Trim(state->error);
      if (given.Valid()) {
        out.reason = given;
      } else if (error == kErrInstallLocked.Text()) {
        out.reason = updater::kUpdateInstallLocked;
      } else if (auto r = updater::ClassifyWindowsUpdateErrno(state->error_code);
                 state->error_code != 0 && !r.empty()) {
        out.reason = r;
      } else if (!error.empty()) {
        out.reason = updater::ClassifyUpdateFailureText(error);
      }
    }
  }
  if (out.reason.empty() && !log.empty()) {
    HelperRecordClass from_log = ClassifyHelperLog(ReadBoundedTail(log, kHelperLogTailBytes));
    out.reason = from_log.reason;
    if (!out.has_errno && from_log.has_errno) {
      out.error_number = from_log.error_number;
      out.has_errno = true;
    }
    if (out.step.empty()) out.step = from_log.step;
  }
  return out;
}

std::optional<Error> WrapWaitPreparedError(const std::optional<Error>& wait_error,
                                           const std::optional<Error>& helper_error,
                                           const std::filesystem::path& record,
                                           const std::filesystem::path& log) {
  if (!wait_error) return std::nullopt;
  auto helper_code = [&]() -> std::optional<uint32_t> {
    if (!helper_error) return std::nullopt;
    return ChainCode(*helper_error);
  };
  if (wait_error->Is(kErrPrepareTimeout)) {
    HelperRecordClass rec = ClassifyHelperRecord(record, log);
    if (rec.reason.empty() && !rec.has_errno) return WrapPrepError(kStepWaitPrepared, *wait_error);
    PrepError p;
    p.step = rec.step.empty() ? kStepWaitPrepared : rec.step;
    p.reason = rec.reason.empty() ? UpdateFailureReason(updater::kUpdateOsError) : rec.reason;
    if (rec.has_errno) {
      p.error_number = rec.error_number;
      p.has_errno = true;
    } else if (auto c = helper_code()) {
      p.error_number = *c;
      p.has_errno = true;
    }
    if (helper_error) {
      if (auto exit = ExtractExitCode(*helper_error)) {
        p.exit_code = *exit;
        p.has_exit_code = true;
      }
    }
    p.timed_out = true;
    p.err = Error::New("helper failed during preparation: " + p.reason.value);
    return NewPrepError(std::move(p));
  }
  if (const auto* exited = wait_error->As<HelperExited>()) {
    PrepError p;
    std::string inner_step;
    UpdateFailureReason inner_reason;
    if (exited->inner) {
      if (auto exit = ExtractExitCode(*exited->inner)) {
        p.exit_code = *exit;
        p.has_exit_code = true;
      }
      if (const auto* ip = exited->inner->As<PrepError>();
          ip && updater::IsValidUpdateStep(ip->step))
        inner_step = ip->step;
      InstallClass c = ClassifyInstallFailure(exited->inner);
      if (c.reason != updater::kUpdateFailed && c.reason != updater::kUpdateOsError)
        inner_reason = c.reason;
      if (c.has_errno) {
        p.error_number = c.error_number;
        p.has_errno = true;
      }
    }
    HelperRecordClass rec = ClassifyHelperRecord(record, log);
    if (!p.has_errno && rec.has_errno) {
      p.error_number = rec.error_number;
      p.has_errno = true;
    }
    if (!inner_reason.empty()) {
      p.reason = inner_reason;
    } else if (!rec.reason.empty()) {
      p.reason = rec.reason;
    } else if (p.has_errno) {
      p.reason = updater::kUpdateOsError;
    } else {
      p.reason = updater::kUpdateHelperExited;
    }
    p.step = !rec.step.empty() ? rec.step : !inner_step.empty() ? inner_step : kStepWaitPrepared;
    p.err = *wait_error;
    return NewPrepError(std::move(p));
  }
  return WrapPrepError(kStepWaitPrepared, *wait_error);
}

std::string FormatHelperStoppedMeta(const std::optional<Error>& helper_error,
                                    const std::filesystem::path& record,
                                    const std::filesystem::path& log) {
  HelperRecordClass rec = ClassifyHelperRecord(record, log);
  UpdateFailureMeta m;
  m.step = rec.step;
  m.reason = rec.reason;
  if (helper_error) {
    if (auto exit = ExtractExitCode(*helper_error)) {
      m.exit_code = *exit;
      m.has_exit_code = true;
    }
  }
  if (rec.has_errno) {
    m.error_number = rec.error_number;
    m.has_errno = true;
  } else if (helper_error) {
    if (auto c = ChainCode(*helper_error)) {
      m.error_number = *c;
      m.has_errno = true;
    }
  }
  if (m.reason.empty() && helper_error) {
    UpdateFailureReason r = ClassifyInstallFailure(helper_error).reason;
    if (!r.empty() && r != updater::kUpdateFailed && r != updater::kUpdateOsError) {
      m.reason = r;
    } else if (m.has_errno) {
      m.reason = updater::kUpdateOsError;
    } else if (m.has_exit_code) {
      m.reason = updater::kUpdateHelperExited;
    }
  }
  if (m.step.empty() && m.reason.empty()) return "";
  return m.Format();
}

}  // namespace zolvex::desktopupdate
