/*
 * Uses the insert of one row to decide whether an operation's step runs, is answered from the
 * stored result or is refused. Run picks the path: a blank operation id runs the step bare, an
 * operation with a lease goes through a claim row, and the rest share one transaction with their
 * row. Both journalled paths insert the row, check the turn, run the step and mark success; a
 * refused insert makes them judge the existing row instead. After a failed step, rollback removes
 * the row in one path and an explicit delete does so in the other. RunDomain puts a bound domain
 * in front of this and can serve reads without an operation id from a pooled reader.
 */
#include "agents/ops/journal.h"

#include <fmt/format.h>
#include <time.h>

#include <chrono>
#include <optional>

#include "agents/ops/error.h"
#include "base/kernel/text.h"
#include "base/kernel/time_text.h"
#include "store/sqldb/errors.h"
#include "store/sqldb/reader_pool.h"

namespace zolvex::ops {

namespace {

// The columns that decide between replay, refusal and take-over. The creation time stays text
// because it doubles as the claim mark, which is compared character by character.
struct JournalRow {
  std::string op;
  std::string payload_hash;
  std::string status;
  std::string result_json;
  std::string created_at;
};

// Twelve columns take eleven parameters, since result_json starts as a literal empty text. A
// conflict changes zero rows instead of failing the statement, so the transaction can go on to
// read the row that was in the way.
constexpr std::string_view kInsert =
    "INSERT INTO agent_op_records (user_id, op_id, op, payload_hash, status, result_json, "
    "turn_id, caller_kind, client_id, client_label, created_at, updated_at) "
    "VALUES (?, ?, ?, ?, ?, '', ?, ?, ?, ?, ?, ?) ON CONFLICT DO NOTHING";

// Inserts the running row; true when it was added.
Result<bool> InsertRunning(const repository::Repository& repo, const RunRequest& r,
                           const std::string& created_at, const std::string& updated_at) {
  auto done =
      repo.conn().Exec(kInsert, {r.user_id, r.op_id, r.op, r.payload_hash,
                                 std::string(kStatusRunning), Trim(r.turn_id), Trim(r.caller_kind),
                                 Trim(r.client_id), Trim(r.client_label), created_at, updated_at});
  if (!done) {
    // A duplicate reported as an error means the same as zero changed rows: the id is already
    // taken.
    if (IsDuplicateKey(done.error())) return false;
    return zolvex::Fail(AsError(done.error()));
  }
  return done->changes > 0;
}

Result<std::optional<JournalRow>> ReadRow(const repository::Repository& repo, const RunRequest& r) {
  std::optional<JournalRow> row;
  // Nulls are read as empty text. The creation time gets the same cast as in the mark comparisons,
  // so the text read here can be passed to DeleteClaim unchanged. With no matching row the
  // callback never assigns and the optional stays empty.
  ZX_RETURN_IF_ERROR(repo.conn().Query(
      "SELECT COALESCE(op, ''), COALESCE(payload_hash, ''), COALESCE(status, ''), "
      "COALESCE(result_json, ''), COALESCE(CAST(created_at AS TEXT), '') FROM agent_op_records "
      "WHERE user_id = ? AND op_id = ?",
      {r.user_id, r.op_id}, [&](const sqldb::Stmt& s) -> Status {
        row = JournalRow{std::string(s.Text(0)), std::string(s.Text(1)), std::string(s.Text(2)),
                         std::string(s.Text(3)), std::string(s.Text(4))};
        return Ok();
      }));
  return row;
}

// The operation name must match before any hash counts. A row stored under "raw" matches a request
// whose hash is "canonical" when its alternate is "raw"; a blank alternate matches nothing.
bool SamePayload(const JournalRow& row, const RunRequest& r) {
  if (row.op != r.op) return false;
  if (row.payload_hash == r.payload_hash) return true;
  const std::string alternate = Trim(r.alternate_payload_hash);
  return !alternate.empty() && row.payload_hash == alternate;
}

zolvex::Error ReusedWithDifferentPayload(const RunRequest& r, const JournalRow& row) {
  boost::json::object details;
  details["opId"] = r.op_id;
  details["existingOp"] = row.op;
  return MakeError(kConflict, "operation_id_reused_with_different_payload",
                   "同一操作 ID 已用于不同的请求内容；请换用新的操作 ID", std::move(details));
}

zolvex::Error InProgress(const RunRequest& r, const JournalRow& row) {
  boost::json::object details;
  details["opId"] = r.op_id;
  // The row need not be running: the transaction path reports every status other than succeeded
  // this way, so the caller is told which one it met.
  details["status"] = row.status;
  return MakeError(kConflict, "operation_in_progress", "同一操作正在执行或上次未成功，未回放结果",
                   std::move(details));
}

// Called in the transaction that has just inserted the row, so a refusal here rolls that row back.
// A blank turn needs no guard, but a turn without a guard is refused, not waved through.
Status VerifyTurn(const repository::Repository& tx, const RunRequest& r) {
  const std::string turn = Trim(r.turn_id);
  if (turn.empty()) return Ok();
  if (r.turn_guard == nullptr) {
    return zolvex::Fail(
        MakeError(kPreconditionFailed, "turn_guard_unavailable", "助手轮次校验不可用"));
  }
  return r.turn_guard->VerifyOpenAssistantTurnInTx(tx, r.user_id, turn, r.zadavu_id);
}

// The error a run reports: an operation error as it is, anything else as
// the operation error it stands for.
zolvex::Error Reported(const zolvex::Error& e) {
  return FindOpError(e) != nullptr ? e : AsError(e);
}

// With a claim mark the update touches only a running row that still carries that mark. A lost
// claim is therefore not an error here but zero changed rows, which the caller learns through the
// changed pointer.
Status MarkSucceeded(const repository::Repository& repo, const RunRequest& r,
                     const std::string& result, std::optional<std::string> claim_mark,
                     int64_t* changed) {
  std::string sql =
      "UPDATE agent_op_records SET status = ?, result_json = ?, turn_id = ?, updated_at = ? "
      "WHERE user_id = ? AND op_id = ?";
  // The values follow the placeholders in order; the two claim conditions are appended last in
  // both the SQL and this list.
  std::vector<sqldb::Value> args{std::string(kStatusSucceeded), result,    Trim(r.turn_id),
                                 FormatDbTime(repo.Now()),      r.user_id, r.op_id};
  if (claim_mark) {
    sql += " AND status = ? AND CAST(created_at AS TEXT) = ?";
    args.emplace_back(std::string(kStatusRunning));
    args.emplace_back(*claim_mark);
  }
  auto done = repo.conn().Exec(sql, args);
  if (!done) return zolvex::Fail(AsError(done.error()));
  if (changed != nullptr) *changed = done->changes;
  return Ok();
}

// Matches on status and mark as well as the id, so a finished row or another run's claim is left
// alone and the count returned is 0.
Result<int64_t> DeleteClaim(const repository::Repository& repo, const RunRequest& r,
                            const std::string& mark) {
  auto done = repo.conn().Exec(
      "DELETE FROM agent_op_records WHERE user_id = ? AND op_id = ? AND status = ? AND "
      "CAST(created_at AS TEXT) = ?",
      {r.user_id, r.op_id, std::string(kStatusRunning), mark});
  if (!done) return zolvex::Fail(AsError(done.error()));
  return done->changes;
}

}  // namespace

std::string ClaimMarkText(TimePoint t) {
  const auto since = t.time_since_epoch();
  // Rounds down, not towards zero, so the nanoseconds stay between 0 and 999999999 even before
  // 1970. Half a second before the epoch gives second -1 and 500000000 nanoseconds, written
  // 1969-12-31 23:59:59.500000000+00:00.
  auto secs = std::chrono::floor<std::chrono::seconds>(since);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count();
  const time_t whole = static_cast<time_t>(secs.count());
  struct tm parts {};
  // Fills a local struct instead of the static buffer that gmtime shares between threads.
  gmtime_r(&whole, &parts);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:09}+00:00", parts.tm_year + 1900,
                     parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec,
                     nanos);
}

