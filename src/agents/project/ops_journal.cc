/*
 * Runs a chapter apply as one operation of the operations journal and turns that journal's errors
 * into the user's. Run passes the write to ops::Store with a hash of operation and payload, and
 * sends a failure through MapChapterApplyOperationsError.
 */
#include "agents/project/ops_journal.h"

#include "agents/ops/canonical_json.h"
#include "agents/ops/error.h"
#include "agents/ops/journal.h"
#include "base/kernel/context.h"

namespace zolvex::project {

AppError MapChapterApplyOperationsError(const Error& err) {
  // Done first so that a plain error also gets a reason and keeps its text: "disk I/O error" comes
  // out as status 500 with reason operation_failed.
  const Error carried = ops::AsError(err);
  const ops::Error* op = ops::FindOpError(carried);
  AppError e;
  e.status = op != nullptr ? ops::HTTPStatus(op->code) : 500;
  e.code = e.status;
  if (op != nullptr) {
    e.reason = op->reason;
    e.message = op->message;
  }
  if (e.reason == "operation_in_progress") {
    e.message = "同一写入正在进行，请稍后重试";
  } else if (e.reason == "operation_id_reused_with_different_payload") {
    e.message = "这份结果已经按另一份内容写入，不能再覆盖";
    // Only the code changes; the status stays 409, so a client has to read the code or the reason
    // to tell this from other conflicts.
    e.code = 40901;
  }
  e.cause = carried;
  return e;
}

Result<ChapterApplyOutcome> OpsChapterApplyJournal::Run(
    const ChapterApplyRun& run,
    const std::function<Result<std::string>(const repository::Repository& tx)>& write) {
  ops::RunRequest request;
  request.user_id = run.user_id;
  request.op_id = run.op_id;
  request.op = run.op;
  // The payload is already in its canonical form; hashing it as sent keeps
  // the hash equal to that of rows stored before.
  request.payload_hash = ops::PayloadHash(run.op, run.payload_json);
  // A background context is used, so the run is not tied to a caller's cancellation.
  auto outcome = ops::Store(repo_).Run(Context::Background(), write, request);
  if (!outcome) return Fail(MapChapterApplyOperationsError(outcome.error()));
  return ChapterApplyOutcome{std::move(outcome->result), outcome->replayed};
}

}  // namespace zolvex::project
