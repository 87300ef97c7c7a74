/*
 * Places a succeeded task's stored outputs on canvas nodes and conversation messages, and carries
 * the failures of tasks that did not succeed back to their canvases. The rules of each pass live
 * in the task module. BindTask and RecoverPendingFailures fill a struct of callbacks over the
 * repository, deliverer, canvas and operations registry, then hand it to that pass. RecoverPending
 * feeds a page of tasks through BindTask. Multi-image tasks first pass through
 * PrepareSeedreamOutputNodes, which checks each output against its resource and asset before the
 * canvas makes nodes for them.
 */
#include "tasks/taskbinding/output_binder.h"

#include <algorithm>
#include <boost/json.hpp>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "base/kernel/app_error.h"
#include "base/kernel/json.h"
#include "base/kernel/not_built.h"
#include "base/kernel/text.h"
#include "store/locator/locators.h"
#include "store/repository/catalogue/project_store.h"
#include "store/repository/resources/asset_store.h"
#include "store/repository/resources/resource_store.h"
#include "store/repository/tasks/task_completion.h"
#include "tasks/task/outcome.h"
#include "tasks/task/output_identity.h"
#include "tasks/task/output_placement.h"
#include "tasks/taskdelivery/deliverer.h"
#include "tasks/taskdelivery/projection.h"
#include "workbench/canvas/output_placeholders.h"
#include "workbench/canvas/service.h"
#include "workbench/canvas/task_output_bind.h"