// Also selects the path in Run: a lease above zero sends the operation through RunClaimed. The
// names are compared exactly, so a renamed operation would silently fall back to the transaction
// path.
Duration ClaimLease(std::string_view op) {
  if (op == "skill.script.run") return std::chrono::minutes(45);
  if (op == "task.cancel" || op == "zadavu.external.write.undo") return std::chrono::minutes(2);
  return Duration::zero();
}

bool IsDuplicateKey(const zolvex::Error& e) {
  const int code = sqldb::SqliteCode(e);
  if (code == sqldb::kSqliteConstraintPrimaryKey || code == sqldb::kSqliteConstraintUnique) {
    return true;
  }
  // For errors without one of the two codes the message decides. It is upper-cased first, so
  // "UNIQUE constraint failed: ..." matches in whatever case it was written.
  return ToUpperAscii(e.Text()).find("UNIQUE CONSTRAINT FAILED") != std::string::npos;
}

Store::Store(repository::Repository repo) : repo_(std::move(repo)) {}

Result<RunOutcome> Store::Run(const Context& ctx, const Step& step,
                              const RunRequest& request) const {
  if (!Available()) {
    return zolvex::Fail(MakeError(kInternal, "op_store_unavailable", "操作记录存储不可用"));
  }
  const repository::Repository bound = repo_.WithContext(ctx);
  // A blank id skips everything that hangs on the row: no replay, no turn check and neither of the
  // request's hooks. The step's error is passed on as it is.
  if (Trim(request.op_id).empty()) {
    ZX_ASSIGN_OR_RETURN(std::string bytes, step(bound));
    return RunOutcome{std::move(bytes), false};
  }
  if (ClaimLease(request.op) > Duration::zero()) return RunClaimed(bound, step, request);
  return RunInTransaction(bound, step, request);
}

