// The canvas workflows of one workspace: the operation catalogue as this
// machine presents it, the template store with the recipe port that
// compiles and presents its definitions, run services over that store that
// share the workspace's workflow mutex and the scheduler-loop flag, the
// scheduler's start and the sealed copy of a finished task's request.
//
// The compile and run ports are built afresh from their configurations on
// every call, so what they read (the provider configuration, the managed
// account) is that of the moment. Safe from any thread: the store and the
// runs take the workflow mutex for what they change; the scheduler-loop
// flag is read and written only under it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/kernel/context.h"
#include "base/kernel/error.h"
#include "media/mediatools/tools.h"
#include "store/model/task_records.h"
#include "store/repository/core/repository.h"
#include "workbench/canvasworkflow/catalogue.h"
#include "workbench/canvasworkflow/compile_host.h"
#include "workbench/canvasworkflow/definition.h"
#include "workbench/canvasworkflow/run_host.h"
#include "workbench/canvasworkflow/runs.h"
#include "workbench/canvasworkflow/templates.h"
#include "workbench/canvasworkflow/workflow_mutex.h"

namespace zolvex::canvasworkflow {

class WorkspaceWorkflows {
 public:
  struct Deps {
    // The workspace database; without it there is the catalogue alone, no
    // templates and no runs.
    std::optional<repository::Repository> repo;
    // The compile port's configuration; its repository is the one above.
    CompileHostConfig compile;
    // The run port's configuration; its compile port is filled per call.
    RunHostConfig run;
    // Where the media tools the catalogue probes are looked up.
    mediatools::ToolEnvironment tools;
    // The workspace's workflow mutex, taken before the storage mutex and
    // never after it. Must outlive this object.
    WorkflowMutex* mutex = nullptr;
  };
  explicit WorkspaceWorkflows(Deps deps);
  ~WorkspaceWorkflows();
  WorkspaceWorkflows(const WorkspaceWorkflows&) = delete;
  WorkspaceWorkflows& operator=(const WorkspaceWorkflows&) = delete;

  Result<std::shared_ptr<const CompileHost>> NewCompilePort() const;
  Result<std::shared_ptr<const RunHost>> NewRunPort() const;
  // The catalogue with this machine's choices and unavailable entries; the
  // built-in catalogue when no compile port can be had.
  std::vector<Operation> PresentedOperations() const;
  // A stored template's definition as the editor shows it; on recipes that
  // do not open or decode, the definition as given with the error.
  std::pair<Definition, Status> Present(const Definition& definition,
                                        std::string_view recipe_cipher) const;
  // The template store; none without a database.
  const Templates* TemplateStore() const { return templates_ ? &*templates_ : nullptr; }
  // A run service over the template store; none without a database or a
  // run port.
  std::unique_ptr<Runs> RunService() const;
  // Starts the scheduler loop unless it runs already.
  void StartScheduler(const Context& ctx) const;
  // The sealed copy of a finished canvas generation's request.
  Result<std::string> CaptureSource(const model::Task& task) const;

 private:
  class RecipePort;

  Deps deps_;
  std::unique_ptr<RecipePort> recipes_;
  std::optional<Templates> templates_;
  // Whether the scheduler loop runs; guarded by the workflow mutex.
  mutable bool loop_ = false;
};

}  // namespace zolvex::canvasworkflow
