// The background side of assistant continuations: one pass finds the
// pending continuations after its cursor (16 at a time), claims each on a
// task of the background worker (at most 4 in flight, never two for one
// id) and hands a claimed continuation that is not done or cancelled to
// the continuation submitter, which starts its turn in the agent host and
// returns when that turn has ended. The cursor and the ids in flight live
// in memory only, so after a restart the first pass starts from the lowest
// pending id.
//
// While the submitter port has none to give (the agent host is not there
// yet, or any more), a pass returns at once and claims nothing.
// Failures are logged with the error's kind only, never its text; the
// ledger's refusals of a claim (a continuation that must still wait, a
// lost race, a changed intent) are silent.
//
// Threading contract: Run is called by the delivery recovery loop's task;
// handler tasks run on the worker. One mutex guards the cursor and the set,
// and is never held across a claim or a submission.
#pragma once

#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "agents/assistantturns/continuations.h"
#include "base/kernel/context.h"
#include "base/kernel/error.h"
#include "base/kernel/logger.h"

namespace zolvex::assistantturns {

inline constexpr int kContinuationScanLimit = 16;
inline constexpr size_t kContinuationHandlers = 4;

// Starts a claimed continuation's follow-up turn and returns when that turn
// has ended.
using ContinuationSubmitter =
    std::function<Status(const Context& ctx, const ContinuationView& view)>;

struct ContinuationPassPorts {
  std::function<Result<std::vector<ContinuationView>>(const std::string& after_id, int limit)>
      pending;
  std::function<Result<ContinuationView>(const std::string& user_id, const std::string& id)> claim;
  // The submitter of this moment; none while there is nothing to submit to.
  std::function<ContinuationSubmitter()> submitter;
  // Starts the job on the background worker; false when it is not taken.
  std::function<bool(std::function<void()> job)> run_task;
  std::function<bool()> draining;
  Logger log;
};

class ContinuationPass {
 public:
  explicit ContinuationPass(ContinuationPassPorts ports) : ports_(std::move(ports)) {}

  // One pass; reports nothing.
  void Run(const Context& ctx);

  std::string Cursor() const;
  size_t InFlight() const;

 private:
  void Handle(const Context& ctx, const ContinuationView& view,
              const ContinuationSubmitter& submit);

  ContinuationPassPorts ports_;
  mutable std::mutex mu_;
  std::string after_id_;             // guarded by mu_
  std::set<std::string> in_flight_;  // guarded by mu_
};

}  // namespace zolvex::assistantturns