Result<RunOutcome> Store::RunInTransaction(const repository::Repository& repo, const Step& step,
                                           const RunRequest& request) const {
  // Filled inside the transaction but returned only after it has committed, so a failed commit
  // never hands out a result.
  RunOutcome outcome;
  // A plain transaction whose first statement is the row's insert: the write
  // lock is taken at once, and the stores the step calls nest their own
  // transactions in it as savepoints (they refuse to nest in an immediate
  // one).
  Status done = repo.Transaction([&](const repository::Repository& tx) -> Status {
    const std::string now = FormatDbTime(tx.Now());
    auto inserted = InsertRunning(tx, request, now, now);
    if (!inserted) return zolvex::Fail(inserted.error());
    if (!*inserted) {
      auto row = ReadRow(tx, request);
      if (!row) return zolvex::Fail(AsError(row.error()));
      if (!*row) {
        return zolvex::Fail(
            AsError(zolvex::Error::New("journal row vanished after a refused insert")));
      }
      // Status is judged before payload here, so an unfinished row answers operation_in_progress
      // even to a different request. RunClaimed judges them the other way round.
      if ((*row)->status != kStatusSucceeded) return zolvex::Fail(InProgress(request, **row));
      if (!SamePayload(**row, request)) {
        return zolvex::Fail(ReusedWithDifferentPayload(request, **row));
      }
      // A replay runs neither the turn check nor the step nor the hooks.
      outcome = RunOutcome{(*row)->result_json, true};
      return Ok();
    }
    // Comes before the step so that a closed turn costs no work, and after the replay branch so
    // that a finished operation can still be answered.
    ZX_RETURN_IF_ERROR(VerifyTurn(tx, request));
    auto bytes = step(tx);
    if (!bytes) {
      // The hook still has the open transaction. Whatever error it returns fails the transaction,
      // so the step's writes are rolled back either way.
      if (request.on_error_in_tx) return zolvex::Fail(request.on_error_in_tx(tx, bytes.error()));
      return zolvex::Fail(bytes.error());
    }
    ZX_RETURN_IF_ERROR(MarkSucceeded(tx, request, *bytes, std::nullopt, nullptr));
    // Despite its name this runs before the commit, and its failure undoes the step's writes and
    // the success mark together.
    if (request.after_commit_in_tx) {
      Status after = request.after_commit_in_tx(tx);
      if (!after) return zolvex::Fail(AsError(after.error()));
    }
    outcome = RunOutcome{std::move(*bytes), false};
    return Ok();
  });
  if (!done) return zolvex::Fail(Reported(done.error()));
  return outcome;
}

