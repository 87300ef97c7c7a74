/*
 * Stores what is needed to send an image request, resend it and settle it later. A short row in
 * image_submissions carries the counters and flags, and the large sealed request sits in
 * image_submission_requests under the same attempt id. A submission is created with both, claimed
 * before a send, marked accepted after a response, and stripped of its request once it is over a
 * day old. The claim checks the task's lease and state and raises send_count in one transaction,
 * so of two callers holding the same count one wins. Managed legacy creates are kept alongside in
 * a table of their own, where the first write stays.
 */
#include "store/repository/tasks/image_submission_store.h"

#include <chrono>
#include <string>

#include "base/kernel/time_text.h"
#include "store/repository/tasks/task_lease_condition.h"
#include "store/sqldb/record.h"

namespace zolvex::repository {

namespace {

using sqldb::Value;
using Submission = model::ImageSubmission;

// Bounds one call, not the whole job: expired rows leave the query, so repeated calls work through
// a longer backlog.
constexpr int kExpiredPage = 100;
constexpr auto kRequestWindow = std::chrono::hours(24);
// The placeholders are in the order that Keys() returns its values; change both together. Since
// all three ids must match, an attempt id under another task or user finds nothing.
constexpr std::string_view kKeysWhere = " WHERE attempt_id = ? AND task_id = ? AND user_id = ?";

std::vector<Value> Keys(const Submission& s) { return {s.attempt_id, s.task_id, s.user_id}; }

// The condition on `tasks` under which the caller may send: its lease, its
// task, and either a running task or a failed one held by a manual recovery
// of its current route run.
void AddSendGuard(const Repository& repo, const Submission& s, std::string_view lease_owner,
                  int max_send_count, std::string& where, std::vector<Value>& args) {
  // This condition goes first because the text added next starts with AND. Each placeholder needs
  // its value pushed in the same order.
  AppendTaskLeaseCondition(repo, lease_owner, where, args);
  where += " AND id = ? AND user_id = ?";
  args.emplace_back(s.task_id);
  args.emplace_back(s.user_id);
  // A positive limit means an ordinary send of a running task. Zero or less selects manual
  // recovery, which needs a failed task, a manual-recovery lease, no recorded outcome and an
  // attempt of the current route run that may already have reached the provider.
  if (max_send_count > 0) {
    where += " AND status = 'running'";
    return;
  }
  where +=
      " AND status = 'failed' AND lease_owner LIKE 'manual-recovery:%' AND (recovery_outcome IS "
      "NULL OR recovery_outcome = '') AND EXISTS (SELECT 1 FROM route_attempts ra WHERE ra.id = "
      "? AND ra.task_id = tasks.id AND ra.route_run = tasks.route_run AND ra.dispatch_state IN "
      "('accepted', 'submission_unknown'))";
  args.emplace_back(s.attempt_id);
}

// Drops the change count, so an update that matches no row still returns Ok. Callers that must
// notice a missing row use Exec and check changes themselves.
Status Run(const Repository& repo, std::string_view sql, std::span<const Value> args) {
  auto r = repo.conn().Exec(sql, args);
  if (!r) return Fail(std::move(r.error()));
  return Ok();
}

}  // namespace

zolvex::Result<Submission> ImageSubmission(const Repository& repo, std::string_view attempt_id,
                                           std::string_view task_id, std::string_view user_id) {
  static const std::string sql = "SELECT " + Submission::Table().select_list() +
                                 " FROM image_submissions" + std::string(kKeysWhere) +
                                 " ORDER BY attempt_id LIMIT 1";
  std::vector<Value> args{attempt_id, task_id, user_id};
  ZX_ASSIGN_OR_RETURN(auto rows, QueryRecords<Submission>(repo, sql, args));
  if (rows.empty()) return Fail(kErrNotFound);
  Submission row = std::move(rows.front());
  // A row written before the requests moved out still holds its own.
  if (!row.request_cipher.empty()) return row;
  // If there is no request row either, as after expiry, the submission is still returned, with an
  // empty request_cipher.
  ZX_RETURN_IF_ERROR(
      repo.conn().Query("SELECT request_cipher FROM image_submission_requests WHERE attempt_id = ?",
                        {row.attempt_id}, [&](const sqldb::Stmt& st) -> Status {
                          row.request_cipher = std::string(st.Blob(0));
                          return Ok();
                        }));
  return row;
}

namespace {

// The sealed request, bound in place: it runs to 64 MiB, and a bound copy
// (ours and SQLite's) would double the memory the write touches. Stored as
// a BLOB, which the column keeps as such; requests sealed as text before
// read the same way.
Status UpsertRequest(const Repository& tx, std::string_view attempt_id, std::string_view cipher) {
  ZX_ASSIGN_OR_RETURN(sqldb::Session session, tx.conn().Acquire());
  ZX_ASSIGN_OR_RETURN(sqldb::Stmt st,
                      session.Prepare("INSERT INTO image_submission_requests (attempt_id, "
                                      "request_cipher) VALUES (?, ?) ON CONFLICT(attempt_id) "
                                      "DO UPDATE SET request_cipher = excluded.request_cipher"));
  // The cipher is bound without a copy, so the caller's buffer must stay alive and unchanged until
  // Run returns.
  st.BindText(1, attempt_id);
  st.BindBlob(2, cipher);
  return st.Run();
}

// The short row, then its sealed request in a row of its own.
zolvex::Result<bool> InsertSubmission(const Repository& tx, const Submission& submission,
                                      bool or_ignore) {
  // Fields are copied one by one to leave request_cipher out of the short row. A field added to
  // the model must be added here as well, or it is silently not stored.
  Submission row;
  row.attempt_id = submission.attempt_id;
  row.task_id = submission.task_id;
  row.user_id = submission.user_id;
  row.query_cipher = submission.query_cipher;
  row.settled_quota = submission.settled_quota;
  row.send_count = submission.send_count;
  row.response_accepted = submission.response_accepted;
  // An unset time becomes now; the 24-hour expiry counts from this value.
  row.created_at = submission.created_at == TimePoint{} ? tx.Now() : submission.created_at;
  if (or_ignore) {
    ZX_ASSIGN_OR_RETURN(bool inserted, sqldb::InsertOrIgnore(tx.conn(), row));
    // Returning before the upsert keeps the stored request of an existing attempt from being
    // overwritten.
    if (!inserted) return false;
  } else {
    ZX_RETURN_IF_ERROR(sqldb::Insert(tx.conn(), row));
  }
  // A request row left without its short row is stale: this one replaces it.
  if (!submission.request_cipher.empty()) {
    ZX_RETURN_IF_ERROR(UpsertRequest(tx, row.attempt_id, submission.request_cipher));
  }
  return true;
}

}  // namespace

// Returns false, with nothing changed, when the row already exists. The transaction keeps the
// short row and its request together, so a failed request write leaves no row behind.
zolvex::Result<bool> CreateImageSubmission(const Repository& repo, const Submission& submission) {
  bool inserted = false;
  ZX_RETURN_IF_ERROR(repo.Transaction([&](const Repository& tx) -> Status {
    ZX_ASSIGN_OR_RETURN(inserted, InsertSubmission(tx, submission, true));
    return Ok();
  }));
  return inserted;
}

Status CreateImageRetry(const Repository& repo, const model::RouteAttempt& attempt,
                        const Submission& submission) {
  return repo.Transaction([&](const Repository& tx) -> Status {
    ZX_RETURN_IF_ERROR(sqldb::Insert(tx.conn(), attempt));
    // A plain insert here, so an existing submission is an error that also undoes the attempt
    // inserted above.
    auto inserted = InsertSubmission(tx, submission, false);
    if (!inserted) return Fail(std::move(inserted.error()));
    return Ok();
  });
}

Status ClaimImageSubmissionSend(const Repository& repo, Submission& submission,
                                std::string_view lease_owner, int max_send_count) {
  // Immediate: the write lock is taken before the read, so a claimer in
  // another process waits its busy time instead of failing to upgrade.
  ZX_RETURN_IF_ERROR(repo.ImmediateTransaction([&](const Repository& tx) -> Status {
    std::string where;
    std::vector<Value> guard_args;
    AddSendGuard(tx, submission, lease_owner, max_send_count, where, guard_args);
    ZX_ASSIGN_OR_RETURN(
        auto n, tx.conn().QueryValue("SELECT COUNT(*) FROM tasks WHERE " + where, guard_args));
    // No match means the lease was lost, the task changed state or the recovery conditions do not
    // hold; nothing has been written yet.
    if (!n || n->AsInt() != 1) return Fail(kErrTaskStateChanged);

    // Compare and swap on send_count: if two callers both read 1, the first raises it to 2 and the
    // second matches no row and gets kErrTaskStateChanged.
    std::string sql = "UPDATE image_submissions SET send_count = send_count + 1" +
                      std::string(kKeysWhere) + " AND send_count = ?";
    std::vector<Value> args = Keys(submission);
    args.emplace_back(submission.send_count);
    if (max_send_count > 0) {
      // With a limit of 3, a stored count of 2 may rise to 3, but a count of 3 is refused unless a
      // response was already accepted.
      sql += " AND (send_count < ? OR response_accepted = 1)";
      args.emplace_back(max_send_count);
    }
    ZX_ASSIGN_OR_RETURN(auto r, tx.conn().Exec(sql, args));
    if (r.changes != 1) return Fail(kErrTaskStateChanged);
    return Ok();
  }));
  // Raised only after the transaction succeeded, so the caller's copy matches the stored count and
  // can be used for the next claim.
  submission.send_count += 1;
  return Ok();
}

// Marking twice succeeds, as SQLite counts matched rows even when the value stays the same. The
// flag lifts the send limit in later claims.
Status MarkImageSubmissionAccepted(const Repository& repo, Submission& submission) {
  static const std::string sql =
      "UPDATE image_submissions SET response_accepted = 1" + std::string(kKeysWhere);
  ZX_ASSIGN_OR_RETURN(auto r, repo.conn().Exec(sql, Keys(submission)));
  if (r.changes != 1) return Fail(kErrTaskStateChanged);
  submission.response_accepted = true;
  return Ok();
}

// Sets the amount instead of adding to it, so repeating a settlement with the same figure changes
// nothing.
Status RecordMediaSettlement(const Repository& repo, std::string_view attempt_id, model::Task task,
                             int64_t settled_quota) {
  static const std::string sql =
      "UPDATE image_submissions SET settled_quota = ?" + std::string(kKeysWhere);
  std::vector<Value> args{settled_quota, attempt_id, task.id, task.user_id};
  return Run(repo, sql, args);
}

// The first cipher stays: once one is stored, a later call matches no row and still returns Ok.
Status SaveImageQueryCipher(const Repository& repo, Submission submission,
                            std::string_view query_cipher) {
  static const std::string sql = "UPDATE image_submissions SET query_cipher = ?" +
                                 std::string(kKeysWhere) +
                                 " AND (query_cipher IS NULL OR query_cipher = '')";
  std::vector<Value> args{query_cipher};
  for (Value& v : Keys(submission)) args.push_back(std::move(v));
  return Run(repo, sql, args);
}

zolvex::Result<std::vector<Submission>> ExpiredImageSubmissionRequests(const Repository& repo) {
  // The comparison is strict, so a row exactly 24 hours old waits for a later call.
  const TimePoint cutoff = repo.Now() - kRequestWindow;
  std::vector<Submission> out;
  ZX_RETURN_IF_ERROR(repo.conn().Query(
      "SELECT attempt_id, task_id, user_id, query_cipher, created_at FROM image_submissions WHERE "
      "created_at < ? AND (request_cipher <> '' OR attempt_id IN (SELECT attempt_id FROM "
      "image_submission_requests)) LIMIT ?",
      {cutoff, kExpiredPage}, [&](const sqldb::Stmt& st) -> Status {
        Submission s;
        s.attempt_id = st.Text(0);
        s.task_id = st.Text(1);
        s.user_id = st.Text(2);
        s.query_cipher = st.Text(3);
        // An empty time leaves created_at unset, while one that cannot be parsed fails the whole
        // read.
        if (!st.Text(4).empty()) {
          ZX_ASSIGN_OR_RETURN(s.created_at, ParseTime(st.Text(4)));
        }
        out.push_back(std::move(s));
        return Ok();
      }));
  return out;
}

// Clears the request in both places it may be held, but keeps the short row with its counters.
// Unlike SaveImageQueryCipher, this replaces a query cipher that is already set.
Status ExpireImageSubmissionRequest(const Repository& repo, Submission submission,
                                    std::string_view query_cipher) {
  static const std::string sql =
      "UPDATE image_submissions SET request_cipher = '', query_cipher = ?" +
      std::string(kKeysWhere);
  std::vector<Value> args{query_cipher};
  for (Value& v : Keys(submission)) args.push_back(std::move(v));
  return repo.Transaction([&](const Repository& tx) -> Status {
    ZX_ASSIGN_OR_RETURN(auto r, tx.conn().Exec(sql, args));
    // The delete below goes by attempt id alone, so it runs only after all three keys matched a
    // row; otherwise the request stays and the call returns Ok.
    if (r.changes != 1) return Ok();
    return Run(tx, "DELETE FROM image_submission_requests WHERE attempt_id = ?",
               std::vector<Value>{submission.attempt_id});
  });
}

// On a repeat the stored row is returned, not the caller's, so callers should go on with the
// result. The time is filled in before the insert so that a fresh row is returned as it was
// written.
zolvex::Result<model::ManagedLegacyCreate> KeepManagedLegacyCreate(
    const Repository& repo, const model::ManagedLegacyCreate& create) {
  model::ManagedLegacyCreate row = create;
  if (row.created_at == TimePoint{}) row.created_at = repo.Now();
  ZX_ASSIGN_OR_RETURN(bool inserted, sqldb::InsertOrIgnore(repo.conn(), row));
  if (inserted) return row;
  return ManagedLegacyCreate(repo, create.attempt_id, create.task_id);
}

// Both ids must match: an attempt kept under another task reads as kErrNotFound.
zolvex::Result<model::ManagedLegacyCreate> ManagedLegacyCreate(const Repository& repo,
                                                               std::string_view attempt_id,
                                                               std::string_view task_id) {
  using Row = model::ManagedLegacyCreate;
  static const std::string sql = "SELECT " + Row::Table().select_list() +
                                 " FROM managed_legacy_creates WHERE attempt_id = ? AND task_id = ?"
                                 " LIMIT 1";
  std::vector<Value> args{attempt_id, task_id};
  ZX_ASSIGN_OR_RETURN(auto rows, QueryRecords<Row>(repo, sql, args));
  if (rows.empty()) return Fail(kErrNotFound);
  return std::move(rows.front());
}

}  // namespace zolvex::repository
