// The executor's entries of the managed service: the managed image and
// video runners and the envelope decision. The application fills the rest
// of the table.
#pragma once

#include "providers/generation/executor.h"

namespace zolvex::generation {

// Sets those entries of `runners`; the others stay as they are.
void InstallManagedRunners(Runners& runners);

}  // namespace zolvex::generation
