// The runners and media preparation steps that the generation package
// itself provides, put into the executor's table. What they leave empty
// (the text, video and audio runners, the managed client's steps, the
// full-video and managed reference uploads) stays empty, so the executor
// still refuses those requests by name before anything is sent.
#pragma once

#include "generation/executor.h"
#include "generation/image_runner.h"

namespace zolvex::generation {

// The image runner over `steps` and the local repaint flow around the
// executor's configured request. The managed image runner is the steps'
// managed slot (empty: refused by name).
void BindImageRunners(Runners& runners, ImageRunnerSteps steps);

// The transport check, the reference video metadata, hydration (links
// expire from the provider transport's clock) and the uploads of declared
// protocols through the provider transport.
void BindReferencePreparation(Runners& runners);

}  // namespace zolvex::generation
