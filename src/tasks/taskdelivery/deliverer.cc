/*
 * Turns a succeeded task's result JSON into stored result, asset, version and representation rows.
 * Deliver lists the outputs, downloads remote ones, then opens a transaction in which OutputCommit
 * writes each output or the code that explains its absence. Download and commit errors are joined
 * and recorded as a failed attempt, and the task is marked settled once its stored rows are
 * complete. RecoverIncomplete walks succeeded tasks page by page and delivers what is unfinished.
 * Row ids are derived from the task and output index, so repeated attempts address the same rows.
 * The functions at the end shape stored rows for readers.
 */
#include "tasks/taskdelivery/deliverer.h"

#include <boost/json.hpp>
#include <optional>
#include <utility>

#include "base/kernel/fail_point.h"
#include "base/kernel/json.h"
#include "base/kernel/text.h"
#include "base/kernel/time_text.h"
#include "tasks/task/output_identity.h"
#include "tasks/task/output_placement.h"
#include "tasks/taskdelivery/delivery_stages.h"

namespace zolvex::taskdelivery {
namespace {

using task::CanonicalOutput;

constexpr int kDefaultRecoveryPage = 64;

std::string ResourceFileRoute(std::string_view id) {
  return "/api/resources/" + std::string(id) + "/file";
}

// Index 0 gives "output" and index 2 gives "output:2". Deliver finds an output's stored
// representation by this string, so a changed format would no longer match rows already written.
std::string OutputRole(int64_t index) {
  return index == 0 ? std::string("output") : "output:" + std::to_string(index);
}

// Any other media type, an unknown one included, takes the image title.
std::string GenerationAssetTitle(std::string_view media_type) {
  if (media_type == "audio") return "生成音频";
  if (media_type == "video") return "生成视频";
  return "生成图片";
}

// A finished output either has its asset or was refused because the material belongs to someone
// else. Deliver takes such a stored output over as it is and does not download it again.
bool TerminalOutput(const CanonicalOutput& o) {
  return !Trim(o.materialized_asset_id).empty() ||
         task::IsForeignMaterializationCode(o.materialization_error_code);
}

// Separates a verdict on the resource, which is recorded on the output, from a store failure,
// which has to fail the delivery.
bool KnownResourceError(const Error& err) {
  return err.Is(kErrGenerationResourceMissing) || err.Is(kErrGenerationResourceNotReady) ||
         err.Is(kErrGenerationResourceForeign);
}

std::string ResourceErrorCode(const Error& err) {
  if (err.Is(kErrGenerationResourceForeign)) {
    return std::string(task::kMaterializationResourceForeign);
  }
  if (err.Is(kErrGenerationResourceNotReady)) {
    return std::string(task::kMaterializationResourceNotReady);
  }
  if (err.Is(kErrGenerationResourceMissing)) {
    return std::string(task::kMaterializationResourceMissing);
  }
  // Both callers test KnownResourceError first, so this covers an error outside the three named
  // above.
  return std::string(task::kMaterializationPersistFailed);
}

Result<model::Resource> OwnedReadyResource(const Store& store, std::string_view user_id,
                                           std::string_view resource_id) {
  const std::string id = Trim(resource_id);
  if (id.empty()) return Fail(kErrGenerationResourceMissing);
  auto own = store.ResourceForUser(user_id, id);
  if (own) {
    if (own->status != "ready") return Fail(kErrGenerationResourceNotReady);
    return own;
  }
  // A store error must not pass for a missing resource, or a brief outage would be recorded on the
  // output as a fact.
  if (!own.error().Is(kErrDeliveryRecordNotFound)) return Fail(own.error());
  // The second lookup ignores the owner. Finding a row here means the resource exists but is not
  // this user's, which gives a different code from one that does not exist.
  auto any = store.Resource(id);
  if (any) return Fail(kErrGenerationResourceForeign);
  if (any.error().Is(kErrDeliveryRecordNotFound)) return Fail(kErrGenerationResourceMissing);
  return Fail(any.error());
}

// The asset library document of a delivered output, keys sorted.
std::string GenerationAssetPayload(const model::Task& task, const CanonicalOutput& output,
                                   const model::Resource& resource, std::string_view asset_id,
                                   std::string_view version_id, TimePoint at) {
  const std::string route = ResourceFileRoute(resource.id);
  json::object data;
  data["storageKey"] = "resource:" + resource.id;
  data["mimeType"] = resource.mime_type;
  data["bytes"] = resource.size;
  // An unknown size of 0 is written as 1, so the document holds no zero width or height.
  data["width"] = resource.width > 0 ? resource.width : 1;
  data["height"] = resource.height > 0 ? resource.height : 1;
  // The route's key depends on the media type: an image has "dataUrl", other media have "url". The
  // binder's check that an asset still shows its resource reads both keys as well as "storageKey".
  if (output.media_type == "image") {
    data["dataUrl"] = route;
  } else {
    data["url"] = route;
    if (resource.duration_ms > 0) data["durationMs"] = resource.duration_ms;
  }
  json::object metadata;
  metadata["source"] = "generation-task";
  metadata["generationEffectKey"] = output.effect_key;
  metadata["taskId"] = task.id;
  metadata["outputIndex"] = output.output_index;
  // Empty ids are left out, so the presence of a key means the output has that target.
  if (const auto& b = output.target_binding) {
    if (!b->conversation_id.empty()) metadata["conversationId"] = b->conversation_id;
    if (!b->message_id.empty()) metadata["messageId"] = b->message_id;
    if (!b->node_id.empty()) metadata["nodeId"] = b->node_id;
  }
  const std::string when = FormatRfc3339(at);
  json::object doc;
  doc["id"] = asset_id;
  doc["kind"] = output.media_type;
  doc["category"] = "material";
  doc["status"] = "confirmed";
  doc["primaryVersionId"] = version_id;
  doc["title"] = GenerationAssetTitle(output.media_type);
  doc["coverUrl"] = route;
  doc["tags"] = json::array{"生成"};
  doc["source"] = "生成任务";
  doc["createdAt"] = when;
  doc["updatedAt"] = when;
  doc["data"] = std::move(data);
  doc["metadata"] = std::move(metadata);
  return WriteCanonicalJson(doc);
}

model::AssetVersion GenerationOutputVersion(const model::Task& task, std::string_view asset_id,
                                            std::string_view version_id, TimePoint at) {
  model::AssetVersion v;
  v.id = std::string(version_id);
  v.asset_id = std::string(asset_id);
  // Version 1 fits because this is called for a new asset or for one that has no primary version
  // yet.
  v.version = 1;
  v.status = "confirmed";
  v.definition_json = "{}";
  v.prompt = task.prompt;
  v.note = "生成任务产物";
  v.created_at = at;
  v.updated_at = at;
  return v;
}

model::AssetRepresentation GenerationOutputRepresentation(const model::Task& task,
                                                          const CanonicalOutput& output,
                                                          std::string_view version_id,
                                                          std::string_view resource_id,
                                                          TimePoint at) {
  model::AssetRepresentation r;
  // The id follows from the task and index, so a repeated delivery names the same representation.
  r.id = task::OutputRepresentationID(task.id, output.output_index);
  r.task_id = task.id;
  r.asset_version_id = std::string(version_id);
  r.resource_id = std::string(resource_id);
  r.media_type = output.media_type;
  r.role = OutputRole(output.output_index);
  // Encodes the output as it stands at this point, so its asset id and resource id must be set
  // before the call.
  r.metadata_json = task::EncodeCanonicalOutput(output);
  r.created_at = at;
  return r;
}

// The commits of one output inside the delivery's transaction.
class OutputCommit {
 public:
  // Keeps references to the transaction's store, the clock and the task, so it must not outlive
  // the callback it is built in.
  OutputCommit(const Store& tx, const Clock& clock, TimePoint at, const model::Task& task)
      : tx_(tx), clock_(clock), at_(at), task_(task) {}

