// The media operations: `media.overview`, `media.inspect` and `media.check`
// (one handler, RunMedia, bound to the operation id) and `media.review`.
// A call names a canvas and one node or asset of it; the reference is
// resolved to exactly one stored resource, whose bytes are copied into a
// private work folder under a 90-second deadline, hashed (the hash is the
// medium's version, the handshake between overview and the later reads),
// identified, probed and read (media/mediaread/read.h). Nothing survives a call:
// the folder goes on every path.
//
// The workspace opens stored media and asks the review model through two
// optional capabilities of the bound domain, looked for at the moment of
// use. Handlers run on the operation's thread; the only other thread is
// the watcher that closes a stalled source at the deadline, joined before
// the call returns.
#pragma once

#include <boost/json/value.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agents/ops/ports.h"
#include "agents/ops/registry.h"
#include "base/kernel/context.h"
#include "base/kernel/error.h"
#include "media/editing/renderer.h"
#include "media/mediaread/records.h"

namespace zolvex::ops {

// Optional domain capability: the user's stored resource as a stream. The
// stream's Close may be called from another thread while a Read waits and
// must end that read.
class MediaSourceOpener {
 public:
  virtual ~MediaSourceOpener() = default;
  virtual Result<std::unique_ptr<editing::SourceStream>> OpenMediaResource(
      const Context& ctx, std::string_view user_id, std::string_view resource_id) = 0;
};

// What the review model said about a clip.
struct MediaReviewObservation {
  std::string model;
  std::string request_id;
  std::string observations;
  boost::json::value usage;  // null when the provider sent none
};

// Optional domain capability: one review of a clip by the workspace's
// multimodal review model; refusals are operation errors.
class MediaReviewer {
 public:
  virtual ~MediaReviewer() = default;
  virtual Result<MediaReviewObservation> ReviewMedia(const Context& ctx,
                                                     const mediaread::MediaPart& clip,
                                                     std::string_view question) = 0;
};

// The parameters of the three reading operations.
struct MediaEvidenceRequest {
  std::optional<int64_t> start_ms;
  std::optional<int64_t> end_ms;
  std::vector<std::string> modes;
  bool checks = false;
  template <class F>
  void Fields(F& f) {
    f("startMs", start_ms);
    f("endMs", end_ms);
    f("modes", modes);
    f("checks", checks);
  }
};

struct MediaArgs {
  std::string zadavu_id;
  std::string node_id;
  std::string asset_id;
  std::string resource_id;
  std::string expected_version;
  int64_t start_ms = 0;
  int64_t end_ms = 0;
  std::string mode;
  std::optional<MediaEvidenceRequest> evidence;
  std::optional<mediaread::MediaImageCrop> image_crop;
  template <class F>
  void Fields(F& f) {
    f("zadavuId", zadavu_id);
    f("nodeId", node_id);
    f("assetId", asset_id);
    f("resourceId", resource_id);
    f("expectedVersion", expected_version);
    f("startMs", start_ms);
    f("endMs", end_ms);
    f("mode", mode);
    f("evidence", evidence);
    f("imageCrop", image_crop);
  }
};

// The deadline of one media call: 90 s. Tests may shorten it.
std::chrono::milliseconds MediaReadDeadline();
void SetMediaReadDeadline(std::chrono::milliseconds deadline);

// Adds every resource id referenced in the value: "resourceId" strings
// that are not blank (kept as written), and the resource locators of
// "storageKey" and "content" strings, at any depth.
void CollectMediaResourceIDs(const boost::json::value& value, std::set<std::string>& out);
// The ids of a JSON document, sorted and without repeats; the parser's
// error for text that is not JSON.
Result<std::vector<std::string>> ReferencedMediaResourceIDs(std::string_view document);

// The one resource of the canvas's node or of the asset (optionally the
// named one of several); operation errors.
Result<std::string> ResolveMediaResource(OpContext& ctx, std::string_view zadavu_id,
                                         std::string_view node_id, std::string_view asset_id,
                                         std::string_view resource_id);
// The MIME type of the resolved resource, for an assistant attachment.
Result<std::string> ValidateMediaReference(Domain* domain, std::string_view user_id,
                                           std::string_view zadavu_id, std::string_view node_id,
                                           std::string_view asset_id, std::string_view resource_id);

// The handler of the three reads, run as `op`.
Result<mediaread::MediaResult> RunMediaRead(OpContext& ctx, std::string_view op,
                                            std::string_view params);
Result<boost::json::value> RunMedia(OpContext& ctx, std::string_view op, std::string_view params);
// The handler of `media.review`.
Result<boost::json::value> RunMediaReview(OpContext& ctx, std::string_view params);

// A refusal of the media reads as the operation error it stands for;
// other errors through AsError.
zolvex::Error MediaOpError(const zolvex::Error& e);

}  // namespace zolvex::ops
