// The canvas binding recovery of succeeded tasks: each output that a canvas
// node or conversation message asked for is bound again until its effect
// row says settled or refused, and the task's "task_bind_settled" row says
// whether the whole task is done. A refusal the canvas may lift (the node
// was deleted, or shows another task) waits for the canvas revision to
// change; refusals that cannot be lifted are not tried again; failures
// that may pass (an output not yet ready) back off on the summary row.
//
// Threading contract: both functions run on the caller's thread, one task
// after the other; the page cursor is the caller's, guarded by its mutex.
#pragma once

#include <boost/json/object.hpp>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/kernel/error.h"
#include "store/model/task_records.h"
#include "store/repository/core/repository.h"
#include "tasks/task/canonical_output.h"

namespace zolvex::task {

// The reason and details of a bind refusal carried by an error; an empty
// reason when it carries none.
using BindRefusalReader =
    std::function<std::pair<std::string, boost::json::object>(const Error& err)>;

struct ZadavuBindRecoveryDeps {
  std::optional<repository::Repository> repo;
  std::function<std::vector<ZadavuBindingIntent>(const model::Task&)> intents;
  std::function<Status(const model::Task&)> prepare_seedream_output_nodes;  // may be empty
  // Registers the output with the workflow step the task's input names;
  // its error fails the pass after the binds have run.
  std::function<Status(const model::Task&)> register_task_output;  // may be empty
  std::function<std::vector<ZadavuBindingIntent>(const model::Task&)> deliver_and_intents;
  bool bind_available = false;
  std::function<Status(std::string_view node_id, int64_t output_index, const model::Task&)>
      bind_node;
  std::function<Status(std::string_view conversation_id, std::string_view message_id,
                       int64_t output_index, const model::Task&)>
      attach_message;  // may be empty
  BindRefusalReader refusal;
  // Lets the project bind the character turnaround results it still owes;
  // run for every task with a project id. Its answer is not used: the
  // reconciler reports its own failures and never fails the pass.
  std::function<bool(std::string_view user_id, std::string_view project_id)>
      reconcile_character_turnarounds;  // may be empty
  // The current revision of the task's canvas (its project id).
  std::function<Result<int64_t>(const model::Task&)> zadavu_revision;
  // Whether the canvas or business project exists for the task's user;
  // a missing one is false, not an error.
  std::function<Result<bool>(std::string_view user_id, std::string_view zadavu_id)> canvas_exists;
  std::function<Result<bool>(std::string_view user_id, std::string_view project_id)>
      owned_business_project;
};

// Missing tables or an unavailable operation store: the error text,
// lower-cased, names "no such table", "op_store_unavailable" or
// "op_domain_unavailable".
bool BindInfrastructureUnavailable(const std::optional<Error>& err);
// A failure the pass may step over: none, missing infrastructure, or a
// refusal whose reason is remembered, permanent or retried later.
bool SkippableZadavuBindError(const std::optional<Error>& err, const BindRefusalReader& refusal);

// The pass over one task.
Status RecoverZadavuTaskBindings(const ZadavuBindRecoveryDeps& deps, const model::Task& task);

// One page of succeeded tasks whose binding is owed (64 when limit < 1),
// after `cursor`; a full page moves the cursor to its last id, a short one
// clears it, an empty page after a cursor starts again from the front. The
// error of the last task that failed comes back.
Status RecoverPendingZadavuBindings(const std::optional<repository::Repository>& repo,
                                    bool bind_available, std::mutex& cursor_mu, std::string& cursor,
                                    int limit,
                                    const std::function<Status(const model::Task&)>& recover_task);

}  // namespace zolvex::task
