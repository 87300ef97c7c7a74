// Workflow runs: starting a run of one template revision idempotently per
// user and client operation id, with its steps in execution order, and
// reading runs back. The scheduler that advances runs, and the selection,
// retry and cancel of steps, build on these rows.
//
// Start holds the application's workflow mutex (shared with the template
// store) from its first check to its return; reads take no lock. The
// unique index on (user, client operation id) backs the mutex up across
// processes.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "canvasworkflow/run_host.h"
#include "canvasworkflow/run_state.h"
#include "canvasworkflow/templates.h"
#include "kernel/error.h"
#include "repository/core/repository.h"

namespace zolvex::canvasworkflow {

class Runs {
 public:
  // `mu` is the workflow mutex the template store holds for its writes;
  // `loop` tells whether the scheduler loop runs and is only touched while
  // `mu` is held. Both are the application's, shared by every Runs value.
  Runs(repository::Repository repo, const Templates& templates, std::shared_ptr<const RunHost> host,
       std::mutex& mu, bool& loop)
      : repo_(std::move(repo)),
        templates_(templates),
        host_(std::move(host)),
        mu_(mu),
        loop_(loop) {}

  Result<Run> Start(std::string_view user_id, std::string_view template_id, int64_t revision,
                    std::string_view client_operation_id,
                    const std::optional<std::map<std::string, Value>>& inputs) const;
  Result<Run> Get(std::string_view user_id, std::string_view run_id) const;
  // The newest 100 runs of the user's template.
  Result<std::vector<Run>> List(std::string_view user_id, std::string_view template_id) const;

 private:
  Result<Run> StartLocked(std::string_view user_id, std::string_view template_id, int64_t revision,
                          std::string_view client_operation_id,
                          const std::optional<std::map<std::string, Value>>& inputs) const;

  repository::Repository repo_;
  const Templates& templates_;
  std::shared_ptr<const RunHost> host_;
  std::mutex& mu_;
  bool& loop_;
};

}  // namespace zolvex::canvasworkflow
