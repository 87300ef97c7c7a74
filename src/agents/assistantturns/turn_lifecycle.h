// The opening and settling of the assistant's turns as the routes and the
// agent host ask for them, each marked in the support trace ("assistant.
// turn" with "turn_opened" or "turn_settled"), and the settling of turns
// left open and unused: a chat stream that broke off, or ended without
// closing its turn. A turn whose stream is still being read is spared.
//
// Threading contract: every method may be called from any thread; one
// mutex guards the reaper's time and the turns being read, and is never
// held across a ledger call.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "agents/assistantturns/continuations.h"
#include "agents/assistantturns/record.h"
#include "base/kernel/clock.h"
#include "base/kernel/error.h"
#include "base/kernel/logger.h"
#include "store/repository/core/repository.h"

namespace zolvex::supporttrace {
class Recorder;
}

namespace zolvex::assistantturns {

class Service;

// How often the idle turns are looked for at most.
inline constexpr Duration kTurnReapPeriod = std::chrono::minutes(5);

// What the assistant's routes and the continuations ask of a turn's life:
// TurnLifecycle below is the workspace's; a route test stands in its own.
class TurnLifecyclePort {
 public:
  virtual ~TurnLifecyclePort() = default;
  // Opens the user's turn on the canvas through the ledger (the revision it
  // began at).
  virtual Result<int64_t> BeginAssistantTurn(const std::string& user_id,
                                             const std::string& zadavu_id,
                                             const std::string& turn_id,
                                             const Input& input) const = 0;
  // A new message's opening through the ledger's BeginAfterStop: the
  // canvas's continuations stopped and the turn opened in one commit, or,
  // with some left stopping at the agent host (`stopping`), the stop alone
  // and no revision. `stop_failed` tells a failure of the stop from the
  // opening's.
  virtual Result<std::optional<int64_t>> BeginAssistantTurnAfterStop(
      const std::string& user_id, const std::string& zadavu_id, const std::string& stop_session_id,
      const std::string& turn_id, const Input& input, std::vector<ContinuationView>* stopping,
      bool* stop_failed) const = 0;
  // Settles the turn; its event follows when its row can still be read.
  virtual Status FinalizeAssistantTurn(const std::string& turn_id) const = 0;
  // A chat turn whose agent host stream is being read: the reaper spares
  // it until the last hold is released. Holds of one turn nest.
  virtual void HoldRelayedAssistantTurn(const std::string& turn_id) = 0;
  virtual void ReleaseRelayedAssistantTurn(const std::string& turn_id) = 0;
};

class TurnLifecycle final : public TurnLifecyclePort {
 public:
  struct Deps {
    // The workspace's turn ledger.
    const Service* ledger = nullptr;
    // Where a settled turn's row is read again for its trace event.
    repository::Repository repo;
    // The support trace of this moment; none when tracing is off or closed.
    std::function<supporttrace::Recorder*()> trace;
    const Clock* clock = nullptr;  // the real clock when null
    Logger log;
  };
  explicit TurnLifecycle(Deps deps);

  Result<int64_t> BeginAssistantTurn(const std::string& user_id, const std::string& zadavu_id,
                                     const std::string& turn_id, const Input& input) const override;
  Result<std::optional<int64_t>> BeginAssistantTurnAfterStop(
      const std::string& user_id, const std::string& zadavu_id, const std::string& stop_session_id,
      const std::string& turn_id, const Input& input, std::vector<ContinuationView>* stopping,
      bool* stop_failed) const override;
  Status FinalizeAssistantTurn(const std::string& turn_id) const override;
  void HoldRelayedAssistantTurn(const std::string& turn_id) override;
  void ReleaseRelayedAssistantTurn(const std::string& turn_id) override;
  // Settles the turns left open and unused for over an hour, except those
  // held; at most once every kTurnReapPeriod of the clock. One log line
  // with the count.
  void ReapStaleAssistantTurns();

 private:
  supporttrace::Recorder* Trace() const { return deps_.trace ? deps_.trace() : nullptr; }
  void TraceOpened(const std::string& user_id, const std::string& zadavu_id,
                   const std::string& turn_id) const;

  Deps deps_;
  std::mutex mu_;
  std::optional<TimePoint> last_reap_;  // guarded by mu_
  std::multiset<std::string> relayed_;  // guarded by mu_
};

}  // namespace zolvex::assistantturns
