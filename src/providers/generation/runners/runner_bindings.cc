/*
 * Fills a table's image and local repaint entries with closures, leaving its other entries
 * untouched.
 */
#include "providers/generation/runners/runner_bindings.h"

#include <utility>

#include "providers/generation/image/local_mask.h"
#include "providers/generation/managed/managed_image.h"

namespace zolvex::generation {

void BindImageRunners(Runners& runners, ImageRunnerSteps steps) {
  if (!steps.managed_image) steps.managed_image = RunManagedImageTask;
  // The closure owns the moved steps, so they outlive this call; the default must be filled in
  // before the move.
  runners.image = [steps = std::move(steps)](const Context& ctx, Input& input) {
    return RunImageTask(ctx, input, steps);
  };
  runners.local_mask_image = [](const Context& ctx, const RunnerFn& configured, Input& input) {
    return RunLocalMaskImageTask(ctx, configured, input);
  };
}

}  // namespace zolvex::generation