  // `failure_code` is what a still-remote output records in place of
  // "persist_failed": why its download failed, when that matters later.
  Status DeliverOne(CanonicalOutput out, const model::AssetRepresentation* rep,
                    std::string_view failure_code) const {
    // The order of the cases matters. An output with a resource is bound or committed, then an
    // unsupported shape is settled with its reason, and what remains is a remote output whose
    // download gave no resource.
    if (!Trim(out.resource_id).empty()) {
      // A stored representation means the asset was created earlier, so the output is linked to it
      // instead of creating another.
      if (rep != nullptr && !rep->id.empty()) return BindExisting(std::move(out), *rep);
      auto resource = OwnedReadyResource(tx_, task_.user_id, out.resource_id);
      if (!resource) {
        // An unexpected error fails the transaction callback and with it the whole delivery. A
        // known one becomes a code on this output, and the others go on.
        if (!KnownResourceError(resource.error())) return Fail(resource.error());
        return CommitRecorded(std::move(out), ResourceErrorCode(resource.error()));
      }
      // A canvas workflow step reads its outputs back itself; the library
      // gains nothing.
      if (task::HasWorkflowOutputIntent(task_.input_json)) {
        return tx_.CommitOwned({.result = ResultItem(out, at_)});
      }
      return CommitAsset(std::move(out), *resource);
    }
    const std::string reason = task::UnsupportedResultShape(out);
    if (!reason.empty()) return CommitUnsupported(std::move(out), reason);
    return CommitRecorded(std::move(out), failure_code.empty()
                                              ? std::string(task::kMaterializationPersistFailed)
                                              : std::string(failure_code));
  }

