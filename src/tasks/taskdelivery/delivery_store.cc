/*
 * Adapts the delivery Store port to the repository functions and moves a task out of its delivery
 * stage when its last output lands. Reads pass straight through, with two repository errors
 * translated so that callers can test them by identity. A commit writes the output rows, then
 * rereads the task and its stored results through the same repository handle to decide whether the
 * delivery is complete. The settle, failure and refusal writes skip that translation and do
 * nothing when there is no repository.
 */
#include "tasks/taskdelivery/delivery_store.h"

#include "base/kernel/text.h"
#include "diagnostics/diagnostics/bundle/redaction.h"
#include "store/repository/resources/asset_store.h"
#include "store/repository/resources/asset_version_store.h"
#include "store/repository/resources/generation_delivery_store.h"
#include "store/repository/resources/resource_store.h"
#include "store/repository/tasks/task_completion.h"
#include "store/repository/tasks/task_effect_store.h"
#include "tasks/task/canonical_output.h"
#include "tasks/taskdelivery/delivery_stages.h"

namespace zolvex::taskdelivery {
namespace {

// The effect text column keeps 512 bytes; the redaction cuts first, by
// characters, so the store's byte cut rarely has more to do.
constexpr size_t kAttemptErrorChars = 512;

// Passes a value through untouched and translates only the error, so each read below keeps its
// one-line form.
template <class T>
Result<T> Mapped(Result<T> r) {
  if (!r) return Fail(MapDeliveryStoreErr(r.error()));
  return r;
}

Status MappedStatus(Status st) {
  if (!st) return Fail(MapDeliveryStoreErr(st.error()));
  return st;
}

// True for a task whose delivery is still open: paused, timed out or fetching, or with the quoted
// key in its input. The key is found by plain text search without parsing the JSON, so its
// spelling here must match the stored input exactly.
bool FinishesDeliveryStage(const model::Task& task) {
  return DeliveryPaused(task.stage) || task.stage == kStageFetchingResults ||
         task.input_json.find("\"imageDeliveryCipher\"") != std::string::npos;
}

}  // namespace

// Errors other than these two keep their identity, so callers can still test them against the
// repository's own constants.
Error MapDeliveryStoreErr(const Error& err) {
  if (err.Is(repository::kErrNotFound)) return kErrDeliveryRecordNotFound;
  if (err.Is(repository::kErrAssetOwnedByOtherUser)) return kErrDeliveryAssetForeign;
  return err;
}

// Matches PublicInputFunc, so it can be handed to the RepoStore constructor; it copies the view
// into a string the caller owns.
Result<std::string> StoredInputAsIs(std::string_view input_json) { return std::string(input_json); }

Status RepoStore::WithTx(const std::function<Status(const Store& tx)>& fn) const {
  if (!repo_.valid()) return Fail(kErrDeliveryStoreNotInitialized);
  return repo_.Transaction([&](const repository::Repository& tx) -> Status {
    // The bound store carries public_input_ along, because a CommitOwned inside fn may be the one
    // that finishes the task and needs the public input.
    RepoStore bound(tx, public_input_);
    return fn(bound);
  });
}

Result<std::vector<model::Result>> RepoStore::GenerationOutputResults(
    std::string_view task_id) const {
  return Mapped(repository::GenerationOutputResults(repo_, task_id));
}

Result<std::vector<model::Result>> RepoStore::GenerationOutputResultsForTasks(
    const std::vector<std::string>& task_ids) const {
  return Mapped(repository::GenerationOutputResultsForTasks(repo_, task_ids));
}

Result<std::vector<model::AssetRepresentation>> RepoStore::AssetRepresentationsForTask(
    std::string_view task_id) const {
  return Mapped(repository::AssetRepresentationsForTask(repo_, task_id));
}

Result<model::Resource> RepoStore::ResourceForUser(std::string_view user_id,
                                                   std::string_view resource_id) const {
  return Mapped(repository::ResourceForUser(repo_, user_id, resource_id));
}

Result<model::Resource> RepoStore::Resource(std::string_view resource_id) const {
  return Mapped(repository::Resource(repo_, resource_id));
}

Result<model::Asset> RepoStore::Asset(std::string_view asset_id) const {
  return Mapped(repository::Asset(repo_, asset_id));
}

Result<model::AssetVersion> RepoStore::AssetVersion(std::string_view version_id) const {
  return Mapped(repository::AssetVersion(repo_, version_id));
}

// The rows and the stage change stand or fall together only on a store bound by WithTx, so call
// this on the store that fn receives.
Status RepoStore::CommitOwned(const OwnedDelivery& delivery) const {
  repository::GenerationDeliveryItem item{delivery.result, delivery.asset, delivery.version,
                                          delivery.representation};
  // A failed write returns here, before the completeness check, which would otherwise count
  // results that were never stored.
  ZX_RETURN_IF_ERROR(MappedStatus(repository::CommitOwnedGenerationDelivery(repo_, item)));
  return FinishIfComplete(delivery.result);
}

// Runs inside the delivery's transaction, so the rows just written count
// and a lost stage update rolls the whole delivery back.
Status RepoStore::FinishIfComplete(const model::Result& result) const {
  ZX_ASSIGN_OR_RETURN(model::Task task, Mapped(repository::Task(repo_, result.task_id)));
  // For a task in another stage the commit ends here and leaves stage and input alone.
  if (!FinishesDeliveryStage(task)) return Ok();
  ZX_ASSIGN_OR_RETURN(auto rows, GenerationOutputResults(task.id));
  ZX_ASSIGN_OR_RETURN(auto stored, task::DecodeOutputResults(rows));
  // With four expected outputs, the first three commits stop here and the fourth goes on to finish
  // the task.
  if (!task::DeliveryComplete(task.result_json, stored, task.type)) return Ok();
  std::string public_input;
  if (public_input_) {
    // A projection that fails makes the commit fail too, so the stored input is not replaced by an
    // empty one.
    ZX_ASSIGN_OR_RETURN(public_input, public_input_(task.input_json));
  }
  return repository::FinishGenerationDelivery(repo_, task.user_id, task.id, task.input_json,
                                              public_input);
}

// To walk all pages, pass the id of the last task received as the next after_id.
Result<std::vector<model::Task>> RepoStore::SucceededTasksForDelivery(std::string_view after_id,
                                                                      int page_size) const {
  return Mapped(repository::PendingDeliveryTasks(repo_, after_id, page_size));
}

// Clearing the bind acknowledgements is best effort: its error is dropped, and only the outcome of
// the settle write reaches the caller.
Status RepoStore::MarkDeliverySettled(std::string_view user_id, std::string_view task_id) const {
  if (!repo_.valid()) return Ok();
  (void)repository::ClearPendingTaskEffectsByKind(repo_, task_id,
                                                  model::kTaskEffectTaskBindSettled);
  return repository::MarkTaskEffectSettled(
      repo_, user_id,
      repository::TaskEffectKey{.task_id = task_id, .kind = model::kTaskEffectDeliverySettled}, "");
}

// The failure is filed under the same effect kind as the settled mark, so clearing that kind for a
// task drops both.
Status RepoStore::RecordDeliveryAttemptFailure(std::string_view user_id, std::string_view task_id,
                                               std::string_view error_text) const {
  if (!repo_.valid()) return Ok();
  // Download errors can carry signed links and local paths; the effect row
  // is read by diagnostics and shown to support.
  return repository::RecordTaskEffectAttemptFailure(
      repo_, user_id, task_id, model::kTaskEffectDeliverySettled, "",
      diagnostics::RedactText(error_text, kAttemptErrorChars));
}

Status RepoStore::ShowDeliveryRefusal(std::string_view user_id, std::string_view task_id,
                                      std::string_view text) const {
  if (!repo_.valid()) return Ok();
  // The error is returned rather than dropped, since the caller's transaction relies on it to roll
  // back.
  return repository::SetGenerationDeliveryStage(repo_, user_id, task_id, text);
}

}  // namespace zolvex::taskdelivery
