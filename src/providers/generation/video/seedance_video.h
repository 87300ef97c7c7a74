// Seedance video models served through an OpenAI-style task interface: one
// JSON submission to "/videos", polls of "/videos/<id>" until the job ends,
// then the download of the video (and of the provider's last frame, when it
// named one). The Seedance rules the Ark plan runner shares live here too:
// the task options handed to the built-in Seedance option rules, the audio,
// draft and last-frame switches, and the ordering of first and last frames.
//
// A body that cannot be built fails before anything is sent. A submission
// whose answer was lost may have started a paid job: it ends in
// "提交结果尚未确认：…" and is never sent again.
//
// Stateless; one call runs on the task's worker.
#pragma once

#include <boost/json/fwd.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/kernel/context.h"
#include "base/kernel/error.h"
#include "providers/generation/delivery/video_poll.h"
#include "providers/generation/json_map.h"
#include "providers/generation/types.h"
#include "providers/protocol/types.h"

namespace zolvex::generation {

// The "/videos" submission. Empty texts and lists, a zero duration, an
// unset audio flag and false switches are left out of the JSON.
struct SeedanceVideosRequest {
  std::string omni_reference_task_type;
  std::string model;  // always written
  std::string prompt;
  std::string aspect_ratio;
  std::string resolution;  // a draft continuation only
  int64_t duration = 0;    // -1 lets the provider choose and is written
  std::optional<bool> generate_audio;
  bool draft = false;
  std::string draft_task_id;
  bool return_last_frame = false;
  std::string image_url;
  std::vector<std::string> reference_image_urls;
  std::vector<std::string> image_urls;  // frame-ordered
  std::vector<std::string> reference_videos;
  std::vector<std::string> reference_audios;

  // The body with its keys in the provider's documented order.
  boost::json::object ToJson() const;
};

// {"mode": "video", "video": artifact, with "lastFrame" when the provider
// named one}. Managed configurations run on the managed legacy video road.
zolvex::Result<JsonMap> RunSeedanceVideosTask(const Context& ctx, Input& input,
                                              VideoPollPolicy policy);

zolvex::Result<SeedanceVideosRequest> SeedanceVideosRequestBody(const Input& input);

// The request the built-in Seedance option rules normalise: the model, the
// normalised ratio and duration, the edit operation, one reference per
// image (its Seedance role only) and one empty reference per video.
protocol::GenerationRequest SeedanceTaskOptions(const Input& input);

// The image values (one per reference image, in order) with the configured
// start frame first and end frame next; empty without frame settings or for
// a reference-to-video edit.
zolvex::Result<std::vector<std::string>> VideoFrameImageURLs(const std::vector<std::string>& values,
                                                             const Input& input);

// A reference video or audio as "/videos" takes it: its data URL, else a
// data:, asset:// or public http(s) address.
zolvex::Result<std::string> SeedanceVideosMediaURL(const Media& media);

// The switches both Seedance runners send.
//
// An explicit "true"/"false" setting; otherwise true when there is no video
// capability or it supports generated audio; otherwise unset.
std::optional<bool> SeedanceGenerateAudio(const Input& input);
// A draft was asked for and the capability (or, without one, a Seedance
// 2.5 model) allows drafts.
bool SeedanceDraftRequested(const Input& input);
// The last frame was asked for and the capability returns one.
bool SeedanceReturnLastFrame(const Input& input);

}  // namespace zolvex::generation
