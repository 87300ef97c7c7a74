// The projects' side of a succeeded run that a claimed run waits for: a
// character turnaround's image bound to its character before the task is
// saved as succeeded, so a failed bind fails the run.
//
// Threading contract: called by the claims of many tasks at once.
#pragma once

#include <boost/json/fwd.hpp>

#include "base/kernel/error.h"
#include "store/model/task_records.h"

namespace zolvex::task {

// What a project owes a succeeded character turnaround; implemented by the
// projects' task outcomes.
class CharacterTurnarounds {
 public:
  virtual ~CharacterTurnarounds() = default;
  // Binds a character turnaround's first image to its project character:
  // true when bound now; other tasks answer false and no error.
  virtual zolvex::Result<bool> FinalizeCharacterTurnaround(const boost::json::object* result,
                                                           const model::Task& task) const = 0;
};

}  // namespace zolvex::task
