// Storage of assisted creation runs and of their approved generation items:
// idempotent creation of a run under a client key, the one read-modify-write
// path every change of a run passes through, loads, lists, the saving and
// revoking of submissions and the bytes both occupy for a user.
//
// Threading contract: free functions over a Repository; safe from any thread
// the repository allows (statements are serialised by the handle).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/kernel/error.h"
#include "store/model/assistant_records.h"
#include "store/model/resource_records.h"
#include "store/model/task_records.h"
#include "store/repository/core/repository.h"
#include "store/repository/core/store_errors.h"

namespace zolvex::repository {

// The run of the user; kErrNotFound when none.
Result<model::CreationRun> CreationRun(const Repository& repo, const std::string& user_id,
                                       const std::string& run_id);
Result<model::CreationRun> CreationRunByClientKey(const Repository& repo,
                                                  const std::string& user_id,
                                                  const std::string& client_key);
// The user's 100 most recently updated runs.
Result<std::vector<model::CreationRun>> CreationRuns(const Repository& repo,
                                                     const std::string& user_id);
// Every submission of the run, oldest first.
Result<std::vector<model::CreationSubmission>> CreationSubmissions(const Repository& repo,
                                                                   const std::string& user_id,
                                                                   const std::string& run_id);
Result<model::CreationSubmission> CreationSubmission(const Repository& repo,
                                                     const std::string& user_id,
                                                     const std::string& run_id,
                                                     const std::string& submission_id);
// Full save: every column of the row with the id, inserted when there is none.
// A row of that id under another user is kErrNotFound and stays as it was.
Status SaveCreationSubmission(const Repository& repo, model::CreationSubmission& submission);

struct CreationUsage {
  int64_t count = 0;  // runs of the user
  int64_t bytes = 0;  // bytes of the user's run and submission documents
};
Result<CreationUsage> CreationStorageUsage(const Repository& repo, const std::string& user_id);

// Creates the run once per (user, client key). A repeat with the same create
// hash fills run with the stored row; another hash is
// kErrCreationStateChanged and writes nothing.
Status CreateCreationRun(const Repository& repo, model::CreationRun& run);
// The canvas a creation run commits into, saved under its revision like any
// other canvas.
Status CreateCreationZadavu(const Repository& repo, model::ZadavuProject& canvas);

// Loads the run inside one transaction that already holds the write lock,
// hands it to mutate with a repository bound to that transaction and saves
// it when mutate succeeds. Any error rolls back everything mutate wrote. A
// run that is not the user's is kErrNotFound and mutate is not called.
using CreationRunMutation = std::function<Status(model::CreationRun&, const Repository&)>;
Status MutateCreationRun(const Repository& repo, const std::string& user_id,
                         const std::string& run_id, const CreationRunMutation& mutate);

// Marks every not yet executed, not yet revoked submission of the user's run
// as revoked.
Status RevokeCreationSubmissions(const Repository& repo, const std::string& user_id,
                                 const std::string& run_id);

// The configuration snapshot of the route the task would run on: its channel
// model (by the task's channel model id, else by channel id and model key),
// the channel and, for a task with a logical model, the model and the route,
// as compact JSON. Callers store it and later compare a fresh one byte for
// byte to notice a changed route. Any missing row is kErrNotFound.
Result<std::string> CreationConfigSignature(const Repository& repo, const model::Task& task,
                                            const std::string& channel_id,
                                            const std::string& model_key);

}  // namespace zolvex::repository
