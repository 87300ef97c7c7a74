/*
 * Fills the managed slots of a Runners table, so that code holding the table reaches the managed
 * image, video and upload functions through it.
 */
#include "generation/managed/managed_runners.h"

#include <string>

#include "generation/managed/fullvideo_upload.h"
#include "generation/managed/managed_client.h"
#include "generation/managed/managed_image.h"
#include "generation/managed/managed_upload.h"
#include "generation/managed/managed_video.h"

namespace zolvex::generation {

void InstallManagedRunners(Runners& runners) {
  runners.managed_image = runManagedImageTask;
  runners.managed_media_envelope = useManagedMediaEnvelope;
  runners.managed_video = runManagedVideoTask;
  // Captures nothing, so the table may outlive this call. A reader for the given user is built on
  // each call, with the Seedance maximum as its video limit.
  runners.prepare_zolvex_video_references = [](const Context& ctx, std::string_view user_id,
                                               Input& input) -> Status {
    return PrepareZolvexVideoReferences(
        ctx, &input,
        ownedMediaReaderWithVideoLimit(ctx, std::string(user_id), kZolvexSeedanceVideoMaxBytes),
        input.config);
  };
  // Here the reader is given no limit, and the config is not passed separately.
  runners.prepare_full_video_references = [](const Context& ctx, std::string_view user_id,
                                             Input& input) -> Status {
    return prepareFullVideoReferences(ctx, &input,
                                      ownedFullVideoMediaReader(ctx, std::string(user_id)));
  };
}

}  // namespace zolvex::generation
