// Smart erasing of videos (subtitles, watermarks, privacy masking) runs
// only on the managed service. This file holds what the application needs
// of it before the erase tools themselves are in the program: which kind
// of erase a request asks for (ResolveSmartEraseSpec, the managed
// operation, default model, prompt and active stage of each kind) and the
// erase request the routes decode (SubtitleEraseRequest).
//
// Pure functions; safe from any thread.
#pragma once

#include <boost/json/fwd.hpp>
#include <string>
#include <string_view>

#include "generation/types.h"
#include "kernel/error.h"

namespace zolvex::generation {

struct SmartEraseSpec {
  std::string erase_type;         // "subtitle", "watermark", "privacy"
  std::string managed_operation;  // "subtitle_erase", "watermark_erase", "privacy_protect"
  std::string default_model;
  std::string prompt;
  std::string active_stage;
};

// The kind the options' erase type names (trimmed, any case); without
// one, the kind the model selects ("video-privacy-protect",
// "video-watermark-erase"), else subtitles.
SmartEraseSpec ResolveSmartEraseSpec(const SubtitleEraseOptions& options, std::string_view model);

// The task operation of an erase of that kind: "media.video." and the
// managed operation.
std::string SmartEraseTaskOperation(const SmartEraseSpec& spec);

// The stage a running erase task shows: by its operation ("subtitle_erase"
// or "media.video.subtitle_erase", and the watermark and privacy ones),
// else by its model alone.
std::string SmartEraseStageForTask(std::string_view operation, std::string_view model);

// The erase request of the erase routes. Its maximum video size is never
// read from a body: the capability check fills it.
struct SubtitleEraseRequest {
  std::string resource_id;  // "resourceId"
  std::string channel_id;   // "channelId"
  SubtitleEraseOptions options;
  std::string client_operation_id;  // "clientOperationId"
  std::string project_id;           // "projectId"
  std::string node_id;              // "nodeId"
};

// A JSON object with the keys of SubtitleEraseRequest; a member of the
// wrong type is an error naming it.
Result<SubtitleEraseRequest> DecodeSubtitleEraseRequest(const boost::json::value& value);

}  // namespace zolvex::generation