Result<RunOutcome> Store::RunClaimed(const repository::Repository& repo, const Step& step,
                                     const RunRequest& request) const {
  // Read once, so the mark, the update time and the lease check all speak of the same instant.
  const TimePoint now = repo.Now();
  const std::string mark = ClaimMarkText(now);
  std::optional<RunOutcome> replay;
  // The claim is settled in a transaction of its own that ends before the step starts, so other
  // callers can see the running row while the step works.
  Status claimed = repo.ImmediateTransaction([&](const repository::Repository& tx) -> Status {
    auto inserted = InsertRunning(tx, request, mark, FormatDbTime(now));
    if (!inserted) return zolvex::Fail(inserted.error());
    if (*inserted) return VerifyTurn(tx, request);
    auto row = ReadRow(tx, request);
    if (!row) return zolvex::Fail(AsError(row.error()));
    if (!*row) {
      return zolvex::Fail(
          AsError(zolvex::Error::New("journal row vanished after a refused insert")));
    }
    const JournalRow& existing = **row;
    // Checked before status and age, so a different request can neither replay this row nor take
    // over its expired claim.
    if (!SamePayload(existing, request)) {
      return zolvex::Fail(ReusedWithDifferentPayload(request, existing));
    }
    if (existing.status == kStatusSucceeded) {
      replay = RunOutcome{existing.result_json, true};
      return Ok();
    }
    if (existing.status != kStatusRunning) return zolvex::Fail(InProgress(request, existing));
    auto created = ParseTime(existing.created_at);
    // An empty or unreadable creation time counts as a live claim and is never taken over. With a
    // 2 minute lease, a claim aged 1:59 is refused and one aged exactly 2:00 may be taken.
    if (existing.created_at.empty() || !created || now - *created < ClaimLease(request.op)) {
      return zolvex::Fail(InProgress(request, existing));
    }
    // Deletes by the mark just read, so only the claim judged expired can go. A count other than 1
    // means it is no longer there to take.
    ZX_ASSIGN_OR_RETURN(int64_t deleted, DeleteClaim(tx, request, existing.created_at));
    if (deleted != 1) {
      boost::json::object details;
      details["opId"] = request.op_id;
      return zolvex::Fail(MakeError(kConflict, "operation_in_progress",
                                    "同一操作正在被其他执行接管，请稍后重试", std::move(details)));
    }
    // The new row carries this run's mark. The earlier run may still be working, but its mark no
    // longer matches, so it can neither record its result nor delete this claim.
    auto again = InsertRunning(tx, request, mark, FormatDbTime(now));
    if (!again) return zolvex::Fail(again.error());
    if (!*again) {
      return zolvex::Fail(AsError(zolvex::Error::New("claim row reappeared during a take-over")));
    }
    return VerifyTurn(tx, request);
  });
  if (!claimed) return zolvex::Fail(Reported(claimed.error()));
  if (replay) return *replay;

  // From here on every way out that has not recorded the success gives the
  // claim back; those writes use the store's own handle, so they run even
  // when the caller has gone away.
  auto release = [&] { (void)DeleteClaim(repo_, request, mark); };
  // No transaction is opened around the step here, so giving the claim back frees the id but does
  // not undo what the step has already done.
  auto bytes = step(repo);
  if (!bytes) {
    release();
    return zolvex::Fail(Reported(bytes.error()));
  }
  int64_t changed = 0;
  Status marked = MarkSucceeded(repo_, request, *bytes, mark, &changed);
  if (!marked) {
    release();
    return zolvex::Fail(marked.error());
  }
  // The row no longer carries this run's mark. Nothing is released, because whatever row is there
  // now is not this run's to delete.
  if (changed != 1) {
    return zolvex::Fail(MakeError(kConflict, "operation_superseded",
                                  "该操作已被新的执行接管，本次结果没有写入回执"));
  }
  return RunOutcome{std::move(*bytes), false};
}

Result<RunOutcome> Store::RunDomain(const Context& ctx, DomainBinder* binder,
                                    const DomainStep& step, RunRequest request) const {
  const auto unavailable = [] {
    return MakeError(kInternal, "op_domain_unavailable", "操作域绑定不可用");
  };
  if (binder == nullptr) return zolvex::Fail(unavailable());
  // The binder's guard replaces the request's only when there is one. The request is taken by
  // value, so the caller's copy keeps its own guard.
  if (TurnGuard* guard = binder->OpenTurnGuard()) request.turn_guard = guard;
  // A non-blank operation id rules this branch out even for a read marked concurrent, because the
  // journal has to write its row.
  if (request.concurrent_read && readers_ && Available() && Trim(request.op_id).empty()) {
    // A free read connection, or else the writer as for every other call:
    // a read never waits for a reader to come back.
    if (auto lease = readers_->TryLease()) {
      // The whole operation reads inside one read transaction: its answer
      // is of one commit, and the file's read lock, which every connection
      // of the process takes and drops under one shared mutex, is taken
      // once rather than at every statement. A read snapshot holds it
      // without the BEGIN and COMMIT statements around it.
      auto snapshot = lease->db().Begin(ctx, sqldb::TxKind::kReadSnapshot);
      if (!snapshot) return zolvex::Fail(Reported(snapshot.error()));
      repository::Repository reader = repository::Repository::New(&lease->db(), repo_.clock());
      reader.SetSingleProcess(repo_.SingleProcess());
      std::shared_ptr<Domain> domain =
          binder->BindReadDomain(reader.WithReadSnapshot(snapshot->get()));
      if (!domain) return zolvex::Fail(unavailable());
      ZX_ASSIGN_OR_RETURN(std::string bytes, step(*domain));
      // Lets go of the domain before the snapshot it reads through is ended.
      domain.reset();
      (void)(*snapshot)->Commit();
      return RunOutcome{std::move(bytes), false};
    }
  }
  return Run(
      ctx,
      [&](const repository::Repository& handle) -> Result<std::string> {
        // Binding happens inside the step, so the domain gets the handle Run chose: the open
        // transaction for most journalled writes, the plain handle for claimed or unjournalled
        // runs.
        std::shared_ptr<Domain> domain = binder->BindDomain(handle);
        if (!domain) return zolvex::Fail(unavailable());
        return step(*domain);
      },
      request);
}

}  // namespace zolvex::ops
