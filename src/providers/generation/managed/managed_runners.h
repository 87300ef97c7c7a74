// The executor's entries of the managed service and the reference uploads:
// the managed image and video runners, the envelope decision and the managed and
// full-video reference preparation steps. The application fills the rest
// of the table.
#pragma once

#include "providers/generation/executor.h"

namespace zolvex::generation {

// Sets those entries of `runners`; the others stay as they are.
void InstallManagedRunners(Runners& runners);

}  // namespace zolvex::generation
