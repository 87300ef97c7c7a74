#include "providers/generation/runners/runner_bindings.h"

#include <utility>

#include "providers/generation/image/local_mask.h"
#include "providers/generation/managed/managed_image.h"
#include "providers/generation/managed/managed_legacy_video.h"
#include "providers/generation/video/seedance_agent_plan.h"
#include "providers/generation/video/seedance_video.h"

namespace zolvex::generation {

void BindImageRunners(Runners& runners, ImageRunnerSteps steps) {
  if (!steps.managed_image) steps.managed_image = RunManagedImageTask;
  runners.image = [steps = std::move(steps)](const Context& ctx, Input& input) {
    return RunImageTask(ctx, input, steps);
  };
  runners.local_mask_image = [](const Context& ctx, const RunnerFn& configured, Input& input) {
    return RunLocalMaskImageTask(ctx, configured, input);
  };
}

void BindVideoRunner(Runners& runners, VideoRunnerSteps steps) {
  if (!steps.managed_media_envelope) steps.managed_media_envelope = runners.managed_media_envelope;
  if (!steps.managed_video) steps.managed_video = runners.managed_video;
  if (!steps.managed_legacy_video) {
    steps.managed_legacy_video = [](const Context& ctx, Input& input,
                                    const VideoPollPolicy& policy) {
      return RunManagedLegacyVideoWithDelivery(ctx, input, policy);
    };
  }
  if (!steps.seedance_agent_plan) steps.seedance_agent_plan = RunSeedanceAgentPlanVideoTask;
  if (!steps.seedance_videos) steps.seedance_videos = RunSeedanceVideosTask;
  runners.video = [steps = std::move(steps)](const Context& ctx, Input& input) {
    return RunVideoTask(ctx, input, steps);
  };
}

}  // namespace zolvex::generation
