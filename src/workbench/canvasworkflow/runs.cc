/*
 * Turns a template revision and the user's inputs into a stored run, and reads stored runs back. A
 * start first looks for a run with the same operation id and answers with it when the request
 * hashes agree; otherwise it builds the steps, checks every resource involved and writes the row
 * and its references in one transaction. Nothing is written before all checks have passed. Runs
 * leave here through ViewOf, so a new, a repeated and a listed run are all read from a row in the
 * same way.
 */
#include "workbench/canvasworkflow/runs.h"

#include <boost/json.hpp>

#include "base/kernel/app_error.h"
#include "base/kernel/json.h"
#include "base/kernel/random.h"
#include "base/kernel/text.h"
#include "workbench/canvasworkflow/json_fields.h"

namespace zolvex::canvasworkflow {
namespace {

namespace json = boost::json;
using fields::Invalid;

// Counted in bytes; an id of exactly 128 still passes.
constexpr size_t kMaxOperationID = 128;
// Also bytes, not characters: Chinese text at three UTF-8 bytes each reaches the limit after about
// 33,000 characters.
constexpr size_t kMaxTextInput = 100'000;
constexpr char kReused[] = "本次运行标识已用于不同输入，请重新确认运行";

// Empty when the user has no run under this id. The user is part of the key, so two users may send
// the same operation id.
Result<std::optional<model::ZadavuWorkflowRun>> RunByOperation(const repository::Repository& repo,
                                                               std::string_view user_id,
                                                               std::string_view operation_id) {
  const sqldb::Value args[] = {std::string(user_id), std::string(operation_id)};
  return repository::FirstRecord<model::ZadavuWorkflowRun>(
      repo, "WHERE user_id = ? AND client_operation_id = ?", args);
}

// RunFromRow can return a partly filled run beside its error; here the error wins and the partial
// run is dropped.
Result<Run> ViewOf(const model::ZadavuWorkflowRun& row) {
  auto [run, read] = RunFromRow(row);
  ZX_RETURN_IF_ERROR(read);
  return run;
}

// The stored run of a repeated start, or the refusal of a reused id.
Result<Run> Repeated(const model::ZadavuWorkflowRun& stored, const std::string& hash,
                     const std::string& legacy, int64_t revision) {
  if (stored.request_hash == hash) return ViewOf(stored);
  // The legacy hash doesn't cover the revision, so a match proves nothing once either side is
  // above 1. A stored run of revision 1 may match by it; a repeat asking for revision 2 with the
  // same inputs is refused.
  if (revision > 1 || stored.template_revision > 1) return Fail(Invalid(kReused));
  if (stored.request_hash == legacy) return ViewOf(stored);
  return Fail(Invalid(kReused));
}

}  // namespace

Result<Run> Runs::Start(std::string_view user_id, std::string_view template_id, int64_t revision,
                        std::string_view client_operation_id,
                        const std::optional<std::map<std::string, Value>>& inputs) const {
  std::lock_guard lock(mu_);
  return StartLocked(user_id, template_id, revision, client_operation_id, inputs);
}

// Expects mu_ to be held by the caller, as the look-up, the checks and the write must not
// interleave with another start.
Result<Run> Runs::StartLocked(std::string_view user_id, std::string_view template_id,
                              int64_t revision, std::string_view client_operation_id,
                              const std::optional<std::map<std::string, Value>>& inputs) const {
  // Comes before the look-up, so even a repeat of a stored run is refused while the host drains.
  if (host_->Draining()) return Fail(Invalid("应用正在退出，请稍后重试"));
  // Trim only serves the test for blank; the id is stored and looked up exactly as sent.
  if (Trim(client_operation_id).empty() || client_operation_id.size() > kMaxOperationID) {
    return Fail(Invalid("缺少有效的本次运行标识"));
  }
  // Revisions 0 and 1 mean the same, and the template look-up and the stored column need the
  // raised value too.
  revision = std::max<int64_t>(revision, 1);
  const std::string hash = RunRequestHash(template_id, inputs, revision);
  const std::string legacy = LegacyRunRequestHash(template_id, inputs);
  ZX_ASSIGN_OR_RETURN(auto stored, RunByOperation(repo_, user_id, client_operation_id));
  // Answered before the template is read, so a repeat still gets its run when the template or a
  // resource has since changed.
  if (stored) return Repeated(*stored, hash, legacy, revision);

  ZX_ASSIGN_OR_RETURN(model::ZadavuWorkflow row,
                      templates_.RevisionRow(user_id, template_id, revision));
  auto [tpl, read] = TemplateFromRow(row);
  ZX_RETURN_IF_ERROR(read);
  // The steps below take over this order, which is the execution order.
  ZX_ASSIGN_OR_RETURN(std::vector<Node> ordered, Validate(tpl.definition));

  std::set<std::string> resources;
  std::set<std::string> allowed;
  Run run;
  run.status = kRunQueued;
  for (const Node& node : ordered) {
    Step step;
    step.node_id = node.id;
    step.title = node.title;
    step.status = kStepPending;
    // Input and constant nodes have nothing to execute: their value is fixed now and their step
    // starts out succeeded. Other nodes stay pending.
    if (node.role == kRoleInput || node.role == kRoleConstant) {
      std::string resource = node.resource_id, text = node.text;
      if (node.role == kRoleInput) {
        allowed.insert(node.id);
        if (inputs) {
          // A value sent for the node replaces both defaults, even with empty fields: {"", ""} for
          // a text node is refused and doesn't fall back to the node's text. A node not named in
          // the inputs keeps its defaults.
          if (auto given = inputs->find(node.id); given != inputs->end()) {
            resource = given->second.resource_id;
            text = given->second.text;
          }
        }
      }
      if (node.media_type == "text") {
        if (Trim(text).empty() || text.size() > kMaxTextInput) {
          return Fail(Invalid("请输入有效文本：" + node.title));
        }
        step.text = text;
      } else {
        ZX_RETURN_IF_ERROR(ReadyResource(repo_, user_id, resource, node.media_type));
        step.resource_id = resource;
        resources.insert(resource);
      }
      step.status = kStepSucceeded;
    }
    run.steps.push_back(std::move(step));
  }
  // Must follow the loop, as allowed is complete only then. It catches unknown node ids as well as
  // constants, which can't be replaced.
  if (inputs) {
    for (const auto& [key, value] : *inputs) {
      if (!allowed.contains(key)) {
        return Fail(Invalid("输入不属于此工作流或不允许替换：" + key));
      }
    }
  }
  auto referenced = host_->ReferenceIDs(row.recipe_cipher);
  if (!referenced) {
    // When a recipe error wraps a cause, the caller gets the cause alone; any other error passes
    // unchanged.
    if (referenced.error().As<RecipeError>() != nullptr && referenced.error().Cause() != nullptr) {
      return Fail(*referenced.error().Cause());
    }
    return Fail(referenced.error());
  }
  std::set<std::string> checked = std::move(*referenced);
  // Covers every node, so an input's default resource must still be ready even when the user
  // replaced it. No media type is asked for in this pass, since recipe ids come without one.
  for (const Node& node : tpl.definition.nodes) {
    if (!node.resource_id.empty()) checked.insert(node.resource_id);
  }
  for (const std::string& id : checked) {
    ZX_RETURN_IF_ERROR(ReadyResource(repo_, user_id, id, ""));
    resources.insert(id);
  }
  // Recipes hold provider keys in clear: a run never copies them unsealed.
  if (!row.recipe_cipher.empty() && !row.recipe_cipher.starts_with("enc:v1:")) {
    return Fail("workflow recipes were not sealed; nothing was written");
  }

  model::ZadavuWorkflowRun record;
  record.id = NewID();
  record.user_id = std::string(user_id);
  record.client_operation_id = std::string(client_operation_id);
  record.request_hash = hash;
  record.template_id = std::string(template_id);
  record.template_revision = static_cast<int>(revision);
  record.template_name = row.name;
  // The run carries its own copy of the definition and the sealed recipes, so it doesn't depend on
  // later changes to the template row.
  record.definition_json = row.definition_json;
  record.recipe_cipher = row.recipe_cipher;
  // The state's own id, template id and name are still empty here; RunFromRow takes them from the
  // columns.
  record.state_json = WriteJson(RunToJson(run));
  record.status = kRunQueued;
  // One transaction, so that no run is stored without the references to its resources.
  Status written = repo_.ImmediateTransaction([&](const repository::Repository& tx) -> Status {
    ZX_RETURN_IF_ERROR(repository::Create(tx, record));
    return PersistReferences(tx, record.id, user_id, resources);
  });
  if (!written) {
    // Another process started the same run between the look-up and here.
    if (repository::IsUniqueConstraint(&written.error())) {
      ZX_ASSIGN_OR_RETURN(auto again, RunByOperation(repo_, user_id, client_operation_id));
      // The other start may have had different inputs, so its hash is compared as well. If no run
      // is found, the conflict was about something else and the original error is returned.
      if (again) return Repeated(*again, hash, legacy, revision);
    }
    return Fail(written.error());
  }
  return ViewOf(record);
}

Result<Run> Runs::Get(std::string_view user_id, std::string_view run_id) const {
  // With the user in the condition, another user's run gives the same 404 as a missing one.
  const sqldb::Value args[] = {std::string(run_id), std::string(user_id)};
  ZX_ASSIGN_OR_RETURN(auto row, repository::FirstRecord<model::ZadavuWorkflowRun>(
                                    repo_, "WHERE id = ? AND user_id = ?", args));
  if (!row) return Fail(NewAppError(404, "工作流或运行记录不存在").ToError());
  return ViewOf(*row);
}

Result<std::vector<Run>> Runs::List(std::string_view user_id, std::string_view template_id) const {
  // Called only for its error: a template that can't be read for this user fails the request
  // instead of giving an empty list.
  ZX_ASSIGN_OR_RETURN(Template tpl, templates_.Get(user_id, template_id));
  (void)tpl;
  const sqldb::Value args[] = {std::string(user_id), std::string(template_id)};
  static const std::string sql = "SELECT " + model::ZadavuWorkflowRun::Table().select_list() +
                                 " FROM zadavu_workflow_runs WHERE user_id = ? AND template_id = ? "
                                 "ORDER BY created_at DESC LIMIT 100";
  ZX_ASSIGN_OR_RETURN(std::vector<model::ZadavuWorkflowRun> rows,
                      repository::QueryRecords<model::ZadavuWorkflowRun>(repo_, sql, args));
  std::vector<Run> out;
  for (const model::ZadavuWorkflowRun& row : rows) {
    // One unreadable row fails the whole list; it isn't skipped.
    ZX_ASSIGN_OR_RETURN(Run run, ViewOf(row));
    out.push_back(std::move(run));
  }
  return out;
}

}  // namespace zolvex::canvasworkflow
