#include "providers/generation/runners/provider_runners.h"

#include <utility>

namespace zolvex::generation {

ProviderRunners::ProviderRunners(ProtocolTaskDeps deps) : deps_(std::move(deps)) {
  table_.preparation = &preparation_;
  table_.protocols = &protocols_;
  table_.declared = &declared_;
  table_.image = &image_;
  table_.local_mask_image = &local_mask_;
  table_.managed_image = &managed_image_;
  table_.managed_video = &managed_video_;
  table_.managed_media_envelope = &envelope_;
  table_.video = &video_;
}

}  // namespace zolvex::generation
