// The operation journal: one row per user and operation id in
// agent_op_records, so that a write repeated with the same operation id and
// the same parameters is answered from the row instead of running twice.
//
// Most writes are journalled inside their own transaction (its first
// statement, the row's insert, takes the write lock): the
// "running" row, the operation's writes and the success mark commit
// together or not at all. Three long or outward operations (a skill script
// run, a task cancel, the undo of an outside write) run outside any
// transaction under a claim row with a lease; the claim's creation time,
// stored as fixed-width text with nanoseconds, is its mark, compared for
// equality in every later update and delete so that a run which lost its
// claim to a take-over can neither record over the new claim nor delete it.
//
// Every time the journal writes or compares comes from the repository's
// clock. A Store is a value over the shared repository and is safe from any
// thread; calls with the same operation id meet at the row's insert.
// Reads marked concurrent run on a read connection of the pool it is given,
// so that they wait neither for each other nor for the writer; a read
// connection sees every write committed before the read began.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "agents/ops/ports.h"
#include "base/kernel/clock.h"
#include "base/kernel/context.h"
#include "base/kernel/error.h"
#include "store/repository/core/repository.h"

namespace zolvex::sqldb {
class ReaderPool;
}

namespace zolvex::ops {

inline constexpr std::string_view kStatusRunning = "running";
inline constexpr std::string_view kStatusSucceeded = "succeeded";

struct RunRequest {
  std::string user_id;
  std::string op_id;  // blank: run without journal
  std::string op;
  std::string payload_hash;
  std::string alternate_payload_hash;  // empty when equal to payload_hash
  std::string turn_id;
  std::string zadavu_id;  // handed to the turn guard
  std::string caller_kind;
  std::string client_id;
  std::string client_label;
  TurnGuard* turn_guard = nullptr;
  // A read that needs no order with other reads: without an operation id
  // RunDomain runs it on a read connection of the store's pool when one is
  // free, over the binder's read domain.
  bool concurrent_read = false;
  // Runs in the transaction after the row is marked succeeded; its error
  // fails the write.
  std::function<Status(const repository::Repository& tx)> after_commit_in_tx;
  // Given the operation's error inside the transaction; returns the error
  // to report.
  std::function<zolvex::Error(const repository::Repository& tx, const zolvex::Error& err)>
      on_error_in_tx;
};

struct RunOutcome {
  std::string result;
  bool replayed = false;
};

// A step of a run: given the handle it runs on (the transaction, or the
// plain handle), the result bytes.
using Step = std::function<Result<std::string>(const repository::Repository& handle)>;
using DomainStep = std::function<Result<std::string>(Domain& domain)>;

// The lease of a claim row: 45 minutes for a skill script run, 2 minutes
// for a task cancel and an outside write undo, zero for every operation
// journalled inside its transaction.
Duration ClaimLease(std::string_view op);

class Store {
 public:
  // An unavailable store: every run fails "op_store_unavailable".
  Store() = default;
  explicit Store(repository::Repository repo);

  bool Available() const { return repo_.valid(); }
  // Read connections of the workspace file for the concurrent reads; they
  // must outlive every run. Without them every read runs on repo().
  void SetReaders(std::shared_ptr<sqldb::ReaderPool> readers) { readers_ = std::move(readers); }
  const repository::Repository& repo() const { return repo_; }

  // Errors are operation errors, except the step's own error when the
  // request has no operation id.
  Result<RunOutcome> Run(const Context& ctx, const Step& step, const RunRequest& request) const;
  // Run with the step given the domain bound to the handle; the binder's
  // turn guard, when it offers one, becomes the request's.
  Result<RunOutcome> RunDomain(const Context& ctx, DomainBinder* binder, const DomainStep& step,
                               RunRequest request) const;

 private:
  Result<RunOutcome> RunInTransaction(const repository::Repository& repo, const Step& step,
                                      const RunRequest& request) const;
  Result<RunOutcome> RunClaimed(const repository::Repository& repo, const Step& step,
                                const RunRequest& request) const;

  repository::Repository repo_;
  std::shared_ptr<sqldb::ReaderPool> readers_;
};

// Whether a database error reports a broken primary-key or unique
// constraint.
bool IsDuplicateKey(const zolvex::Error& e);

// The exact text of a claim mark: "YYYY-MM-DD HH:MM:SS.nnnnnnnnn+00:00".
std::string ClaimMarkText(TimePoint t);

}  // namespace zolvex::ops
