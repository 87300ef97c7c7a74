#include "providers/generation/managed/managed_runners.h"

#include <string>

#include "providers/generation/managed/fullvideo_upload.h"
#include "providers/generation/managed/managed_client.h"
#include "providers/generation/managed/managed_image.h"
#include "providers/generation/managed/managed_upload.h"
#include "providers/generation/managed/managed_video.h"

namespace zolvex::generation {

void InstallManagedRunners(Runners& runners) {
  runners.managed_image = RunManagedImageTask;
  runners.managed_media_envelope = UseManagedMediaEnvelope;
  runners.managed_video = RunManagedVideoTask;
  runners.prepare_zolvex_video_references = [](const Context& ctx, std::string_view user_id,
                                               Input& input) -> Status {
    return PrepareZolvexVideoReferences(
        ctx, &input,
        OwnedMediaReaderWithVideoLimit(ctx, std::string(user_id), kZolvexSeedanceVideoMaxBytes),
        input.config);
  };
  runners.prepare_full_video_references = [](const Context& ctx, std::string_view user_id,
                                             Input& input) -> Status {
    return PrepareFullVideoReferences(ctx, &input,
                                      OwnedFullVideoMediaReader(ctx, std::string(user_id)));
  };
}

}  // namespace zolvex::generation
