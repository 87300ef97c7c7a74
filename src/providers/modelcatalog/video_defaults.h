// The video section a channel model falls back on when it stores none or
// an incomplete one, worked out from the channel's protocol and the model
// id; the fixed profile of the Agnes video models; and the merge of a
// drafted section over the defaults. Pure functions, safe from any thread;
// none changes its arguments.
#pragma once

#include <optional>
#include <string_view>

#include "providers/modelcatalog/video_capability_config.h"

namespace zolvex::modelcatalog {

VideoCapabilityConfig DefaultVideoCapabilityConfig(std::string_view protocol,
                                                   std::string_view model);
// The Agnes profile on a copy, or the section as it is for other models.
std::optional<VideoCapabilityConfig> ApplyModelSpecificVideoCapability(
    const std::optional<VideoCapabilityConfig>& video, std::string_view protocol,
    std::string_view model);
VideoCapabilityConfig MergeDraftVideoCapability(
    const std::optional<VideoCapabilityConfig>& defaults,
    const std::optional<VideoCapabilityConfig>& draft);

}  // namespace zolvex::modelcatalog
