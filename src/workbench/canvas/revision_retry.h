// The one retry rule of the server-side canvas writers: a write that loses
// the revision race to another writer loads the newer version and tries
// again, at once and at most kCanvasWriteAttempts times in all. Only
// revision conflicts are retried; every other failure is final.
#pragma once

#include <utility>

#include "base/kernel/error.h"

namespace zolvex::canvas {

inline constexpr int kCanvasWriteAttempts = 4;

// The canvas store's revision-changed error, or a 409 refusal whose message
// speaks of a newer version ("已有更新" or "revision" in any case). The
// save's refusal for changed resources is not one.
bool IsZadavuRevisionConflict(const Error& e);

// Runs `attempt` (returning a Result or Status) until it succeeds, fails
// with anything but a revision conflict, or has run kCanvasWriteAttempts
// times; the last answer is returned.
template <typename Attempt>
auto RetryCanvasRevisionConflicts(Attempt&& attempt) -> decltype(attempt()) {
  for (int n = 1;; ++n) {
    auto answer = attempt();
    if (answer || n >= kCanvasWriteAttempts || !IsZadavuRevisionConflict(answer.error())) {
      return answer;
    }
  }
}

}  // namespace zolvex::canvas
