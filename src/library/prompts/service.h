// The prompts service of an open workspace: seeding of the default prompt
// templates, the user's prompt customisations (list, save, reset),
// compilation of an operation's prompt for a task, and the user's own style
// profiles ("我的风格").
//
// Compilation takes the operator's active template (or the built-in
// default), applies the user's customisation, fills the placeholders and
// appends the operation's protected context, which no template can change.
//
// Threading contract: a Service is immutable after construction; every
// operation may be called from any thread (the repository serialises its
// statements).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/kernel/error.h"
#include "library/prompts/prompt_template.h"
#include "library/prompts/protected_context.h"
#include "store/model/catalogue_records.h"
#include "store/model/workspace_records.h"
#include "store/repository/core/repository.h"

namespace zolvex::prompts {

// One row of the prompt settings screen.
struct UserPromptPreference {
  PromptOperationDefinition definition;  // contract filled
  std::optional<model::PromptTemplate> prompt_template;
  std::optional<model::UserPromptCustomization> customization;
  // A "rewrite" saved against another template than the active one.
  bool outdated = false;
};

struct CompiledPrompt {
  std::string content;
  std::string template_id;  // empty for the built-in default
  int template_version = 0;
  std::string customization_id;
  std::string customization_updated;  // RFC 3339 seconds; empty without one
};

class Service {
 public:
  explicit Service(repository::Repository repo) : repo_(std::move(repo)) {}

  // Gives every operation without any template row its version-1 default,
  // and strips the old system preamble from the system's storyboard video
  // template. Stops at the first database error.
  Status EnsureDefaultPromptTemplates() const;

  Result<std::vector<UserPromptPreference>> UserPromptPreferences(std::string_view user_id) const;
  Result<model::UserPromptCustomization> UpdateUserPromptCustomization(
      std::string_view user_id, std::string_view operation, std::string_view mode,
      std::string_view content) const;
  // Removing a customisation that does not exist succeeds.
  Status ResetUserPromptCustomization(std::string_view user_id, std::string_view operation) const;
  // The operation is matched exactly (no trimming), unlike the settings
  // operations above.
  Result<CompiledPrompt> CompilePrompt(std::string_view user_id, std::string_view operation,
                                       const PromptVariables& variables) const;

  Result<std::vector<model::StyleProfile>> ListStyleProfiles(std::string_view user_id) const;
  Result<model::StyleProfile> CreateStyleProfile(std::string_view user_id,
                                                 std::string_view profile_json) const;
  Result<model::StyleProfile> UpdateStyleProfile(std::string_view user_id,
                                                 std::string_view profile_id,
                                                 std::string_view profile_json) const;
  // The three below answer the repository's not-found error when the user
  // has no profile with that id.
  Status SetStyleProfileFavorite(std::string_view user_id, std::string_view profile_id,
                                 bool favorite) const;
  Status TouchStyleProfile(std::string_view user_id, std::string_view profile_id) const;
  Status DeleteStyleProfile(std::string_view user_id, std::string_view profile_id) const;

 private:
  repository::Repository repo_;
};

inline constexpr int kMaxStyleProfilesPerUser = 200;
inline constexpr size_t kMaxCustomizationRunes = 12000;

}  // namespace zolvex::prompts
