// AssistantPasses is the slot of the assistant's background steps that the
// delivery recovery loop runs: the continuations' pass (after the failed
// image and video passes) and the settling of idle turns (first of the slow
// passes). The loop is built with the application, before the assistant's
// flows, which call into the application; so the composition root owns the
// slot, hands it to the builder and fills it once, as soon as the flows
// exist. An unfilled slot runs neither, as a workspace without the
// assistant does.
//
// Threading contract: Fill runs once, on the builder's thread, before the
// worker starts; the runs come from the loop's thread. What Fill is handed
// must outlive the loop.
#pragma once

#include <atomic>

#include "base/kernel/context.h"

namespace zolvex::assistantturns {
class ContinuationPass;
class TurnLifecycle;
}  // namespace zolvex::assistantturns

namespace zolvex::app {

class AssistantPasses {
 public:
  void Fill(assistantturns::ContinuationPass& continuations,
            assistantturns::TurnLifecycle& lifecycle);
  // The continuations' pass under the loop's context.
  void RunContinuations(const Context& ctx) const;
  // Settles the turns left idle.
  void ReapIdleTurns() const;

 private:
  std::atomic<assistantturns::ContinuationPass*> continuations_{nullptr};
  std::atomic<assistantturns::TurnLifecycle*> lifecycle_{nullptr};
};

}  // namespace zolvex::app
