#include "providers/generation/managed/managed_runners.h"

#include "providers/generation/managed/managed_client.h"
#include "providers/generation/managed/managed_image.h"
#include "providers/generation/managed/managed_video.h"

namespace zolvex::generation {

void InstallManagedRunners(Runners& runners) {
  runners.managed_image = RunManagedImageTask;
  runners.managed_media_envelope = UseManagedMediaEnvelope;
  runners.managed_video = RunManagedVideoTask;
}

}  // namespace zolvex::generation
