// Video tasks of the managed service: the one description of a video
// request that both the task envelope and the legacy video endpoints start
// from, and the envelope runner that turns it into a task submission (frame
// roles of the references, the operation the model performs, the options
// and the per-operation constraints the model's capability asks for).
//
// Every failure before the submission is a RequestPreparationError: nothing
// was sent. The state port's own error while the capability is resolved is
// returned as it came. Pure functions apart from the runner, which sends
// through the client it is given.
#pragma once

#include <boost/json/fwd.hpp>
#include <memory>
#include <string>
#include <vector>

#include "base/kernel/context.h"
#include "base/kernel/error.h"
#include "providers/generation/managed/managed_client.h"
#include "providers/generation/types.h"
#include "providers/modelcatalog/video_capability_config.h"

namespace zolvex::generation {

// One role a reference of a video request takes.
struct VideoIntentReference {
  LegacyVideoReference reference;
  std::string role;      // "first_frame", "last_frame", "middle_frame" or "reference_<kind>"
  int source_index = 0;  // position in the description's references
};

// The roles of the description's references: the metadata's start, end and
// middle frame node ids name image references ("已选择的关键帧不在本次参考素材中"
// otherwise), "videoReferenceOrder" puts the listed ids first. A reference
// named twice yields one entry per role.
zolvex::Result<std::vector<VideoIntentReference>> VideoIntentReferences(
    const LegacyVideoInput& input);

// The description of the request (also the legacy creation's input).
LegacyVideoInput ManagedLegacyVideoInput(const Input& input);

// Applies the model's capabilities to the input unless the task's
// submission was already sent in an earlier run.
Status ResolveManagedVideoCapability(const Context& ctx, Input& input);
zolvex::Result<std::string> ResolveManagedVideoOperation(
    const std::vector<LocalMediaReference>& references, const Input& input);
// Gives the first image "first_frame" (and a second, last one
// "last_frame") when no reference has a frame role and no video is sent.
void AssignManagedVideoDefaultFrameRoles(std::vector<LocalMediaReference>& references,
                                         const modelcatalog::VideoCapabilityConfig* capability);
// "aspect_ratio" "adaptive" (and "seconds" -1 for edits that keep the
// source's length) where a constrained model asks for it.
void ApplyManagedVideoTaskTypeConstraints(const modelcatalog::VideoCapabilityConfig* capability,
                                          std::string_view operation,
                                          const std::vector<LocalMediaReference>& references,
                                          boost::json::object& options);

// Submits the request's video task on the envelope through `client`.
zolvex::Result<JsonMap> RunManagedVideoTask(const Context& ctx,
                                            std::shared_ptr<const MediaClient> client,
                                            Input& input);

}  // namespace zolvex::generation