  // Also called by Deliver with a blank output when the result yields no outputs at all. The
  // reason is put in the artifact reference if that is empty, so an existing link is kept.
  Status CommitUnsupported(CanonicalOutput out, std::string_view reason) const {
    out.materialization_error_code = std::string(task::kMaterializationUnsupportedShape);
    if (out.provider_artifact_ref.empty()) out.provider_artifact_ref = std::string(reason);
    return tx_.CommitOwned({.result = ResultItem(out, clock_.Now())});
  }

 private:
  model::Result ResultItem(const CanonicalOutput& out, TimePoint at) const {
    model::Result r;
    r.id = task::OutputResultID(task_.id, out.output_index);
    r.user_id = task_.user_id;
    r.task_id = task_.id;
    r.kind = std::string(model::kResultKindGenerationOutput);
    if (!out.resource_id.empty()) r.url = ResourceFileRoute(out.resource_id);
    // This payload is what LoadedOutputs decodes on the next attempt. A change to the output after
    // this call is not stored.
    r.payload = task::EncodeCanonicalOutput(out);
    r.created_at = at;
    return r;
  }

  Status CommitRecorded(CanonicalOutput out, std::string code) const {
    // The asset id is cleared because TerminalOutput takes any asset id as finished, which would
    // hide the code recorded here.
    out.materialized_asset_id.clear();
    out.materialization_error_code = std::move(code);
    return tx_.CommitOwned({.result = ResultItem(out, at_)});
  }

  Status CommitForeignAsset(CanonicalOutput out) const {
    out.materialized_asset_id.clear();
    out.materialization_error_code = std::string(task::kMaterializationAssetForeign);
    return tx_.CommitOwned({.result = ResultItem(out, clock_.Now())});
  }

  // Handles three cases. A new asset gets its asset, version and representation rows. An existing
  // asset without a primary version gets a version and a representation. One with a primary
  // version gets a representation for that version. The existing asset row is not rewritten, so
  // edits made to it stay.
  Status CommitAsset(CanonicalOutput out, const model::Resource& resource) const {
    const std::string asset_id = task::MaterializedAssetID(task_.id, out.output_index);
    std::string version_id = task::OutputVersionID(task_.id, out.output_index);
    std::optional<model::Asset> existing;
    // Not found is the normal first delivery. Another error must stop here, or an existing asset
    // could be treated as new.
    if (auto found = tx_.Asset(asset_id)) {
      existing = std::move(*found);
    } else if (!found.error().Is(kErrDeliveryRecordNotFound)) {
      return Fail(found.error());
    }
    // The derived id is already taken by another user's asset. The output records that, and the
    // asset is left alone.
    if (existing && existing->user_id != task_.user_id) return CommitForeignAsset(std::move(out));

    // These fields are set before ResultItem encodes the output, so that the stored payload shows
    // the finished asset and no old error code.
    out.materialized_asset_id = asset_id;
    out.materialization_error_code.clear();
    out.resource_id = resource.id;
    OwnedDelivery d;
    d.result = ResultItem(out, at_);
    if (existing) {
      if (!existing->primary_version_id.empty()) {
        // The existing version replaces the derived id, so the representation below hangs on the
        // version the asset shows.
        version_id = existing->primary_version_id;
      } else {
        d.version = GenerationOutputVersion(task_, asset_id, version_id, at_);
      }
    } else {
      model::Asset a;
      a.id = asset_id;
      a.user_id = task_.user_id;
      a.kind = out.media_type;
      a.category = "material";
      a.status = "confirmed";
      // Must equal the id of the version built below, or the asset would point to a version that
      // is not there.
      a.primary_version_id = version_id;
      a.title = GenerationAssetTitle(out.media_type);
      a.payload_json = GenerationAssetPayload(task_, out, resource, asset_id, version_id, at_);
      a.created_at = at_;
      a.updated_at = at_;
      d.asset = std::move(a);
      d.version = GenerationOutputVersion(task_, asset_id, version_id, at_);
    }
    // Built after the branches because they may have changed version_id.
    d.representation = GenerationOutputRepresentation(task_, out, version_id, resource.id, at_);
    // Result, asset, version and representation go to the store in one call, with the parts that
    // are not needed left unset.
    return tx_.CommitOwned(d);
  }

