/*
 * Holds two borrowed pointers behind atomics: the release stores pair with the acquire loads, so a
 * loop thread that sees a pointer also sees the object built behind it.
 */
#include "app/app/assistant_passes.h"

#include "agents/assistantturns/continuation_pass.h"
#include "agents/assistantturns/turn_lifecycle.h"

namespace zolvex::app {

void AssistantPasses::Fill(assistantturns::ContinuationPass& continuations,
                           assistantturns::TurnLifecycle& lifecycle) {
  continuations_.store(&continuations, std::memory_order_release);
  lifecycle_.store(&lifecycle, std::memory_order_release);
}

void AssistantPasses::RunContinuations(const Context& ctx) const {
  // Loaded once into a local, so the pointer tested is the pointer called.
  if (auto* pass = continuations_.load(std::memory_order_acquire)) pass->Run(ctx);
}

void AssistantPasses::ReapIdleTurns() const {
  if (auto* lifecycle = lifecycle_.load(std::memory_order_acquire)) {
    lifecycle->ReapStaleAssistantTurns();
  }
}

}  // namespace zolvex::app
