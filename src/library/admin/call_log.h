// The provider call log writer and the admin gate.
//
// LogAPICall takes one finished, already redacted call row from the
// generation road: it fills the row's identity and times, moves the served
// task's provider poll state, folds a video job's poll and download calls
// into the row of the job's creation call, applies the per-user call log
// quota and inserts what is left.
//
// Threading contract. Free functions; safe from any thread. The quota lock
// handed in is held across the usage read, the quota check and the insert,
// so two writers cannot both take the last free place.
#pragma once

#include <functional>
#include <mutex>
#include <string_view>

#include "base/kernel/app_error.h"
#include "base/kernel/clock.h"
#include "base/kernel/error.h"
#include "base/kernel/logger.h"
#include "base/platform/runtime_policy.h"
#include "store/model/task_records.h"
#include "store/model/workspace_records.h"
#include "store/repository/core/repository.h"

namespace zolvex::admin {

using PolicyReader = std::function<Result<platform::RuntimePolicySetting>()>;

struct CallLogOptions {
  std::mutex* quota_lock = nullptr;  // required
  PolicyReader policy;               // required
  Duration video_poll_delay = std::chrono::seconds(30);
  // Where a failed provider state update is reported; the recording goes on.
  Logger log;
};

Status LogAPICall(const repository::Repository& repo, const CallLogOptions& options,
                  model::ApiCallLog row);

// Folds a video "poll" or "download" row into its job's "create" row; true
// when folded. A job without a stored creation row is not an error.
zolvex::Result<bool> MergeVideoAPICallLog(const repository::Repository& repo,
                                          const model::ApiCallLog& row);

// The byte size a row counts against the stored-data quota.
int64_t APICallLogSize(const model::ApiCallLog& row);

// Nothing for an admin; 401 without a user, 403 for any other role.
Status RequireAdmin(const model::User* user);

}  // namespace zolvex::admin
