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

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "canvasworkflow/compile_host.h"
#include "canvasworkflow/recipe.h"
#include "canvasworkflow/run_state.h"
#include "canvasworkflow/templates.h"
#include "kernel/error.h"
#include "repository/core/repository.h"

namespace zolvex::canvasworkflow {

// Every resource id any recipe of a sealed blob refers to.
Result<std::set<std::string>> RecipeReferenceIDs(const DecryptFunc& decrypt, std::string_view blob);

// What starting a run needs of the run port: whether the background work
// drains, and the resources a revision's sealed recipes name.
struct RunStartHost {
  std::shared_ptr<const CompileHost> compile;
  std::function<bool()> draining;
};

class Runs {
 public:
  Runs(repository::Repository repo, const Templates& templates, RunStartHost host, std::mutex& mu)
      : repo_(std::move(repo)), templates_(templates), host_(std::move(host)), mu_(mu) {}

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
  RunStartHost host_;
  std::mutex& mu_;
};

}  // namespace zolvex::canvasworkflow
