// The project style of an image task, applied just before it is validated
// and dispatched. The client sends a snapshot of the style document and the
// style block it appended to the prompt; here the snapshot is checked
// against the project's current style, the assets the chosen image model
// can apply are worked out, the prompt's style block is rewritten from the
// current document, and a style that demands strict execution refuses the
// task with the assets it could not apply.
//
// RepositoryStylePort is the runtime's style port over the workspace
// repository. Everything here runs on the task's worker; the port holds
// only the repository handle and is safe for concurrent calls.
#pragma once

#include <boost/json/fwd.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/kernel/error.h"
#include "library/prompts/style_profile.h"
#include "providers/generation/runtime.h"
#include "providers/generation/types.h"
#include "store/repository/core/repository.h"

namespace zolvex::generation {

inline constexpr std::string_view kStyleBlockTitle = "【项目画风执行规范】";

struct StyleExecutionPlanDocument {
  int64_t schema_version = 0;
  std::string profile_preset_id;
  int64_t profile_revision = 0;
  std::string mode;
  std::string model;
  std::string interface_type;
  std::string status;
  std::string prompt;  // the block the client appended to the prompt
};

struct StyleExecution {
  std::string prompt;  // the style block
  std::string status;  // "ready", "degraded" or "blocked"
  std::vector<std::string> reasons;
};

// May change the input's prompt; fails the task for a changed or
// unreadable project style and for a blocked strict style. A null
// repository applies the snapshot as it is.
Status ApplyGenerationStyleProfile(const repository::Repository* repo, std::string_view user_id,
                                   std::string_view project_ref, Input& input);

struct ProjectStyle {
  std::string document;
  std::string preset_id;
  bool found = false;
};
// The reference names a canvas (whose project is looked up) or a project.
zolvex::Result<ProjectStyle> TaskProjectStyleProfile(const repository::Repository* repo,
                                                     std::string_view user_id,
                                                     std::string_view project_ref);

// Equal as JSON values: compared in their canonical texts.
zolvex::Result<bool> EquivalentStyleProfileJSON(std::string_view a, std::string_view b);
// Null `value`: "项目画风执行计划缺失".
zolvex::Result<StyleExecutionPlanDocument> DecodeStyleExecutionPlan(
    const boost::json::value* value);
StyleExecution ResolveGenerationStyleExecution(std::string_view model,
                                               std::string_view interface_type,
                                               const prompts::StyleProfileDocument& document);
std::string ReconcileGenerationStylePrompt(std::string_view prompt, std::string_view previous_block,
                                           std::string_view current_block);
// A base model equal to the model, both trimmed, under Unicode simple case
// folding.
bool StyleAssetSupportsModel(const std::vector<std::string>& base_models, std::string_view model);

class RepositoryStylePort final : public StylePort {
 public:
  explicit RepositoryStylePort(repository::Repository repo) : repo_(std::move(repo)) {}
  Status Apply(std::string_view user_id, std::string_view project_id, Input& input) const override;

 private:
  repository::Repository repo_;
};

}  // namespace zolvex::generation
