// What support may see of a failed task: one piece of request evidence per
// provider exchange, collected while the task runs by a recorder in the
// task's context, a summary of the task's input without its content, and
// the failure diagnostics captured onto the task record when it fails; and
// the last safety net that gives a failed task without any call-log row one
// row of its own.
//
// Every text kept here passes the call's secret scrub (the values become
// "[REDACTED]") and the diagnostics gate of the failure package, so no key,
// local path or prompt reaches a record.
//
// A recorder is shared by every exchange of one task execution; its methods
// take its mutex and may be called from any thread. The free functions keep
// no state.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/kernel/clock.h"
#include "base/kernel/context.h"
#include "base/kernel/error.h"
#include "base/kernel/logger.h"
#include "providers/generation/transport/provider_progress.h"
#include "providers/generation/types.h"
#include "store/model/task_records.h"
#include "store/repository/core/repository.h"
#include "system/outbound/http.h"

namespace zolvex::generation {

// "linux/" and the architecture this program was built for ("linux/amd64").
std::string DiagnosticsPlatform();

class RequestEvidenceRecorder {
 public:
  explicit RequestEvidenceRecorder(model::TaskFailureDiagnostics record)
      : record_(std::move(record)) {}

  // A sanitised copy, marked completed or failed.
  model::TaskFailureDiagnostics Snapshot(bool completed);
  // Keeps the first request and the latest ones; a dropped one is counted.
  void Append(model::TaskRequestEvidence evidence);
  void SetInput(model::TaskDiagnosticInput input);

 private:
  std::mutex mu_;
  model::TaskFailureDiagnostics record_;
};

// A new recorder in a child of ctx. The requests and input of `previous`
// (an earlier route attempt's record) are taken over.
std::pair<Context, std::shared_ptr<RequestEvidenceRecorder>> WithTaskRequestEvidence(
    const Context& ctx, const std::optional<model::TaskFailureDiagnostics>& previous = {});
std::shared_ptr<RequestEvidenceRecorder> TaskRequestEvidenceFromContext(const Context& ctx);

// The shape of the input (protocol, model, size, counts, reference image
// sizes and limits) when ctx has a recorder.
void RecordTaskDiagnosticInput(const Context& ctx, const Input& input);

// Finishes the evidence the transport pre-filled from its observation
// (dispatch, phase, route, status, byte counts, start time) and appends it
// when the request's context `ctx` has a recorder. `now` ends the duration.
void RecordTaskRequestEvidence(const Context& ctx, const outbound::HttpRequest& request,
                               std::string_view body, const std::optional<Error>& err,
                               model::TaskRequestEvidence evidence, TimePoint now);

// Sets the task's failure diagnostics from the error: its source word
// ("local_result", "unknown", ...), stage, identifiers and the requests the
// task already holds. Nothing without an error. `secrets` are scrubbed from
// every text.
void CaptureTaskFailureDiagnostics(model::Task& task, const std::optional<Error>& err,
                                   std::string_view source, TimePoint now,
                                   const std::vector<std::string>& secrets = {});

struct FailedAttemptLogHooks {
  // The stored input as plain JSON (its sealed members opened).
  std::function<zolvex::Result<std::string>(std::string_view)> plain_input;
  // The user's text of an error.
  std::function<std::string(const Error&)> user_text;
  // Stores one call-log row.
  std::function<Status(model::ApiCallLog)> store_row;
  Logger log;
  std::vector<std::string> secrets;
};

// Writes one call-log row for a failed task that has none, so that every
// failed task shows in the call log; nothing without a store or an error,
// with a blank task id, or when a row exists.
void EnsureFailedProviderAttemptLogged(const repository::Repository* store,
                                       const std::optional<Error>& err,
                                       const FailedAttemptLogHooks& hooks, const model::Task& task,
                                       TimePoint now);

}  // namespace zolvex::generation
