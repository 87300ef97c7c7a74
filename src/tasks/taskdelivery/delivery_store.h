// The storage side of output delivery: the Store port the Deliverer works
// through, the rows one committed output writes, and RepoStore, the port
// over the workspace repository. RepoStore's commit also finishes the
// task's delivery stage ("生成完成") in the same transaction once every
// expected output is settled, and it keeps the settle and back-off records
// of a task's delivery in the task effects table.
//
// Store errors that delivery tests by identity: a missing row is
// kErrDeliveryRecordNotFound, an asset id that another user owns is
// kErrDeliveryAssetForeign.
//
// RepoStore holds no state of its own; a transaction-bound one (given to a
// WithTx function) is used only inside that function. Safe from any thread,
// as the repository is.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/kernel/error.h"
#include "store/model/resource_records.h"
#include "store/model/task_records.h"
#include "store/repository/core/repository.h"

namespace zolvex::taskdelivery {

inline const Error kErrDeliveryRecordNotFound = Error::New("generation delivery record not found");
inline const Error kErrDeliveryAssetForeign =
    Error::New("generation asset belongs to another user");
inline const Error kErrDeliveryStoreNotInitialized =
    Error::New("generation delivery store is not initialized");

// What one output's commit writes, inside the caller's transaction.
struct OwnedDelivery {
  model::Result result{};
  std::optional<model::Asset> asset{};
  std::optional<model::AssetVersion> version{};
  std::optional<model::AssetRepresentation> representation{};
};

class DeliveryRecords;

class Store {
 public:
  virtual ~Store() = default;
  // The settle and back-off records of a task's delivery, when the store
  // keeps them; null otherwise.
  virtual const DeliveryRecords* Records() const { return nullptr; }
  // Runs fn in one transaction over a store bound to it; commits when fn
  // returns no error.
  virtual Status WithTx(const std::function<Status(const Store& tx)>& fn) const = 0;
  // The task's "generation_output" rows by id.
  virtual Result<std::vector<model::Result>> GenerationOutputResults(
      std::string_view task_id) const = 0;
  // The same for many tasks, by task id then id.
  virtual Result<std::vector<model::Result>> GenerationOutputResultsForTasks(
      const std::vector<std::string>& task_ids) const = 0;
  // By role, then creation time.
  virtual Result<std::vector<model::AssetRepresentation>> AssetRepresentationsForTask(
      std::string_view task_id) const = 0;
  virtual Result<model::Resource> ResourceForUser(std::string_view user_id,
                                                  std::string_view resource_id) const = 0;
  virtual Result<model::Resource> Resource(std::string_view resource_id) const = 0;
  virtual Result<model::Asset> Asset(std::string_view asset_id) const = 0;
  virtual Result<model::AssetVersion> AssetVersion(std::string_view version_id) const = 0;
  // Asset (kept when already the user's), version and representation
  // (kept when a unique key already holds them), then the result by id.
  virtual Status CommitOwned(const OwnedDelivery& delivery) const = 0;
  // The next page of tasks that still need delivery after the cursor id,
  // ascending by id.
  virtual Result<std::vector<model::Task>> SucceededTasksForDelivery(std::string_view after_id,
                                                                     int page_size) const = 0;
};

// The settle and back-off records of a task's delivery, which a store may
// offer through Store::Records.
class DeliveryRecords {
 public:
  virtual ~DeliveryRecords() = default;
  virtual Status MarkDeliverySettled(std::string_view user_id, std::string_view task_id) const = 0;
  // A failed attempt; the next one waits 15 s, doubling up to 15 min.
  virtual Status RecordDeliveryAttemptFailure(std::string_view user_id, std::string_view task_id,
                                              std::string_view error_text) const = 0;
  // Shows why an output was settled for good without an asset: the text
  // becomes the succeeded task's stage. Called inside the delivery's
  // transaction after its commits, so its failure rolls them back. Nothing
  // by default.
  virtual Status ShowDeliveryRefusal(std::string_view /*user_id*/, std::string_view /*task_id*/,
                                     std::string_view /*text*/) const {
    return Ok();
  }
};

// Record-not-found becomes kErrDeliveryRecordNotFound and the repository's
// asset-owner refusal kErrDeliveryAssetForeign; the rest stays.
Error MapDeliveryStoreErr(const Error& err);

// The public form of a task's stored input, written when its delivery
// finishes.
using PublicInputFunc = std::function<Result<std::string>(std::string_view input_json)>;

// The stored input itself as its public form, for a workspace that has no
// public projection of task inputs: an empty input would lose what the
// task was asked.
Result<std::string> StoredInputAsIs(std::string_view input_json);

class RepoStore final : public Store, public DeliveryRecords {
 public:
  // Without a repository every read fails and WithTx answers
  // kErrDeliveryStoreNotInitialized. Without `public_input` a finished
  // delivery stores an empty input.
  explicit RepoStore(repository::Repository repo = {}, PublicInputFunc public_input = {})
      : repo_(std::move(repo)), public_input_(std::move(public_input)) {}

  Status WithTx(const std::function<Status(const Store& tx)>& fn) const override;
  Result<std::vector<model::Result>> GenerationOutputResults(
      std::string_view task_id) const override;
  Result<std::vector<model::Result>> GenerationOutputResultsForTasks(
      const std::vector<std::string>& task_ids) const override;
  Result<std::vector<model::AssetRepresentation>> AssetRepresentationsForTask(
      std::string_view task_id) const override;
  Result<model::Resource> ResourceForUser(std::string_view user_id,
                                          std::string_view resource_id) const override;
  Result<model::Resource> Resource(std::string_view resource_id) const override;
  Result<model::Asset> Asset(std::string_view asset_id) const override;
  Result<model::AssetVersion> AssetVersion(std::string_view version_id) const override;
  Status CommitOwned(const OwnedDelivery& delivery) const override;
  Result<std::vector<model::Task>> SucceededTasksForDelivery(std::string_view after_id,
                                                             int page_size) const override;

  // Clears the task's pending canvas-bind acknowledgements and settles its
  // delivery. Nothing without a repository.
  const DeliveryRecords* Records() const override { return this; }
  Status MarkDeliverySettled(std::string_view user_id, std::string_view task_id) const override;
  // The error text is redacted before it is stored. Nothing without a
  // repository.
  Status RecordDeliveryAttemptFailure(std::string_view user_id, std::string_view task_id,
                                      std::string_view error_text) const override;
  // Guarded by the user and status "succeeded"; no such task is the
  // repository's concurrent-change error.
  Status ShowDeliveryRefusal(std::string_view user_id, std::string_view task_id,
                             std::string_view text) const override;

 private:
  Status FinishIfComplete(const model::Result& result) const;

  repository::Repository repo_;
  PublicInputFunc public_input_;
};

}  // namespace zolvex::taskdelivery
