// The image runner and the local repaint flow, put into the executor's
// table. What they leave empty stays as it
// is, so the executor still refuses those requests by name before anything
// is sent.
#pragma once

#include "providers/generation/executor.h"
#include "providers/generation/image/image_runner.h"

namespace zolvex::generation {

// The image runner over `steps` and the local repaint flow around the
// executor's configured request. An empty managed slot gets the managed
// image runner; the table's own managed entry is InstallManagedRunners'.
void BindImageRunners(Runners& runners, ImageRunnerSteps steps);

}  // namespace zolvex::generation
