// The rules that Seedance-style video channels need beyond any one provider
// format: draft videos and the promotion of a finished draft to a final
// video, the Seedance 2.5 constraint of an "adaptive" ratio and an open
// duration (-1) for frame-driven and editing tasks, and the omni-reference
// task type. Three layers: option normalisation of a GenerationRequest
// before a create body is built, rules over the built JSON body, and the
// last-frame address of a poll reply copied onto the produced videos.
//
// The request functions take the request by value and return the
// normalised copy, so the caller's Extra map is never changed and two
// attempts built from one request share nothing. The body and video
// functions change only what they are handed. Stateless; safe from any
// thread for distinct arguments. Values of unexpected types count as absent.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/kernel/json.h"
#include "providers/protocol/types.h"

namespace zolvex::protocol {

// The protocols whose requests always follow the Seedance rules.
bool IsSeedanceProtocolID(std::string_view protocol_id);

// Extra "taskTypeConstraints" is true, or the lower-cased model ends with
// "seedance-2.5" / "seedance-2-5" or holds either followed by "-".
bool IsSeedance25ConstraintModel(const GenerationRequest& request);

// A non-blank Extra "draft_task_id" turns the request into "draft_to_final"
// (no prompt, no media, no "draft"); otherwise Extra "draft" true asks for
// "480p". The output options mirror the result.
GenerationRequest NormalizeVideoDraftTaskOptions(GenerationRequest request);

// The draft normalisation, then for a Seedance 2.5 constraint request the
// "adaptive" ratio and the -1 duration where frames or edited videos ask
// for them.
GenerationRequest NormalizeSeedanceTaskOptions(GenerationRequest request);

// "extend", "edit", "reference" or "" for the request's operation.
std::string SeedanceOmniTaskType(const GenerationRequest& request);

// The normalisation a protocol's create request gets: Seedance for the
// Seedance protocols and for video requests marked "taskTypeConstraints",
// the draft rules for other video requests, nothing otherwise.
GenerationRequest ApplyManifestTaskOptions(std::string_view protocol_id, GenerationRequest request);

// The body rules for a normalised request, on a create body.
void ApplySeedanceBodyFields(json::object& body, const GenerationRequest& request);

// The body hook of declared protocols: the Seedance rules for video and
// Seedance protocols, sequential image options for image requests, and the
// content list of "newapi-channel-1". A body that is not an object is left
// alone.
void ApplyManifestBodyFields(std::string_view protocol_id, RequestSpec& spec,
                             const GenerationRequest& request);

// Puts the reply's last-frame address under the metadata key
// "last_frame_url" of every video that lacks that key.
void AttachLastFrameMetadata(std::vector<MediaReference>& videos, const json::object& reply);

}  // namespace zolvex::protocol
