/*
 * Serves prompt templates, per-user prompt customisations and style profiles on top of the
 * repository, whose statements do the storing. Settings calls check the user and resolve the
 * operation against the known definitions before they touch a row. Compilation picks the active
 * template or the built-in default, merges the user's text into it, renders the placeholders and
 * only then adds the protected context. Style profiles pass through normalisation before they are
 * written, so the row's columns and its JSON come from the same document. Expected refusals carry
 * InvalidArgument, while other failures travel on as plain or repository errors.
 */
#include "library/prompts/service.h"

#include <boost/json.hpp>
#include <map>
#include <utility>

#include "base/kernel/app_error.h"
#include "base/kernel/json.h"
#include "base/kernel/text.h"
#include "base/kernel/time_text.h"
#include "base/kernel/utf8.h"
#include "library/prompts/prompt_compile.h"
#include "library/prompts/style_profile.h"
#include "store/repository/catalogue/profile_store.h"
#include "store/repository/catalogue/settings_store.h"

namespace zolvex::prompts {
namespace {

using repository::kErrNotFound;

Status RequireUser(std::string_view user_id) {
  if (user_id.empty()) return Fail(InvalidArgument("请先登录"));
  return Ok();
}

// Resolves a settings request by its trimmed name, so " storyboard_plan " finds storyboard_plan.
// The definition is returned by value because d points into the local vector, which is gone after
// the return. Callers should go on with the returned operation, not with their raw argument.
Result<PromptOperationDefinition> SettingsDefinition(std::string_view operation) {
  const std::vector<PromptOperationDefinition> definitions = PromptDefinitions();
  const PromptOperationDefinition* d = FindPromptDefinition(definitions, TrimSpace(operation));
  if (d == nullptr) return Fail(InvalidArgument("不支持的提示词模板类型"));
  return *d;
}

// The active template, nullopt when the operation has none.
Result<std::optional<model::PromptTemplate>> ActiveTemplate(const repository::Repository& repo,
                                                            std::string_view operation) {
  // Not-found becomes an engaged Result holding an empty optional, so callers can tell "no active
  // template" from a failed query, which stays an error.
  auto t = repository::ActivePromptTemplate(repo, operation);
  if (t) return std::optional(std::move(*t));
  if (t.error().Is(kErrNotFound)) return std::optional<model::PromptTemplate>();
  return Fail(t.error());
}

// Same split as ActiveTemplate: a user without a saved row gets nullopt, and any other repository
// error is passed on.
Result<std::optional<model::UserPromptCustomization>> Customization(
    const repository::Repository& repo, std::string_view user_id, std::string_view operation) {
  auto c = repository::UserPromptCustomization(repo, user_id, operation);
  if (c) return std::optional(std::move(*c));
  if (c.error().Is(kErrNotFound)) return std::optional<model::UserPromptCustomization>();
  return Fail(c.error());
}

std::string TagsJson(const std::vector<std::string>& tags) {
  return WriteJson(json::value_from(tags));
}

}  // namespace

// Idempotent by way of the row count: an operation is seeded only at count 0, and a disabled row
// counts too, so switching off a template does not bring the default back. Rows written before an
// error stay, and the next run continues with the operations still at 0.
Status Service::EnsureDefaultPromptTemplates() const {
  for (const PromptOperationDefinition& d : DefaultPromptDefinitions()) {
    ZX_ASSIGN_OR_RETURN(int64_t count, repository::PromptTemplateCount(repo_, d.operation));
    if (count == 0) {
      ZX_ASSIGN_OR_RETURN(std::string id, repository::NewRepositoryID());
      model::PromptTemplate t;
      t.id = std::move(id);
      t.operation = d.operation;
      t.name = "默认" + d.label + "模板";
      t.version = 1;
      t.content = d.default_content;
      t.output_type = d.output_type;
      t.enabled = true;
      t.created_at = repo_.Now();
      ZX_RETURN_IF_ERROR(repository::SavePromptTemplate(repo_, t));
      continue;
    }
    if (d.operation != "storyboard_video") continue;
    auto active = repository::ActivePromptTemplate(repo_, d.operation);
    // An empty created_by marks a system row, since seeding above leaves it unset; a template with
    // a creator keeps its text even if it opens with the preamble.
    if (!active || !active->created_by.empty() ||
        !active->content.starts_with(kLegacyStoryboardVideoPreamble)) {
      continue;
    }
    // Edits the row in place, so id and version stay the same and customisations based on this id
    // do not become outdated. The prefix no longer matches afterwards, which ends the work for
    // later runs.
    active->content.erase(0, kLegacyStoryboardVideoPreamble.size());
    active->updated_at = repo_.Now();
    ZX_RETURN_IF_ERROR(repository::SavePromptTemplate(repo_, *active));
  }
  return Ok();
}

Result<std::vector<UserPromptPreference>> Service::UserPromptPreferences(
    std::string_view user_id) const {
  ZX_RETURN_IF_ERROR(RequireUser(user_id));
  ZX_ASSIGN_OR_RETURN(auto saved, repository::UserPromptCustomizations(repo_, user_id));
  std::map<std::string, model::UserPromptCustomization, std::less<>> by_operation;
  // The key is copied from c.operation before c is moved into the value, because a pair
  // initialises its first member first.
  for (model::UserPromptCustomization& c : saved) by_operation.emplace(c.operation, std::move(c));
  std::vector<UserPromptPreference> out;
  // Walks the definitions rather than the saved rows: the list has one entry per known operation,
  // in definition order, and a customisation of an unknown operation is left out.
  for (PromptOperationDefinition& d : PromptDefinitions()) {
    UserPromptPreference p;
    ZX_ASSIGN_OR_RETURN(p.prompt_template, ActiveTemplate(repo_, d.operation));
    if (auto it = by_operation.find(d.operation); it != by_operation.end()) {
      p.customization = it->second;
    }
    // Only a rewrite can go stale, because an append is added to whatever template is active.
    // Example: a rewrite saved on "t1" is outdated once "t2" is active, and not outdated while no
    // template is active.
    p.outdated = p.customization && p.customization->mode == "rewrite" && p.prompt_template &&
                 p.customization->base_template_id != p.prompt_template->id;
    // Moved last, since the lookups above still read d.operation.
    p.definition = std::move(d);
    out.push_back(std::move(p));
  }
  return out;
}

// Validates everything before the first write, so a refused call leaves the stored row as it was.
// Saving again updates the user's single row for the operation instead of adding another.
Result<model::UserPromptCustomization> Service::UpdateUserPromptCustomization(
    std::string_view user_id, std::string_view operation, std::string_view mode,
    std::string_view content) const {
  ZX_RETURN_IF_ERROR(RequireUser(user_id));
  ZX_ASSIGN_OR_RETURN(PromptOperationDefinition d, SettingsDefinition(operation));
  const std::string trimmed_mode = Trim(mode);
  if (trimmed_mode != "inherit" && trimmed_mode != "append" && trimmed_mode != "rewrite") {
    return Fail(InvalidArgument("不支持的提示词定制方式"));
  }
  // "inherit" drops the given content, and the empty text then skips the emptiness check and
  // passes the length limit with 0.
  std::string text = trimmed_mode == "inherit" ? std::string() : Trim(content);
  if (trimmed_mode != "inherit" && text.empty())
    return Fail(InvalidArgument("请填写个人提示词要求"));
  // Counts code points of the trimmed text, not bytes: 12000 characters of three bytes each are
  // 36000 bytes and still fit.
  if (RuneCount(text) > kMaxCustomizationRunes) {
    return Fail(InvalidArgument("个人提示词最多 12000 个字符"));
  }
  ZX_RETURN_IF_ERROR(ValidatePromptPlaceholders(text, d));
  auto active = repository::ActivePromptTemplate(repo_, d.operation);
  // A plain error, not InvalidArgument: the request itself is valid, but there is no template id
  // to record as its base.
  if (!active) return Fail("当前模板类型没有启用版本");
  ZX_ASSIGN_OR_RETURN(auto existing, Customization(repo_, user_id, d.operation));
  model::UserPromptCustomization c;
  // Reusing the row keeps its id and created_at; only mode, content and base template are replaced
  // below.
  if (existing) {
    c = std::move(*existing);
  } else {
    ZX_ASSIGN_OR_RETURN(c.id, repository::NewRepositoryID());
    c.user_id = user_id;
    c.operation = d.operation;
    c.created_at = repo_.Now();
  }
  c.mode = trimmed_mode;
  c.content = std::move(text);
  // Each save rebases the customisation on the current template, which clears the outdated mark of
  // a rewrite.
  c.base_template_id = active->id;
  ZX_RETURN_IF_ERROR(repository::SaveUserPromptCustomization(repo_, c));
  return c;
}

Status Service::ResetUserPromptCustomization(std::string_view user_id,
                                             std::string_view operation) const {
  ZX_RETURN_IF_ERROR(RequireUser(user_id));
  ZX_ASSIGN_OR_RETURN(PromptOperationDefinition d, SettingsDefinition(operation));
  return repository::DeleteUserPromptCustomization(repo_, user_id, d.operation);
}

// The order matters: user text is merged before rendering, so its placeholders are filled as well,
// and the protected context is joined after rendering, so neither a rewrite nor a template can
// drop it.
Result<CompiledPrompt> Service::CompilePrompt(std::string_view user_id, std::string_view operation,
                                              const PromptVariables& variables) const {
  const std::vector<PromptOperationDefinition> definitions = PromptDefinitions();
  const PromptOperationDefinition* d = FindPromptDefinition(definitions, operation);
  if (d == nullptr) return Fail("不支持的提示词模板类型：" + std::string(operation));
  ZX_ASSIGN_OR_RETURN(auto active, ActiveTemplate(repo_, d->operation));
  CompiledPrompt out;
  std::string content;
  if (active) {
    content = std::move(active->content);
    out.template_id = active->id;
    out.template_version = active->version;
  } else {
    // The built-in default, for this call only.
    content = d->default_content;
    // Same number as a seeded default; the empty template_id is what tells the two apart.
    out.template_version = 1;
  }
  ZX_ASSIGN_OR_RETURN(auto customization, Customization(repo_, user_id, d->operation));
  // The id and time are reported for "inherit" too, although that mode leaves the template text
  // unchanged.
  if (customization) {
    out.customization_id = customization->id;
    out.customization_updated = FormatRfc3339Seconds(customization->updated_at);
    if (customization->mode == "append") {
      content += "\n\n【用户个性化创作要求】\n" + customization->content;
    } else if (customization->mode == "rewrite") {
      content = customization->content;
    }
  }
  // Stored templates are checked here as well: an unsupported placeholder in an operator's
  // template fails the compilation.
  ZX_ASSIGN_OR_RETURN(std::string rendered, RenderPromptTemplate(content, variables, *d));
  const std::string context = Trim(ProtectedPromptContext(d->operation, variables));
  out.content = std::move(rendered);
  if (!context.empty()) out.content += "\n\n" + context;
  return out;
}

Result<std::vector<model::StyleProfile>> Service::ListStyleProfiles(
    std::string_view user_id) const {
  return repository::StyleProfiles(repo_, user_id);
}

// Normalises twice because the JSON must contain the row's id, which is generated only after the
// input has proved valid. A refused document therefore costs no id and no write.
Result<model::StyleProfile> Service::CreateStyleProfile(std::string_view user_id,
                                                        std::string_view profile_json) const {
  ZX_ASSIGN_OR_RETURN(int64_t count, repository::StyleProfileCount(repo_, user_id));
  // The check runs before the insert: with 199 rows the 200th is accepted, with 200 the call is
  // refused.
  if (count >= kMaxStyleProfilesPerUser) return Fail(InvalidArgument("我的风格最多保存 200 个"));
  auto first = NormalizeUserStyleProfileJSON(profile_json, "", 1);
  // Rewrapped so that the caller gets the normaliser's message as an invalid-argument error.
  if (!first) return Fail(InvalidArgument(first.error().Text()));
  model::StyleProfile row;
  ZX_ASSIGN_OR_RETURN(row.id, repository::NewRepositoryID());
  row.user_id = user_id;
  row.name = first->document.title;
  row.description = first->document.description;
  row.cover_url = first->document.cover_url;
  row.tags_json = TagsJson(first->document.tags);
  row.favorite = false;
  row.revision = 1;
  row.created_at = row.updated_at = repo_.Now();
  // Again with the row's own id, so the stored preset and source ids name
  // this profile.
  auto second = NormalizeUserStyleProfileJSON(first->json, row.id, row.revision);
  if (!second) return Fail(InvalidArgument(second.error().Text()));
  row.profile_json = std::move(second->json);
  row.name = second->document.title;
  ZX_RETURN_IF_ERROR(repository::CreateStyleProfile(repo_, row));
  return row;
}

// Loads the row by user and id first, so another user's profile ends in the not-found error. Id,
// favourite flag and creation time come from the loaded row and survive the edit.
Result<model::StyleProfile> Service::UpdateStyleProfile(std::string_view user_id,
                                                        std::string_view profile_id,
                                                        std::string_view profile_json) const {
  ZX_ASSIGN_OR_RETURN(model::StyleProfile row,
                      repository::StyleProfileForUser(repo_, user_id, profile_id));
  // The revision written into the JSON must equal the one the row gets below: from revision 1,
  // both become 2.
  auto normalized = NormalizeUserStyleProfileJSON(profile_json, row.id, row.revision + 1);
  if (!normalized) return Fail(InvalidArgument(normalized.error().Text()));
  row.name = normalized->document.title;
  row.description = normalized->document.description;
  row.cover_url = normalized->document.cover_url;
  row.tags_json = TagsJson(normalized->document.tags);
  row.profile_json = std::move(normalized->json);
  row.revision += 1;
  row.updated_at = repo_.Now();
  ZX_RETURN_IF_ERROR(repository::UpdateStyleProfile(repo_, row));
  return row;
}

Status Service::SetStyleProfileFavorite(std::string_view user_id, std::string_view profile_id,
                                        bool favorite) const {
  return repository::SetStyleProfileFavorite(repo_, user_id, profile_id, favorite);
}

Status Service::TouchStyleProfile(std::string_view user_id, std::string_view profile_id) const {
  // The time comes from the repository's clock, which lets tests control it.
  return repository::TouchStyleProfile(repo_, user_id, profile_id, repo_.Now());
}

Status Service::DeleteStyleProfile(std::string_view user_id, std::string_view profile_id) const {
  return repository::DeleteStyleProfile(repo_, user_id, profile_id);
}

}  // namespace zolvex::prompts
