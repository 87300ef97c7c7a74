// Seedance video tasks on Ark plan endpoints (a base address under
// "/api/plan/v3"): one JSON submission to "/contents/generations/tasks"
// whose references travel as typed content items with roles, polls of
// "/contents/generations/tasks/<id>" until the job ends, then the download
// of the video and of the optional last frame. The Seedance rules (image
// roles, task options, normalisers, audio and last-frame switches) are the
// "/videos" runner's.
//
// Messages name the provider "火山方舟" on the Ark video interfaces and
// "Seedance" otherwise. A submission whose answer was lost may have
// started a paid job: it ends in "提交结果尚未确认：…" and is never sent
// again.
//
// Stateless; one call runs on the task's worker.
#pragma once

#include <boost/json/fwd.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/kernel/context.h"
#include "base/kernel/error.h"
#include "providers/generation/delivery/video_poll.h"
#include "providers/generation/json_map.h"
#include "providers/generation/types.h"

namespace zolvex::generation {

// The Ark plan submission. Empty texts, a zero duration, unset flags and
// false switches are left out; "model", "content" and "resolution" are
// always written.
struct SeedanceAgentPlanRequest {
  std::string omni_reference_task_type;
  std::string model;
  std::vector<JsonMap> content;
  std::string ratio;
  std::string resolution;
  int64_t duration = 0;  // -1 lets the provider choose and is written
  std::optional<bool> generate_audio;
  std::optional<bool> watermark;
  bool draft = false;
  bool return_last_frame = false;

  // The body with its keys in the provider's documented order.
  boost::json::object ToJson() const;
};

// {"mode": "video", "video": artifact, with "lastFrame" when the provider
// named one}. The policy is used as it comes.
zolvex::Result<JsonMap> RunSeedanceAgentPlanVideoTask(const Context& ctx, Input& input,
                                                      const VideoPollPolicy& policy);

// The content items: the single draft-continuation item of a draft's final
// version, else the prompt, the images with their roles, the videos and the
// audios; "请输入视频提示词或连接参考素材" when there is nothing to send.
zolvex::Result<std::vector<JsonMap>> SeedanceContent(const Input& input);

// A reference as Ark takes it: a public http(s), asset:// or data: address
// first, else its data URL.
zolvex::Result<std::string> MediaReferenceURL(const Media& media);

}  // namespace zolvex::generation
