// The declared-protocol task run bound into the executor's runners: image,
// audio and text requests whose interface type resolves to a declarative or
// module adapter run through it, every other request goes to the runner
// that was there before (or fails as not wired in when there was none).
//
// Video is left to the video runner, which alone may start a declared video
// task (DeclaredVideoAdapter): it decides first whether the task belongs
// to the managed service or another video family, and hands declared ones
// to the same run, which stores their videos (or, without a file store,
// inlines them after the same check).
#pragma once

#include "providers/generation/executor.h"
#include "providers/generation/image/image_runner.h"
#include "providers/generation/protocols/protocol_task_run.h"

namespace zolvex::generation {

// A runner for `step` that serves declared interface types and hands
// anything else to `fallback`.
RunnerFn DeclaredProtocolRunner(ProtocolTaskDeps deps, std::string step, RunnerFn fallback);
// Wraps runners.image, runners.audio and runners.text.
void BindDeclaredProtocolRunners(Runners& runners, const ProtocolTaskDeps& deps);

// Fills the image runner's two declared steps (a given adapter's task, and
// the task of the adapter the interface type names) with the declared run;
// the managed slot is left as it is.
void FillDeclaredImageSteps(ImageRunnerSteps& steps, const ProtocolTaskDeps& deps);

}  // namespace zolvex::generation
