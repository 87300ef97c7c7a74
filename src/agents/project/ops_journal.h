// The chapter apply journal over the operations journal: the apply's row is
// an ordinary agent_op_records row keyed by user and "chapter-apply:" plus
// the task, so the operations core replays it like any of its own writes,
// and its refusals come back as the user's errors of a chapter apply.
#pragma once

#include <functional>
#include <string>

#include "agents/project/service.h"
#include "base/kernel/app_error.h"
#include "base/kernel/error.h"
#include "store/repository/core/repository.h"

namespace zolvex::project {

// The user's error for an error of the operations journal: the status of
// its code, its reason and message, the journal's error as the cause. A
// used operation id with other content is code 40901 "这份结果已经按另一份
// 内容写入，不能再覆盖"; a row still open is "同一写入正在进行，请稍后重试".
// An error without an operation error in its chain is the journal's
// internal failure of it.
AppError MapChapterApplyOperationsError(const Error& err);

class OpsChapterApplyJournal final : public ChapterApplyJournal {
 public:
  explicit OpsChapterApplyJournal(repository::Repository repo) : repo_(std::move(repo)) {}

  Result<ChapterApplyOutcome> Run(
      const ChapterApplyRun& run,
      const std::function<Result<std::string>(const repository::Repository& tx)>& write) override;

 private:
  repository::Repository repo_;
};

}  // namespace zolvex::project