  // The output's representation is already stored: only its result row is
  // refreshed from the asset that representation belongs to.
  Status BindExisting(CanonicalOutput out, const model::AssetRepresentation& rep) const {
    std::string id = Trim(out.resource_id);
    if (id.empty()) id = rep.resource_id;
    // Checked again although a representation exists, since the resource may have been removed or
    // lost its "ready" status since then.
    auto resource = OwnedReadyResource(tx_, task_.user_id, id);
    if (!resource) {
      if (!KnownResourceError(resource.error())) return Fail(resource.error());
      if (out.resource_id.empty()) out.resource_id = id;
      return CommitRecorded(std::move(out), ResourceErrorCode(resource.error()));
    }
    out.resource_id = resource->id;
    const std::string persist_failed(task::kMaterializationPersistFailed);
    // Follows the representation to its version and then to the asset. A missing link is recorded
    // as "persist_failed", while a store error along the way fails the delivery.
    if (rep.asset_version_id.empty()) return CommitRecorded(std::move(out), persist_failed);
    auto version = tx_.AssetVersion(rep.asset_version_id);
    if (!version) {
      if (!version.error().Is(kErrDeliveryRecordNotFound)) return Fail(version.error());
      return CommitRecorded(std::move(out), persist_failed);
    }
    auto asset = tx_.Asset(version->asset_id);
    if (!asset) {
      if (!asset.error().Is(kErrDeliveryRecordNotFound)) return Fail(asset.error());
      return CommitRecorded(std::move(out), persist_failed);
    }
    if (asset->user_id != task_.user_id) return CommitForeignAsset(std::move(out));
    out.materialized_asset_id = asset->id;
    out.materialization_error_code.clear();
    return tx_.CommitOwned({.result = ResultItem(out, at_)});
  }

