// Delivery of a succeeded task's outputs into the asset library: each output
// becomes (optionally) an asset, a version and a representation, and always
// a "generation_output" result row. The callers choose stable ids derived
// from the task and output index, so a repeated delivery after a crash lands
// on the same rows; an asset or result id held by another user is refused
// rather than taken over. Also the stage writes of the delivery, the paging
// of tasks to deliver or to write back as failures, and the canvas binding
// recovery outcome.
//
// Threading contract. Free functions over a Repository; only
// UpsertGenerationDelivery opens a transaction (a savepoint inside the
// caller's). Safe from any thread as the Repository is.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/kernel/error.h"
#include "store/model/resource_records.h"
#include "store/model/task_records.h"
#include "store/repository/core/repository.h"
#include "store/repository/core/store_errors.h"

namespace zolvex::repository {

inline const Error kErrAssetOwnedByOtherUser = Error::New("asset belongs to another user");
// A result id that another user's result row already holds.
inline const Error kErrResultOwnedByOtherUser = Error::New("result belongs to another user");

struct GenerationDeliveryItem {
  model::Result result;
  std::optional<model::Asset> asset;
  std::optional<model::AssetVersion> version;
  std::optional<model::AssetRepresentation> representation;
};

// Every item or none, in one transaction; an empty list touches nothing.
Status UpsertGenerationDelivery(const Repository& repo,
                                const std::vector<GenerationDeliveryItem>& items);
// Writes one item on the repository's handle without a transaction of its
// own: asset (kept when already this user's), version and representation
// (kept when any unique index already holds them), then the result by id.
Status CommitOwnedGenerationDelivery(const Repository& repo, const GenerationDeliveryItem& item);

zolvex::Result<std::vector<model::Result>> GenerationOutputResults(const Repository& repo,
                                                                   std::string_view task_id);
// Ordered by task id, then id.
zolvex::Result<std::vector<model::Result>> GenerationOutputResultsForTasks(
    const Repository& repo, const std::vector<std::string>& task_ids);
// Succeeded tasks with a result, by id after after_id, at most limit (64
// when <= 0).
zolvex::Result<std::vector<model::Task>> SucceededTasksForDelivery(const Repository& repo,
                                                                   std::string_view after_id,
                                                                   int limit);
// The failed or cancelled canvas media tasks whose failure is still owed
// to their canvas (model::ZadavuFailureOwed), paged the same way. Their
// rows are claimed before the tasks are read, so that a change written
// after this read leaves them owed.
zolvex::Result<std::vector<model::Task>> FailedZadavuGenerationTasks(const Repository& repo,
                                                                     std::string_view after_id,
                                                                     int limit);
// Drops the rows of these tasks that are still claimed: their failure is
// in their canvas as it was read. A task changed since keeps its row.
Status SettleZadavuFailureWriteBacks(const Repository& repo,
                                     const std::vector<std::string>& task_ids);
// Sets (or with nullopt clears) a "zadavu_bind:" outcome of a succeeded
// task; any other outcome is left alone. No match is no error.
Status UpdateZadavuBindRecovery(const Repository& repo, std::string_view user_id,
                                std::string_view task_id,
                                const std::optional<std::string>& outcome);
// kErrTaskStateChanged unless exactly one succeeded task of the user changed.
Status SetGenerationDeliveryStage(const Repository& repo, std::string_view user_id,
                                  std::string_view task_id, std::string_view stage);
// Marks the delivery done and swaps the input, only while the stored input
// is expected_input_json; otherwise kErrTaskStateChanged.
Status FinishGenerationDelivery(const Repository& repo, std::string_view user_id,
                                std::string_view task_id, std::string_view expected_input_json,
                                std::string_view new_input_json);

}  // namespace zolvex::repository
