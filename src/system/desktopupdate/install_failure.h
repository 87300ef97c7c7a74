// How an install failure is classified: every failure on the way from a
// staged archive to a started new version is one PrepError (the step, the
// reason word, the error number and the helper's exit code when known, and
// whether a wait timed out), worded for update.log as a meta line and for
// the page as a text the user can act on. When the failure happened inside
// the update helper, the desktop reads what the helper left (its record and
// the end of its log) and builds the same classified error from it.
//
// Errors raised here carry errno values; the Windows error table of
// `updater` stays for numbers that come from stored texts.
//
// Pure functions (the record readers only read files); any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/kernel/error.h"
#include "system/updater/failure_meta.h"

namespace zolvex::desktopupdate {

inline constexpr char kStepStage[] = "stage";
inline constexpr char kStepVerify[] = "verify";
inline constexpr char kStepExtract[] = "extract";
inline constexpr char kStepValidateLayout[] = "validate_layout";
inline constexpr char kStepWriteRequest[] = "write_request";
inline constexpr char kStepCopyHelper[] = "copy_helper";
inline constexpr char kStepStartHelper[] = "start_helper";
inline constexpr char kStepWaitPrepared[] = "wait_prepared";

// The classified failure, carried as a detail of its Error (As<PrepError>).
struct PrepError {
  std::string step;
  updater::UpdateFailureReason reason;
  uint32_t error_number = 0;
  bool has_errno = false;
  int64_t exit_code = 0;
  bool has_exit_code = false;
  bool timed_out = false;
  std::optional<Error> err;  // the cause; Is() and As() reach it

  updater::UpdateFailureMeta Meta() const;
};

// The Error of a PrepError: the meta line, ": ", the cause's text (only the
// meta line without a cause, only the cause's text when the meta is empty).
Error NewPrepError(PrepError failure);

// The exit of a child process (the helper), as a detail of an Error.
struct ChildExit {
  int64_t exit_code = -1;  // -1 when no process state was recorded
};
Error NewChildExitError(int64_t exit_code);

// The helper ended before it wrote its "prepared" marker; `inner` is the
// wait's error, when there was one.
struct HelperExited {
  std::optional<Error> inner;
};
Error NewHelperExitedError(std::optional<Error> inner);

struct InstallClass {
  updater::UpdateFailureReason reason;
  uint32_t error_number = 0;
  bool has_errno = false;
};

// A PrepError of the step around the error, classified.
Error WrapPrepError(std::string_view step, const Error& error);
InstallClass ClassifyInstallFailure(const std::optional<Error>& error);
bool IsPreparationTimedOut(const Error& error);
// " <meta line>" for update.log, or "".
std::string FormatInstallFailureMeta(const std::optional<Error>& error);
// The text the page shows.
std::string PublicInstallError(const std::optional<Error>& error);
std::optional<int64_t> ExtractExitCode(const Error& error);

// What the helper left behind.
struct HelperRecordClass {
  std::string step;
  updater::UpdateFailureReason reason;
  uint32_t error_number = 0;
  bool has_errno = false;
};
inline constexpr size_t kHelperLogTailBytes = 4096;

HelperRecordClass ClassifyHelperRecord(const std::filesystem::path& record,
                                       const std::filesystem::path& log);
HelperRecordClass ClassifyHelperLog(std::string_view text);
// The last `limit` bytes of the file; "" on any failure.
std::string ReadBoundedTail(const std::filesystem::path& path, int64_t limit);

// The classified failure of a wait for the helper's "prepared" marker.
std::optional<Error> WrapWaitPreparedError(const std::optional<Error>& wait_error,
                                           const std::optional<Error>& helper_error,
                                           const std::filesystem::path& record,
                                           const std::filesystem::path& log);
// The meta line of a helper that stopped while the desktop still ran.
std::string FormatHelperStoppedMeta(const std::optional<Error>& helper_error,
                                    const std::filesystem::path& record,
                                    const std::filesystem::path& log);

}  // namespace zolvex::desktopupdate