  const Store& tx_;
  const Clock& clock_;
  TimePoint at_;
  const model::Task& task_;
};

// The first error is stored as it is, and later ones are joined behind it, so none is lost when
// several outputs fail.
void JoinInto(std::optional<Error>& joined, Error err) {
  joined = joined ? Error::Join({*joined, std::move(err)}) : std::move(err);
}

// An output ready for the delivery's transaction, with the code a failed
// download leaves on it.
struct PreparedOutput {
  CanonicalOutput out;
  // Empty when there is no particular reason to keep. DeliverOne then records "persist_failed" if
  // the output is still remote.
  std::string failure_code;
};

}  // namespace

// Both the store and the media may be null. Without a store Deliver does nothing, and without
// media remote outputs are not downloaded. A clock passed in is not owned and must outlive the
// deliverer.
Deliverer::Deliverer(std::shared_ptr<const Store> store, std::shared_ptr<const Media> media,
                     const Clock* clock)
    : store_(std::move(store)), media_(std::move(media)), clock_(clock ? clock : &RealClock()) {}

// The result is dropped because losing the mark loses no output. A later Deliver finds the stored
// rows complete and marks the task again.
void Deliverer::MarkSettled(const model::Task& task) const {
  if (const DeliveryRecords* records = store_ ? store_->Records() : nullptr) {
    (void)records->MarkDeliverySettled(task.user_id, task.id);
  }
}

// Failing to note the attempt must not hide the delivery error, which the caller still receives.
void Deliverer::RecordAttemptFailure(const Error& err, const model::Task& task) const {
  if (const DeliveryRecords* records = store_ ? store_->Records() : nullptr) {
    (void)records->RecordDeliveryAttemptFailure(task.user_id, task.id, err.Text());
  }
}

Result<std::vector<CanonicalOutput>> Deliverer::LoadedOutputs(std::string_view task_id) const {
  if (!store_) return Fail(kErrDeliveryStoreNotInitialized);
  ZX_ASSIGN_OR_RETURN(auto rows, store_->GenerationOutputResults(task_id));
  return task::DecodeOutputResults(rows);
}

Result<StoredOutputs> Deliverer::LoadedOutputsForTasks(
    const std::vector<std::string>& task_ids) const {
  // A missing store gives an empty success here, whereas LoadedOutputs reports it as an error.
  if (!store_) return StoredOutputs{};
  ZX_ASSIGN_OR_RETURN(auto rows, store_->GenerationOutputResultsForTasks(task_ids));
  return DecodeStoredOutputsByTask(std::move(rows));
}

Status Deliverer::Deliver(const model::Task& task) const {
  // A missing store, a blank id, a task that has not succeeded and a paused stage all answer Ok
  // without writing. Ok therefore does not prove that anything was delivered.
  if (!store_ || Trim(task.id).empty() || task.status != model::kTaskStatusSucceeded ||
      DeliveryPaused(task.stage)) {
    return Ok();
  }
  // A failed read does not end the delivery. It goes on as if nothing were stored, and the settled
  // check is made again at the end.
  auto loaded = LoadedOutputs(task.id);
  if (loaded && task::DeliveryComplete(task.result_json, *loaded, task.type)) {
    MarkSettled(task);
    return Ok();
  }

  task::ResultInspection inspection = task::InspectResultJSON(task.result_json, task.type);
  // No outputs means one of two things: an unsupported shape, recorded as a single result with its
  // reason, or nothing to deliver. Both end settled.
  if (inspection.outputs.empty()) {
    if (!inspection.unsupported_reason.empty()) {
      Status st = store_->WithTx([&](const Store& tx) -> Status {
        OutputCommit commit(tx, *clock_, clock_->Now(), task);
        return commit.CommitUnsupported(CanonicalOutput{}, inspection.unsupported_reason);
      });
      // Marked after the commit succeeded, so a failed write leaves the task open for another
      // attempt.
      if (st) MarkSettled(task);
      return st;
    }
    MarkSettled(task);
    return Ok();
  }

  // Downloads run here, before the transaction: a transaction must never
  // wait on the network while it holds the one connection.
  std::map<int64_t, CanonicalOutput> stored;
  if (loaded) {
    for (CanonicalOutput& o : *loaded) stored[o.output_index] = std::move(o);
  }
  std::optional<Error> persist_error;
  // Why an output was settled for good here; shown as the task's stage.
  std::string refusal;
  std::vector<PreparedOutput> prepared;
  prepared.reserve(inspection.outputs.size());
  for (CanonicalOutput out : inspection.outputs) {
    std::string failure_code;
    auto it = stored.find(out.output_index);
    if (it != stored.end() && TerminalOutput(it->second)) {
      // The stored output replaces the one read from the result, along with its asset id or
      // refusal code.
      out = it->second;
    } else if (it != stored.end() && !Trim(it->second.resource_id).empty()) {
      // An earlier attempt already saved the file but did not finish the asset. Reusing its
      // resource avoids a second download.
      out.resource_id = it->second.resource_id;
      if (Trim(out.provider_artifact_ref).empty()) {
        out.provider_artifact_ref = it->second.provider_artifact_ref;
      }
    } else if (out.resource_id.empty() && task::UnsupportedResultShape(out).empty() && media_ &&
               task::PersistableArtifactURL(out.provider_artifact_ref)) {
      // Output 0 of task "t1" has the identity "t1:0" on every attempt, which gives the media
      // store a stable name for the same artifact.
      const std::string identity = task.id + ":" + std::to_string(out.output_index);
      auto resource = media_->PersistRemoteArtifact(task.user_id, out.media_type,
                                                    out.provider_artifact_ref, identity);
      if (!resource && resource.error().Is(kErrArtifactNotMedia)) {
        // The same link answering a page on the attempt before as well is
        // the host's answer, not a passing fault: it ends here.
        const bool again = it != stored.end() &&
                           it->second.materialization_error_code == kMaterializationResultNotMedia;
        // On the first such answer the code for a result that is not media is stored and the error
        // is joined, so Deliver fails and can be tried again. On the next attempt that stored code
        // makes this true: the output is recorded as unsupported and no error is joined, so this
        // output no longer fails the delivery.
        if (again) {
          failure_code = std::string(task::kMaterializationUnsupportedShape);
          if (refusal.empty()) refusal = resource.error().Text();
        } else {
          failure_code = std::string(kMaterializationResultNotMedia);
          JoinInto(persist_error, resource.error());
        }
      } else if (!resource) {
        // The output is still prepared below without a resource, so one failed download does not
        // keep the others from being committed.
        JoinInto(persist_error, resource.error());
      } else if (Trim(resource->id).empty()) {
        // A success without an id gives nothing to link to and is treated as a failed download.
        JoinInto(persist_error, kErrPersistReturnedEmpty);
      } else {
        out.resource_id = resource->id;
        // The remote link is replaced by the stored resource, so later reads no longer depend on
        // the provider's address.
        out.provider_artifact_ref = "resource:" + resource->id;
      }
    }
    prepared.push_back({std::move(out), std::move(failure_code)});
  }

  const task::TargetBinding binding = task::TargetBindingFromInput(task.input_json);
  // Taken once, so the rows of a normal commit share one time however many outputs there are.
  const TimePoint at = clock_->Now();
  Status committed = store_->WithTx([&](const Store& tx) -> Status {
    // Read inside the transaction, so the choice between binding and creating rests on the same
    // view as the writes that follow.
    ZX_ASSIGN_OR_RETURN(auto reps, tx.AssetRepresentationsForTask(task.id));
    std::map<std::string, model::AssetRepresentation> by_role;
    for (model::AssetRepresentation& r : reps) by_role[r.role] = std::move(r);
    OutputCommit commit(tx, *clock_, at, task);
    for (const PreparedOutput& p : prepared) {
      CanonicalOutput bound = task::BindOutput(task.id, p.out, binding);
      auto rep = by_role.find(OutputRole(bound.output_index));
      // The first error leaves the loop and fails the callback, so later outputs are not attempted
      // in this transaction.
      ZX_RETURN_IF_ERROR(commit.DeliverOne(
          std::move(bound), rep == by_role.end() ? nullptr : &rep->second, p.failure_code));
    }
    // After the commits, which may have finished the stage as delivered.
    if (const DeliveryRecords* records = tx.Records(); records && !refusal.empty()) {
      // Written in the same transaction as the outputs, so the shown reason and the stored code
      // belong together.
      ZX_RETURN_IF_ERROR(records->ShowDeliveryRefusal(task.user_id, task.id, refusal));
    }
    return Ok();
  });

  std::optional<Error> joined;
  // The commit error comes first, then the download errors. A download error makes the call fail
  // even when the commit went through, so a partly delivered task is reported while its good
  // outputs stay stored.
  if (!committed) joined = committed.error();
  if (persist_error) JoinInto(joined, *persist_error);
  if (joined) {
    // A cancelled run says nothing about the task, so it is returned without being counted as a
    // failed attempt.
    if (!joined->Is(kErrCanceled)) RecordAttemptFailure(*joined, task);
    return Fail(*joined);
  }
  // A crash here leaves the outputs committed without the settled mark.
  FailPoint("delivery.after_commit");
  // The stored rows decide, not the fact that the commit returned. If they cannot be read or are
  // incomplete, the task stays unmarked and the call still answers Ok.
  auto after = LoadedOutputs(task.id);
  if (after && task::DeliveryComplete(task.result_json, *after, task.type)) MarkSettled(task);
  return Ok();
}

Status Deliverer::RecoverIncomplete(int page_size) {
  if (!store_) return Ok();
  if (page_size <= 0) page_size = kDefaultRecoveryPage;
  std::string cursor;
  {
    // The lock covers just the copy of the cursor, so it is not held during store reads or
    // downloads.
    std::lock_guard lock(mu_);
    cursor = after_id_;
  }
  ZX_ASSIGN_OR_RETURN(auto page, store_->SucceededTasksForDelivery(cursor, page_size));
  // An empty page after a cursor means the end was reached. Starting over at once saves the call
  // from doing nothing.
  if (page.empty() && !cursor.empty()) {
    ZX_ASSIGN_OR_RETURN(page, store_->SucceededTasksForDelivery("", page_size));
  }
  {
    std::lock_guard lock(mu_);
    // With a page size of 64, a page of 64 rows moves the cursor to its last id, while a page of
    // 10 is the end and resets it. It moves before the work starts, so a task that keeps failing
    // does not hold back those after it.
    after_id_ = static_cast<int>(page.size()) == page_size ? page.back().id : std::string();
  }
  std::vector<Error> errors;
  for (const model::Task& t : page) {
    auto loaded = LoadedOutputs(t.id);
    if (loaded && task::DeliveryComplete(t.result_json, *loaded, t.type)) {
      // A task that is already complete lacks just its mark, as after a crash between commit and
      // mark.
      MarkSettled(t);
      continue;
    }
    // Errors are collected so that one failing task does not stop the page, and each is prefixed
    // with its task id.
    if (Status st = Deliver(t); !st) errors.push_back(Error::Wrap("task " + t.id, st.error()));
  }
  if (errors.empty()) return Ok();
  // A single error is returned as it is, without a join around it.
  if (errors.size() == 1) return Fail(errors.front());
  return Fail(Error::Join(std::move(errors)));
}

StoredOutputs DecodeStoredOutputsByTask(std::vector<model::Result> rows) {
  // The rows move into their groups: a list's page reads dozens of them,
  // each with its stored payload.
  std::map<std::string, std::vector<model::Result>> groups;
  // Keeps the tasks in the order their first row appeared, since the map itself sorts by id.
  std::vector<std::string> order;
  for (model::Result& row : rows) {
    auto [it, fresh] = groups.try_emplace(row.task_id);
    // The task id is read before the row is moved on the next line, which would leave it
    // unspecified.
    if (fresh) order.push_back(row.task_id);
    it->second.push_back(std::move(row));
  }
  StoredOutputs out;
  for (const std::string& id : order) {
    auto decoded = task::DecodeOutputResults(groups[id]);
    if (decoded) {
      out.outputs[id] = std::move(*decoded);
    } else {
      // A task whose rows cannot be decoded gets its own error, and the other tasks keep their
      // outputs.
      out.errors.emplace(id, decoded.error());
    }
  }
  return out;
}

std::vector<model::TaskOutput> ModelTaskOutputs(const std::vector<CanonicalOutput>& outputs) {
  std::vector<model::TaskOutput> views;
  views.reserve(outputs.size());
  for (const CanonicalOutput& o : outputs) {
    model::TaskOutput v;
    v.output_index = static_cast<int>(o.output_index);
    v.media_type = o.media_type;
    v.provider_artifact_ref = o.provider_artifact_ref;
    v.materialized_asset_id = o.materialized_asset_id;
    v.materialization_error_code = o.materialization_error_code;
    v.resource_id = o.resource_id;
    v.effect_key = o.effect_key;
    // A binding that is present but empty is left out, so readers do not have to treat it as a
    // target.
    if (o.target_binding && !o.target_binding->Empty()) {
      v.target_binding =
          model::TaskOutputTarget{.node_id = o.target_binding->node_id,
                                  .message_id = o.target_binding->message_id,
                                  .conversation_id = o.target_binding->conversation_id,
                                  .source = o.target_binding->source};
    }
    views.push_back(std::move(v));
  }
  return views;
}

TaskStoredOutputs StoredOutputsOf(const Result<StoredOutputs>& stored, std::string_view task_id) {
  // Static, so the pointer handed out for a task without outputs stays valid and callers need no
  // null test.
  static const std::vector<task::CanonicalOutput> kNone;
  TaskStoredOutputs out{&kNone, std::nullopt};
  if (!stored) {
    // When the whole load failed, each task asked about reports that error. Otherwise the task's
    // own decode error is looked up before its outputs, and a task found in neither has no outputs
    // and no error.
    out.error = stored.error();
  } else if (auto e = stored->errors.find(std::string(task_id)); e != stored->errors.end()) {
    out.error = e->second;
  } else if (auto o = stored->outputs.find(std::string(task_id)); o != stored->outputs.end()) {
    // Points into the caller's stored outputs without copying them, so that object must outlive
    // the returned value.
    out.outputs = &o->second;
  }
  return out;
}

}  // namespace zolvex::taskdelivery
