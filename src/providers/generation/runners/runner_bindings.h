// The image runner, the local repaint flow and the video runner, put into
// the executor's table. What they leave empty stays as it
// is, so the executor still refuses those requests by name before anything
// is sent.
#pragma once

#include "providers/generation/executor.h"
#include "providers/generation/image/image_runner.h"
#include "providers/generation/video/video_runner.h"

namespace zolvex::generation {

// The image runner over `steps` and the local repaint flow around the
// executor's configured request. An empty managed slot gets the managed
// image runner; the table's own managed entry is InstallManagedRunners'.
void BindImageRunners(Runners& runners, ImageRunnerSteps steps);

// The video runner over `steps`. Empty managed steps take the table's
// envelope decision and managed video runner as they are at binding time;
// empty Seedance steps take the Seedance "/videos" and Ark plan runners.
void BindVideoRunner(Runners& runners, VideoRunnerSteps steps);

}  // namespace zolvex::generation
