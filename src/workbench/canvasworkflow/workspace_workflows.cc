/*
 * Keeps one set of dependencies and builds compile and run ports from it on demand. The template
 * store compiles and presents through a private port that calls back into this object, and run
 * services are made over that same store. When a port cannot be built, the catalogue falls back to
 * the built-in one, no run service is made, and the calls that return a result pass the error on.
 */
#include "workbench/canvasworkflow/workspace_workflows.h"

#include <utility>

#include "workbench/canvasworkflow/compiler.h"
#include "workbench/canvasworkflow/editor_view.h"
#include "workbench/canvasworkflow/recipe.h"
#include "workbench/canvasworkflow/source_capture.h"

namespace zolvex::canvasworkflow {

// The template store's recipe port over the workflows' own compile port.
class WorkspaceWorkflows::RecipePort final : public Recipes {
 public:
  explicit RecipePort(const WorkspaceWorkflows& w) : w_(w) {}

  Result<Compiled> Compile(std::string_view user_id, const Definition& definition,
                           const model::ZadavuWorkflow* base, bool seal) const override {
    // The local shared pointer keeps the host alive until the compile below has finished.
    ZX_ASSIGN_OR_RETURN(auto host, w_.NewCompilePort());
    return CompileTemplate(*host, user_id, definition, base, seal,
                           [](const Definition& d, const RecipesByNode& recipes) {
                             // Lets the compile produce the editor form; note that the two
                             // arguments change places.
                             return EditorDefinition(recipes, d);
                           });
  }
  Result<Definition> Present(const Definition& definition,
                             std::string_view recipe_cipher) const override {
    // The pair carries a usable definition even on failure, but this port drops it and returns the
    // error alone.
    auto [presented, read] = w_.Present(definition, recipe_cipher);
    ZX_RETURN_IF_ERROR(read);
    return presented;
  }
  std::vector<Operation> Operations() const override { return w_.PresentedOperations(); }

 private:
  const WorkspaceWorkflows& w_;
};

// The port is made while this object is still under construction, which works because it only
// stores the reference.
WorkspaceWorkflows::WorkspaceWorkflows(Deps deps)
    : deps_(std::move(deps)), recipes_(std::make_unique<RecipePort>(*this)) {
  if (deps_.repo) {
    deps_.compile.repo = *deps_.repo;
    // The store exists only with both a database and a mutex; RunService relies on this when it
    // dereferences the two.
    if (deps_.mutex != nullptr) templates_.emplace(*deps_.repo, *recipes_, *deps_.mutex);
  }
}

// Defined here because destroying the unique_ptr needs the complete RecipePort, which the header
// only declares.
WorkspaceWorkflows::~WorkspaceWorkflows() = default;

Result<std::shared_ptr<const CompileHost>> WorkspaceWorkflows::NewCompilePort() const {
  return NewCompileHost(deps_.compile);
}

Result<std::shared_ptr<const RunHost>> WorkspaceWorkflows::NewRunPort() const {
  ZX_ASSIGN_OR_RETURN(auto compile, NewCompilePort());
  // Works on a copy, so the compile port of one call never stays in the shared configuration.
  RunHostConfig c = deps_.run;
  c.compile = std::move(compile);
  return NewRunHost(std::move(c));
}

std::vector<Operation> WorkspaceWorkflows::PresentedOperations() const {
  auto host = NewCompilePort();
  if (!host) return Operations();
  return PresentOperations(**host, deps_.tools);
}

std::pair<Definition, Status> WorkspaceWorkflows::Present(const Definition& definition,
                                                          std::string_view recipe_cipher) const {
  auto recipes = DecodeRecipes(deps_.compile.decrypt_setting, recipe_cipher);
  if (!recipes) return {definition, Fail(recipes.error())};
  return {EditorDefinition(*recipes, definition), Ok()};
}

std::unique_ptr<Runs> WorkspaceWorkflows::RunService() const {
  if (!templates_) return nullptr;
  auto host = NewRunPort();
  if (!host) return nullptr;
  // Each service gets the same loop_, so a scheduler started through one is known to the others.
  return std::make_unique<Runs>(*deps_.repo, *templates_, *host, *deps_.mutex, loop_);
}

void WorkspaceWorkflows::StartScheduler(const Context& ctx) const {
  // Without a run service nothing starts, and the caller is not told.
  if (auto runs = RunService()) runs->StartScheduler(ctx);
}

Result<std::string> WorkspaceWorkflows::CaptureSource(const model::Task& task) const {
  ZX_ASSIGN_OR_RETURN(auto host, NewCompilePort());
  return canvasworkflow::CaptureSource(*host, task);
}

}  // namespace zolvex::canvasworkflow
