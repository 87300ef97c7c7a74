#include "system/updater/failure_meta.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <iterator>
#include <ostream>
#include <span>
#include <utility>

#include "base/kernel/app_error.h"
#include "base/kernel/text.h"
#include "base/kernel/utf8.h"

namespace zolvex::updater {
namespace {

constexpr std::string_view kSteps[] = {
    "stage",         "verify",      "extract",      "validate_layout",
    "write_request", "copy_helper", "start_helper", "wait_prepared",
};

constexpr std::string_view kReasons[] = {
    kUpdateInvalidArchive,  kUpdateVerificationFailed, kUpdateTimeout,
    kUpdateDiskFull,        kUpdatePermissionDenied,   kUpdateSharingViolation,
    kUpdateLockViolation,   kUpdateFileNotFound,       kUpdateFileBusy,
    kUpdateReadOnlyFs,      kUpdateVirusBlocked,       kUpdateElevationRequired,
    kUpdatePolicyBlocked,   kUpdateInstallLocked,      kUpdateInvalidRequest,
    kUpdateHelperExited,    kUpdateDataDirOverlap,     kUpdateUnsupported,
    kUpdateConnectionReset, kUpdateConnectionRefused,  kUpdateOsError,
    kUpdateFailed,
};

struct TextRule {
  std::string_view phrase;  // matched against the lower-cased text
  const char* reason;
};

// Order matters: the first phrase found wins, and "当前系统不支持自动更新"
// must be tried before "不支持自动更新", which it contains.
constexpr TextRule kTextRules[] = {
    {"permission denied", kUpdatePermissionDenied},
    {"access is denied", kUpdatePermissionDenied},
    {"拒绝访问", kUpdatePermissionDenied},
    {"sharing violation", kUpdateSharingViolation},
    {"being used by another process", kUpdateSharingViolation},
    {"另一个程序正在使用此文件", kUpdateSharingViolation},
    {"lock violation", kUpdateLockViolation},
    {"locked a portion of the file", kUpdateLockViolation},
    {"另一个程序已锁定文件的一部分", kUpdateLockViolation},
    {"virus", kUpdateVirusBlocked},
    {"potentially unwanted", kUpdateVirusBlocked},
    {"病毒", kUpdateVirusBlocked},
    {"垃圾软件", kUpdateVirusBlocked},
    {"requires elevation", kUpdateElevationRequired},
    {"需要提升", kUpdateElevationRequired},
    {"group policy", kUpdatePolicyBlocked},
    {"组策略", kUpdatePolicyBlocked},
    {"cannot find the file", kUpdateFileNotFound},
    {"cannot find the path specified", kUpdateFileNotFound},
    {"系统找不到指定的文件", kUpdateFileNotFound},
    {"系统找不到指定的路径", kUpdateFileNotFound},
    {"no such file", kUpdateFileNotFound},
    {"超时", kUpdateTimeout},
    {"deadline exceeded", kUpdateTimeout},
    {"timeout", kUpdateTimeout},
    {"已有更新正在安装", kUpdateInstallLocked},
    {"数据目录与程序目录重叠", kUpdateDataDirOverlap},
    {"文件损坏", kUpdateVerificationFailed},
    {"被篡改", kUpdateVerificationFailed},
    {"更新包格式无效", kUpdateInvalidArchive},
    {"更新包缺少", kUpdateInvalidArchive},
    {"更新包包含", kUpdateInvalidArchive},
    {"更新包可执行文件无效", kUpdateInvalidArchive},
    {"更新包内置助手资源不完整", kUpdateInvalidArchive},
    {"更新包视频工具不完整", kUpdateInvalidArchive},
    {"更新包媒体检查工具不完整", kUpdateInvalidArchive},
    {"官方插件目录布局无效", kUpdateInvalidArchive},
    {"当前系统不支持自动更新", kUpdateUnsupported},
    {"更新请求", kUpdateInvalidRequest},
    {"更新路径无效", kUpdateInvalidRequest},
    {"不支持自动更新", kUpdateInvalidRequest},
    {"helper exited before signaling prepared", kUpdateHelperExited},
    {"connection reset", kUpdateConnectionReset},
    {"connection refused", kUpdateConnectionRefused},
};

struct CodeRule {
  uint32_t code;
  const char* reason;
};

constexpr CodeRule kWindowsRules[] = {
    {2, kUpdateFileNotFound},      {3, kUpdateFileNotFound},        {5, kUpdatePermissionDenied},
    {32, kUpdateSharingViolation}, {33, kUpdateLockViolation},      {225, kUpdateVirusBlocked},
    {226, kUpdateVirusBlocked},    {740, kUpdateElevationRequired}, {1260, kUpdatePolicyBlocked},
};

struct ErrnoRule {
  int err;
  const char* reason;
};

constexpr ErrnoRule kErrnoRules[] = {
    {ENOSPC, kUpdateDiskFull},         {EDQUOT, kUpdateDiskFull},
    {EACCES, kUpdatePermissionDenied}, {EPERM, kUpdatePermissionDenied},
    {ENOENT, kUpdateFileNotFound},     {EROFS, kUpdateReadOnlyFs},
    {EBUSY, kUpdateFileBusy},          {ETXTBSY, kUpdateFileBusy},
};

bool Contains(std::span<const std::string_view> words, std::string_view w) {
  return std::find(words.begin(), words.end(), w) != words.end();
}

std::optional<uint32_t> ParseErrno(std::string_view v) {
  if (!IsAsciiDigits(v)) return std::nullopt;
  uint32_t out = 0;
  auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  if (ec != std::errc() || ptr != v.data() + v.size()) return std::nullopt;
  return out;
}

}  // namespace

bool UpdateFailureReason::Valid() const { return Contains(kReasons, value); }

std::ostream& operator<<(std::ostream& os, const UpdateFailureReason& r) {
  return os << '"' << r.value << '"';
}

bool IsValidUpdateStep(std::string_view step) { return Contains(kSteps, step); }

bool IsAsciiDigits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool IsValidUpdateExitCode(int64_t code) { return code >= -2147483648LL && code <= 4294967295LL; }

std::optional<int64_t> ParseUpdateExitCode(std::string_view text) {
  std::string_view digits = text;
  if (digits.starts_with('-')) digits.remove_prefix(1);
  if (!IsAsciiDigits(digits)) return std::nullopt;
  int64_t out = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  if (!IsValidUpdateExitCode(out)) return std::nullopt;
  return out;
}

std::string UpdateFailureMeta::Format() const {
  std::string out;
  auto add = [&](std::string_view key, std::string_view value) {
    if (!out.empty()) out += ' ';
    out.append(key).append("=").append(value);
  };
  if (IsValidUpdateStep(step)) add("step", step);
  if (reason.Valid()) add("reason", reason.value);
  if (has_errno) add("errno", std::to_string(error_number));
  if (has_exit_code && IsValidUpdateExitCode(exit_code)) add("exitCode", std::to_string(exit_code));
  return out;
}

std::optional<UpdateFailureMeta> ParseUpdateFailureMeta(std::string_view text) {
  UpdateFailureMeta meta;
  bool has_step = false, has_reason = false;
  while (!text.empty()) {
    size_t space = text.find(' ');
    std::string_view token = text.substr(0, space);
    text = space == std::string_view::npos ? std::string_view() : text.substr(space + 1);
    size_t eq = token.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = token.substr(0, eq), value = token.substr(eq + 1);
    if (value.empty()) continue;
    if (key == "step") {
      if (!has_step && IsValidUpdateStep(value)) {
        meta.step = std::string(value);
        has_step = true;
      }
    } else if (key == "reason") {
      UpdateFailureReason reason{std::string(value)};
      if (!has_reason && reason.Valid()) {
        meta.reason = std::move(reason);
        has_reason = true;
      }
    } else if (key == "errno") {
      if (!meta.has_errno) {
        if (auto n = ParseErrno(value)) {
          meta.error_number = *n;
          meta.has_errno = true;
        }
      }
    } else if (key == "exitCode") {
      if (!meta.has_exit_code) {
        if (auto n = ParseUpdateExitCode(value)) {
          meta.exit_code = *n;
          meta.has_exit_code = true;
        }
      }
    }
  }
  if (!has_step && !has_reason && !meta.has_errno && !meta.has_exit_code) return std::nullopt;
  return meta;
}

std::string SanitizeUpdateFailureMeta(std::string_view text) {
  auto meta = ParseUpdateFailureMeta(text);
  return meta ? meta->Format() : std::string();
}

std::string SanitizeUpdateFailurePrefix(std::string_view text) {
  std::string_view prefix = text.substr(0, text.find(": "));
  auto head = ParseUpdateFailureMeta(prefix.substr(0, prefix.find(' ')));
  if (!head || (head->step.empty() && head->reason.empty())) return {};
  return SanitizeUpdateFailureMeta(prefix);
}

UpdateFailureReason ClassifyUpdateFailureText(std::string_view text) {
  std::string_view trimmed = TrimSpace(text);
  if (trimmed.empty()) return {};
  if (IsDiskFullText(trimmed)) return kUpdateDiskFull;
  std::string lower = ToLowerAscii(trimmed);
  for (const TextRule& rule : kTextRules) {
    if (lower.find(rule.phrase) != std::string::npos) return rule.reason;
  }
  return {};
}

UpdateFailureReason ClassifyWindowsUpdateErrno(uint32_t code) {
  if (IsWindowsDiskFullCode(code)) return kUpdateDiskFull;
  for (const CodeRule& rule : kWindowsRules) {
    if (rule.code == code) return rule.reason;
  }
  return {};
}

UpdateFailureReason ClassifyUpdateError(const Error& err) {
  UpdateFailureReason found;
  err.Walk([&](const Error& link) {
    if (const auto* win = link.OwnDetail<WindowsErrorCode>()) {
      found = ClassifyWindowsUpdateErrno(win->code);
      if (!found.empty()) return true;
    }
    int e = link.OwnErrno();
    for (const ErrnoRule& rule : kErrnoRules) {
      if (e != 0 && rule.err == e) {
        found = rule.reason;
        return true;
      }
    }
    return false;
  });
  return found;
}

}  // namespace zolvex::updater
