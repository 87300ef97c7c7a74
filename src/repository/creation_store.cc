/*
 * Keeps creation runs and their submissions, with every read filtered by user id so that another
 * user's row looks like a missing one. Creating a run can be repeated: the client key finds the
 * earlier run and the hash tells whether it was the same request. Changes to a run go through
 * MutateCreationRun, which locks, loads, calls back and saves in one transaction. Revoking matches
 * on the run id alone, so the caller settles whose run it is.
 */
#include "repository/creation_store.h"

#include "sqldb/query.h"

namespace zolvex::repository {

Result<model::CreationRun> CreationRun(const Repository& repo, const std::string& user_id,
                                       const std::string& run_id) {
  return sqldb::Query<model::CreationRun>()
      .Where("id", run_id)
      .Where("user_id", user_id)
      .First(repo.conn());
}

Result<model::CreationRun> CreationRunByClientKey(const Repository& repo,
                                                  const std::string& user_id,
                                                  const std::string& client_key) {
  return sqldb::Query<model::CreationRun>()
      .Where("user_id", user_id)
      .Where("client_key", client_key)
      .First(repo.conn());
}

// The latest changed runs come first and the list stops at 100, so with 150 runs the 50 that were
// left alone longest are not returned.
Result<std::vector<model::CreationRun>> CreationRuns(const Repository& repo,
                                                     const std::string& user_id) {
  return sqldb::Query<model::CreationRun>()
      .Where("user_id", user_id)
      .OrderByDesc("updated_at")
      .Limit(100)
      .All(repo.conn());
}

Result<std::vector<model::CreationSubmission>> CreationSubmissions(const Repository& repo,
                                                                   const std::string& user_id,
                                                                   const std::string& run_id) {
  return sqldb::Query<model::CreationSubmission>()
      .Where("user_id", user_id)
      .Where("run_id", run_id)
      .OrderBy("created_at")
      .All(repo.conn());
}

// All three ids must match, so a submission asked for under another run of the same user is not
// found.
Result<model::CreationSubmission> CreationSubmission(const Repository& repo,
                                                     const std::string& user_id,
                                                     const std::string& run_id,
                                                     const std::string& submission_id) {
  return sqldb::Query<model::CreationSubmission>()
      .Where("id", submission_id)
      .Where("user_id", user_id)
      .Where("run_id", run_id)
      .First(repo.conn());
}

Status SaveCreationSubmission(const Repository& repo, model::CreationSubmission& submission) {
  return Save(repo, submission);
}

// The bytes are those of the JSON and signature columns of runs and submissions. The inner
// COALESCE keeps one NULL column from turning its row's whole sum into NULL, and the outer one
// gives 0 when there are no rows. ?1 stands in three places but is bound once.
Result<CreationUsage> CreationStorageUsage(const Repository& repo, const std::string& user_id) {
  // length() of a blob counts bytes; of a text it would count characters.
  static constexpr std::string_view kSql =
      "SELECT (SELECT COUNT(*) FROM creation_runs WHERE user_id = ?1),"
      " (SELECT COALESCE(SUM(length(CAST(COALESCE(state_json, '') AS BLOB))"
      " + length(CAST(COALESCE(approved_operations_json, '') AS BLOB))"
      " + length(CAST(COALESCE(approved_zadavu_json, '') AS BLOB))), 0)"
      " FROM creation_runs WHERE user_id = ?1)"
      " + (SELECT COALESCE(SUM(length(CAST(COALESCE(request_json, '') AS BLOB))"
      " + length(CAST(COALESCE(execution_json, '') AS BLOB))"
      " + length(CAST(COALESCE(config_signature, '') AS BLOB))), 0)"
      " FROM creation_submissions WHERE user_id = ?1)";
  CreationUsage usage;
  // The statement has no FROM at its top level, so it gives exactly one row, also for a user
  // without runs.
  ZX_RETURN_IF_ERROR(repo.conn().Query(kSql, {user_id}, [&](const sqldb::Stmt& st) -> Status {
    usage.count = st.Int64(0);
    usage.bytes = st.Int64(1);
    return Ok();
  }));
  return usage;
}

// On a repeat, run is overwritten with the stored row: a call with id r2 and a known key and hash
// comes back holding r1.
Status CreateCreationRun(const Repository& repo, model::CreationRun& run) {
  auto stored = CreationRunByClientKey(repo, run.user_id, run.client_key);
  if (stored) {
    if (stored->create_hash != run.create_hash) return Fail(kErrCreationStateChanged);
    run = std::move(*stored);
    return Ok();
  }
  // Only a missing row leads on to the insert; a failed lookup says nothing about whether the key
  // is taken.
  if (!stored.error().Is(kErrNotFound)) return Fail(stored.error());
  auto inserted = Create(repo, run);
  if (inserted) return Ok();
  // A concurrent creation of the same key may have won the unique index.
  auto winner = CreationRunByClientKey(repo, run.user_id, run.client_key);
  // The second lookup tells a lost race from other failures, such as a taken id. Without a
  // matching winner the insert's own error is returned.
  if (!winner || winner->create_hash != run.create_hash) return Fail(inserted.error());
  run = std::move(*winner);
  return Ok();
}

// The callback should write through the repository it is given, since an error it returns rolls
// back those writes together with the run's.
Status MutateCreationRun(const Repository& repo, const std::string& user_id,
                         const std::string& run_id, const CreationRunMutation& mutate) {
  return repo.Transaction([&](const Repository& tx) -> Status {
    // A write first, so the transaction holds the write lock before the read
    // and no other writer can slip in between the load and the save.
    ZX_ASSIGN_OR_RETURN(
        sqldb::ExecResult touched,
        tx.conn().Exec("UPDATE creation_runs SET revision = revision WHERE id = ? AND user_id = ?",
                       {run_id, user_id}));
    // SQLite counts a matched row as changed even when its value stays the same, so this also
    // checks that the run exists and belongs to the user. The callback is not called otherwise.
    if (touched.changes != 1) return Fail(kErrNotFound);
    Repository bound = tx;
    bound.SetSingleProcess(false);
    ZX_ASSIGN_OR_RETURN(model::CreationRun run, CreationRun(bound, user_id, run_id));
    ZX_RETURN_IF_ERROR(mutate(run, bound));
    return Save(bound, run);
  });
}

// Submissions that already have a task stay as they are, and an earlier revoked_at is not
// overwritten, so a repeated call is harmless. Matching no row is a success.
Status RevokeCreationSubmissions(const Repository& repo, const std::string& run_id) {
  TimePoint now = repo.Now();
  auto r = sqldb::Query<model::CreationSubmission>()
               .Where("run_id", run_id)
               .Where(sqldb::IsNull("task_id"))
               .Where(sqldb::IsNull("revoked_at"))
               .Set("revoked_at", now)
               .Set("updated_at", now)
               .Update(repo.conn());
  if (!r) return Fail(r.error());
  return Ok();
}

}  // namespace zolvex::repository
