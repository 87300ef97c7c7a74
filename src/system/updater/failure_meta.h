// The updater's failure words. An install fails inside the update helper, far
// from the user; to say what went wrong without carrying personal paths or
// free text, each failure is reduced to a fixed step, a fixed reason and
// optionally a Windows error number and the helper's exit code, written as one
// meta line of key=value pairs ("step=extract reason=disk_full errno=112
// exitCode=1"). Failure texts of the updater are the meta line, ": ", then the
// raw error text; the sanitisers keep only a well-formed meta line from them.
//
// Stored meta lines and helper logs carry Windows error numbers, so their
// table stays here as a pure function; errors raised on this machine are
// classified from the errno values along their chain.
//
// Everything here is a pure function, safe from any thread.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "base/kernel/error.h"

namespace zolvex::updater {

// The fixed reason words. The classifiers below never give the last four of
// the list (file_busy, read_only_fs, os_error, failed) from text; the updater
// sets and compares those itself.
inline constexpr char kUpdateInvalidArchive[] = "invalid_archive";
inline constexpr char kUpdateVerificationFailed[] = "verification_failed";
inline constexpr char kUpdateTimeout[] = "timeout";
inline constexpr char kUpdateDiskFull[] = "disk_full";
inline constexpr char kUpdatePermissionDenied[] = "permission_denied";
inline constexpr char kUpdateSharingViolation[] = "sharing_violation";
inline constexpr char kUpdateLockViolation[] = "lock_violation";
inline constexpr char kUpdateFileNotFound[] = "file_not_found";
inline constexpr char kUpdateFileBusy[] = "file_busy";
inline constexpr char kUpdateReadOnlyFs[] = "read_only_fs";
inline constexpr char kUpdateVirusBlocked[] = "virus_blocked";
inline constexpr char kUpdateElevationRequired[] = "elevation_required";
inline constexpr char kUpdatePolicyBlocked[] = "policy_blocked";
inline constexpr char kUpdateInstallLocked[] = "install_locked";
inline constexpr char kUpdateInvalidRequest[] = "invalid_request";
inline constexpr char kUpdateHelperExited[] = "helper_exited";
inline constexpr char kUpdateDataDirOverlap[] = "data_dir_overlap";
inline constexpr char kUpdateUnsupported[] = "unsupported";
inline constexpr char kUpdateConnectionReset[] = "connection_reset";
inline constexpr char kUpdateConnectionRefused[] = "connection_refused";
inline constexpr char kUpdateOsError[] = "os_error";
inline constexpr char kUpdateFailed[] = "failed";

// A reason word; "" when none applies. Any text can be held, Valid() says
// whether it is one of the fixed words.
struct UpdateFailureReason {
  std::string value;

  UpdateFailureReason() = default;
  UpdateFailureReason(std::string v) : value(std::move(v)) {}
  UpdateFailureReason(const char* v) : value(v) {}

  bool Valid() const;
  bool empty() const { return value.empty(); }
  friend bool operator==(const UpdateFailureReason&, const UpdateFailureReason&) = default;
};
std::ostream& operator<<(std::ostream& os, const UpdateFailureReason& r);

// One of "stage", "verify", "extract", "validate_layout", "write_request",
// "copy_helper", "start_helper", "wait_prepared".
bool IsValidUpdateStep(std::string_view step);

struct UpdateFailureMeta {
  std::string step;
  UpdateFailureReason reason;
  uint32_t error_number = 0;  // a Windows error number; 0 is a real value
  bool has_errno = false;
  int64_t exit_code = 0;
  bool has_exit_code = false;

  // The meta line: the fields that qualify, in the fixed order step, reason,
  // errno, exitCode, joined by single spaces; "" when none does.
  std::string Format() const;

  friend bool operator==(const UpdateFailureMeta&, const UpdateFailureMeta&) = default;
};

// The known fields of a meta line (the first acceptable value of each key
// wins); nullopt when none was found.
std::optional<UpdateFailureMeta> ParseUpdateFailureMeta(std::string_view text);
// The meta line rewritten in canonical form with only the known fields, or "".
std::string SanitizeUpdateFailureMeta(std::string_view text);
// The meta line at the head of a failure text (before its first ": "), or ""
// unless its first token is a step or a reason: no free text passes.
std::string SanitizeUpdateFailurePrefix(std::string_view text);

// The reason an error text names, or "" when no rule matches.
UpdateFailureReason ClassifyUpdateFailureText(std::string_view text);
// The reason of a Windows error number, or "" when it has none.
UpdateFailureReason ClassifyWindowsUpdateErrno(uint32_t code);
// The reason of the first link of the chain whose errno (ENOSPC, EDQUOT,
// EACCES, EPERM, ENOENT, EROFS, EBUSY, ETXTBSY) or attached Windows error code
// maps to one; "" otherwise, and callers then classify the text.
UpdateFailureReason ClassifyUpdateError(const Error& err);

// Helpers of the reader, exposed for the updater's own parsing.
bool IsAsciiDigits(std::string_view text);
// True for every value that fits 32 bits, read as signed or as unsigned.
bool IsValidUpdateExitCode(int64_t code);
// A decimal exit code with an optional leading "-" (never "+"), in range.
std::optional<int64_t> ParseUpdateExitCode(std::string_view text);

}  // namespace zolvex::updater