namespace zolvex::taskbinding {
namespace {

namespace json = boost::json;

// The result's "layers" by their "imageIndex"; an unreadable result has
// none.
canvas::OutputLayers SeedreamLayersByImageIndex(std::string_view result_json) {
  canvas::OutputLayers layers;
  auto doc = ParseJsonObject(result_json);
  if (!doc) return layers;
  const json::value* list = doc->if_contains("layers");
  if (list == nullptr || !list->is_array()) return layers;
  for (const json::value& entry : list->get_array()) {
    // Bad entries are skipped one at a time, so one malformed layer does not cost the others.
    if (!entry.is_object()) continue;
    const json::value* index = entry.get_object().if_contains("imageIndex");
    if (index == nullptr || !index->is_number()) continue;
    std::error_code ec;
    // The conversion must be exact: 2 or 2.0 gives key 2, while 1.5 sets ec and the entry is
    // dropped. When two entries carry the same index, the later one replaces the earlier.
    const auto n = index->to_number<int>(ec);
    if (!ec) layers[n] = entry.get_object();
  }
  return layers;
}

// Whether the asset's library document shows the resource's file.
bool SeedreamAssetShowsResource(const model::Asset& asset, std::string_view resource_id) {
  auto doc = ParseJsonObject(asset.payload_json);
  if (!doc) return false;
  const json::value* data = doc->if_contains("data");
  if (data == nullptr || !data->is_object()) return false;
  // One match is enough. The deliverer writes "storageKey" for each asset, and the file route
  // under "dataUrl" for an image or "url" for other media, so an untouched asset matches on the
  // first key.
  for (std::string_view key : {"storageKey", "url", "dataUrl"}) {
    const json::value* v = data->get_object().if_contains(key);
    if (v != nullptr && v->is_string() && locator::ResourceID(v->get_string()) == resource_id) {
      return true;
    }
  }
  return false;
}

}  // namespace

OutputBinder::OutputBinder(Deps deps) : deps_(std::move(deps)) {}

Status OutputBinder::Run(const BindOperation& op) const {
  if (deps_.operations == nullptr) return Fail(NotBuilt("任务产物绑定"));
  // The operation goes through as given. Trimming ids and building the attach key are left to the
  // caller, unlike in the callbacks of BindTask, which do both.
  Status done = deps_.operations->RunBind(op);
  if (!done) return Fail(deps_.operations->AsBindingRefusal(done.error()));
  return done;
}

Status OutputBinder::BindTask(std::string_view task_id) const {
  ZX_ASSIGN_OR_RETURN(model::Task task, repository::Task(deps_.repo, task_id));
  const repository::Repository repo = deps_.repo;
  const taskdelivery::Deliverer* deliverer = deps_.deliverer;
  const canvas::Service* canvas = deps_.canvas;
  const BindOperations* operations = deps_.operations;
  // Stays an empty function without a registry. attach_message returns NotBuilt before it would
  // use the reader, but the pass receives it as d.refusal in either case.
  task::BindRefusalReader refusal;
  if (operations != nullptr) {
    refusal = [operations](const Error& err) { return operations->BindRefusalOf(err); };
  }

  task::ZadavuBindRecoveryDeps d;
  d.repo = repo;
  // Reads what is to be bound from the outputs already stored, without starting a delivery.
  // deliver_and_intents below is the variant that delivers first.
  d.intents = [deliverer](const model::Task& t) {
    return taskdelivery::ZadavuBindingIntents(*deliverer, false, t);
  };
  d.prepare_seedream_output_nodes = [this](const model::Task& t) {
    return PrepareSeedreamOutputNodes(t);
  };
  // Without a projects port both callbacks stay unset.
  if (const ProjectOutputs* outcomes = deps_.outcomes) {
    d.register_task_output = [outcomes](const model::Task& t) {
      return outcomes->RegisterTaskOutput(t);
    };
    d.reconcile_character_turnarounds = [outcomes](std::string_view user,
                                                   std::string_view project) {
      return outcomes->ReconcileCharacterTurnarounds(user, project);
    };
  }
  d.deliver_and_intents = [deliverer](const model::Task& t) {
    (void)deliverer->Deliver(t);
    // The delivery's status is dropped because the intents are computed from whatever is stored
    // afterwards. With three of four images stored, those three can still be bound.
    return taskdelivery::ZadavuBindingIntents(*deliverer, false, t);
  };
  d.bind_available = true;
  d.bind_node = [operations](std::string_view node_id, int64_t index,
                             const model::Task& t) -> Status {
    if (operations == nullptr) return Fail(NotBuilt("任务产物绑定"));
    const std::string zadavu = Trim(t.project_id);
    const std::string node = Trim(node_id);
    // A task outside a canvas, or a blank node id, has no target. That counts as done, so it does
    // not fail the pass.
    if (zadavu.empty() || node.empty()) return Ok();
    BindOperation op;
    op.operation = kOpZadavuTaskBind;
    // The key uses the trimmed node id, so " n1 " and "n1" share one key and cannot be journalled
    // as two binds.
    op.operation_id = task::AttachNodeEffectKey(t.id, node, index);
    op.user_id = t.user_id;
    op.zadavu_id = zadavu;
    op.task_id = t.id;
    op.node_id = node;
    op.output_index = index;
    return operations->RunBind(op);
  };
  d.attach_message = [operations, refusal](std::string_view conversation, std::string_view message,
                                           int64_t index, const model::Task& t) -> Status {
    if (operations == nullptr) return Fail(NotBuilt("任务产物绑定"));
    BindOperation op;
    op.operation = kOpConversationMessageAttach;
    op.operation_id = task::AttachMessageEffectKey(t.id, message, index);
    op.user_id = t.user_id;
    op.conversation_id = Trim(conversation);
    op.task_id = t.id;
    op.message_id = Trim(message);
    op.output_index = index;
    // Checked after trimming, so an id made of spaces counts as absent and nothing is run.
    if (op.conversation_id.empty() || op.message_id.empty()) return Ok();
    Status done = operations->RunBind(op);
    if (done) return Ok();
    // A refusal that the pass classes as skippable counts as done for a message. bind_node has no
    // such step and returns its errors to the pass unchanged.
    if (task::SkippableZadavuBindError(done.error(), refusal)) return Ok();
    return done;
  };
  d.refusal = refusal;
  d.zadavu_revision = [canvas](const model::Task& t) {
    return canvas->UserZadavuProjectRevision(t.user_id, Trim(t.project_id));
  };
  // Gives three answers: true for an owned canvas, false when it is absent or its infrastructure
  // is unavailable, and an error for anything else. Keeping the last apart matters, since a failed
  // read reported as false would look like a missing canvas.
  d.canvas_exists = [canvas](std::string_view user, std::string_view id) -> Result<bool> {
    auto row = canvas->OwnedZadavu(user, id);
    if (row) return true;
    // Not found can arrive in two forms, as the repository's own error or as an application error
    // with status 404. The lookup may find no application error, hence the null test.
    const AppError* a = FindAppError(row.error());
    if (row.error().Is(repository::kErrNotFound) || (a && a->status == 404) ||
        task::BindInfrastructureUnavailable(row.error())) {
      return false;
    }
    return Fail(std::move(row).error());
  };
  // Answers in the same three ways as canvas_exists. There is no 404 test because the row comes
  // straight from the repository.
  d.owned_business_project = [repo](std::string_view user, std::string_view id) -> Result<bool> {
    auto row = repository::ProjectForUser(repo, user, id);
    if (row) return true;
    if (row.error().Is(repository::kErrNotFound) ||
        task::BindInfrastructureUnavailable(row.error())) {
      return false;
    }
    return Fail(std::move(row).error());
  };
  return task::RecoverZadavuTaskBindings(d, task);
}

Status OutputBinder::RecoverPending(int page_size) {
  // Just the id of each row is used. BindTask loads the task again, so one that changed after the
  // page was read is bound by its current state.
  return task::RecoverPendingZadavuBindings(
      deps_.repo, true, cursor_mu_, after_id_, page_size,
      [this](const model::Task& t) { return BindTask(t.id); });
}

Status OutputBinder::RecoverPendingFailures(int page_size) {
  const repository::Repository repo = deps_.repo;
  const taskdelivery::Deliverer* deliverer = deps_.deliverer;
  const canvas::Service* canvas = deps_.canvas;
  task::ZadavuFailureDeps d;
  d.repo = repo;
  d.outcome = [deliverer, repo](const model::Task& t) -> Result<model::TaskOutcome> {
    auto stored = deliverer->LoadedOutputs(t.id);
    std::optional<Error> load_error;
    // A failed load does not end the callback. The error goes into the projection beside an empty
    // output list, so the outcome can take it into account.
    if (!stored) load_error = stored.error();
    const std::map<std::string, task::OutcomeFacts> facts =
        task::OutcomeFactsForTasks(repo, {t}, "请求尚未提交");
    auto f = facts.find(t.id);
    const taskdelivery::Projection p = taskdelivery::ProjectWithFacts(
        stored ? *stored : std::vector<task::CanonicalOutput>{}, load_error, false, t,
        f != facts.end() ? f->second : task::OutcomeFacts{});
    return p.outcome;
  };
  d.revision = [canvas](std::string_view user,
                        std::string_view id) -> Result<std::optional<int64_t>> {
    auto r = canvas->UserZadavuProjectRevision(user, id);
    if (r) return std::optional<int64_t>(*r);
    // A missing canvas is a success with no revision, which lets the scan tell it apart from a
    // revision that could not be read.
    if (r.error().Is(repository::kErrNotFound)) return std::optional<int64_t>();
    return Fail(std::move(r).error());
  };
  d.record = [canvas](std::string_view user, std::string_view id,
                      const std::vector<model::Task>& tasks,
                      const std::vector<model::TaskOutcome>& outcomes) {
    // The canvas call accepts outcomes that may be unknown. Here each one is known, so they are
    // wrapped one for one in the same order as the tasks.
    std::vector<std::optional<model::TaskOutcome>> known(outcomes.begin(), outcomes.end());
    return canvas->RecordTaskFailures(user, id, tasks, known);
  };
  return failures_.Run(d, page_size);
}

Status OutputBinder::PrepareSeedreamOutputNodes(const model::Task& task) const {
  const std::string root = task::SeedreamOutputRoot(task);
  if (root.empty() || Trim(task.project_id).empty()) return Ok();
  ZX_ASSIGN_OR_RETURN(std::vector<task::CanonicalOutput> outputs,
                      deps_.deliverer->LoadedOutputs(task.id));
  // Counts stored outputs, not expected ones. If one of four images is stored so far, nothing is
  // placed yet.
  if (outputs.size() < 2) return Ok();
  const canvas::OutputLayers layers = SeedreamLayersByImageIndex(task.result_json);

  std::vector<canvas::TaskOutputBind> binds;
  for (const task::CanonicalOutput& out : outputs) {
    const std::string node_id = task::SeedreamOutputNodeID(out.output_index, task);
    // An empty node id means the output gets no node of its own. An output without an asset or
    // resource is not delivered yet and is passed over without an error.
    if (node_id.empty() || out.media_type != "image" || Trim(out.materialized_asset_id).empty() ||
        Trim(out.resource_id).empty()) {
      continue;
    }
    // A failed read here ends the whole call, while an unsuitable row merely skips its output. No
    // node has been touched by then, because binds are handed over after the loop.
    ZX_ASSIGN_OR_RETURN(model::Resource resource,
                        repository::Resource(deps_.repo, out.resource_id));
    ZX_ASSIGN_OR_RETURN(model::Asset asset,
                        repository::Asset(deps_.repo, out.materialized_asset_id));
    if (resource.status != "ready" || resource.user_id != task.user_id ||
        asset.user_id != task.user_id) {
      continue;
    }
    // An asset edited to show another file keeps that file; only the image
    // the delivery stored is placed.
    if (!SeedreamAssetShowsResource(asset, resource.id) ||
        !resource.mime_type.starts_with("image/")) {
      continue;
    }
    canvas::TaskOutputBind b;
    b.zadavu_id = task.project_id;
    b.node_id = node_id;
    b.task_id = task.id;
    b.task_type = task.type;
    b.output_index = static_cast<int>(out.output_index);
    // Built by the same function as in BindTask's bind_node, so one task, node and index give one
    // key on both paths.
    b.effect_key = task::AttachNodeEffectKey(task.id, node_id, out.output_index);
    b.media_type = "image";
    b.asset_id = asset.id;
    b.resource_id = resource.id;
    // For resource "r7" this gives "resource:r7", and the content below becomes
    // "/api/resources/r7/file". The deliverer writes the same two forms into the asset document.
    b.storage_key = "resource:" + resource.id;
    b.content = "/api/resources/" + resource.id + "/file";
    b.mime_type = resource.mime_type;
    b.bytes = resource.size;
    b.width = resource.width;
    b.height = resource.height;
    binds.push_back(std::move(b));
  }
  // Stored outputs come back in the order of their row ids, which is not
  // the order of the images.
  std::stable_sort(binds.begin(), binds.end(),
                   [](const auto& a, const auto& b) { return a.output_index < b.output_index; });
  // Reached even when every output was skipped, in which case binds is empty. The layers are keyed
  // by "imageIndex", not by position in binds.
  return deps_.canvas->PrepareSeedreamOutputs(task.user_id, task.project_id, root, task.id, binds,
                                              layers);
}

}  // namespace zolvex::taskbinding
