// The dispatcher's classes as functions, for tests that run claims with an
// executor, a policy or a cancel registry of their own.
#pragma once

#include <functional>
#include <string_view>

#include "base/kernel/context.h"
#include "base/kernel/error.h"
#include "store/model/task_records.h"
#include "tasks/taskruntime/ports.h"

namespace zolvex::taskruntime {

// Runs `execute`; no task is a local job until `local_job` says so, and a
// run's error goes to `on_exec_error` when it is set.
struct FunctionExecutor final : Executor {
  std::function<Outcome(Session&)> execute;
  std::function<bool(const model::Task&)> local_job;
  std::function<void(const model::Task&, const Error&)> on_exec_error;
  Outcome Execute(Session& session) const override { return execute(session); }
  bool IsLocalJob(const model::Task& task) const override { return local_job && local_job(task); }
  void OnExecutionError(const model::Task& task, const Error& err) const override {
    if (on_exec_error) on_exec_error(task, err);
  }
};

struct FunctionPolicy final : Policy {
  std::function<Result<int>(const zolvex::Context&)> worker_concurrency;
  std::function<Result<Duration>(const zolvex::Context&, std::string_view)> execution_timeout;
  Result<int> WorkerConcurrency(const zolvex::Context& ctx) const override {
    return worker_concurrency(ctx);
  }
  Result<Duration> ExecutionTimeout(const zolvex::Context& ctx,
                                    std::string_view type) const override {
    return execution_timeout(ctx, type);
  }
};

struct FunctionCancels final : CancelRegistry {
  std::function<void(std::string_view, const zolvex::Context&)> register_run;
  std::function<void(std::string_view)> unregister_run;
  void RegisterRun(std::string_view task_id, const zolvex::Context& run) override {
    register_run(task_id, run);
  }
  void UnregisterRun(std::string_view task_id) override { unregister_run(task_id); }
};

}  // namespace zolvex::taskruntime
