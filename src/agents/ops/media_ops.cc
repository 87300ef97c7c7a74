/*
 * Checks and runs agent requests to look into images, video and audio tied to a canvas node or an
 * asset. ResolveMediaResource turns the caller's target into one resource id that the target
 * really refers to, and RunMediaRead copies that resource into a work folder, probes it and reads
 * it. One deadline covers opening, copying, probing and reading, with SourceWatcher closing a
 * stalled stream. A caller starts with media.overview to learn the version, which media.inspect
 * and media.check then demand. RunMedia wraps the result as JSON.
 */
#include "agents/ops/media_ops.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "agents/ops/error.h"
#include "agents/ops/params.h"
#include "base/kernel/json.h"
#include "base/kernel/text.h"
#include "media/mediaread/command.h"
#include "media/mediaread/image.h"
#include "media/mediaread/read.h"
#include "media/mediaread/source.h"
#include "store/locator/locators.h"

namespace zolvex::ops {

namespace media_internal {

// Atomic because it can be set while reads run on other threads. RunMediaRead loads it once per
// call, so a change touches only reads that start their deadline later.
std::atomic<int64_t> deadline_ms{90'000};

constexpr char kInvalidCrop[] = "图片局部范围必须位于原图内，且只能用于图片的零区间 frames 检查";
constexpr char kCropNeedsImage[] = "局部图片检查仅适用于图片素材";
// The size is spelled out in the text, while the test uses mediaread::kMaxSourceBytes; the two
// have to change together.
constexpr char kMediaSourceTooLarge[] = "当前媒体检查支持 256 MiB 以内的素材";
// Inclusive, so an interval of exactly 15 seconds passes. The refusal text in RunMediaRead repeats
// the number.
constexpr int64_t kEvidenceLimitMs = 15'000;

// Closes the source when the call's deadline passes first, so a stalled
// read ends; told to stop and joined when the call ends.
class SourceWatcher {
 public:
  // The thread starts inside the initializer list, which works because the mutex, condition and
  // flag are declared, and so built, before it. The stream must outlive this object, as only a raw
  // pointer is kept.
  SourceWatcher(const Context& deadline, editing::SourceStream* stream)
      : thread_([this, deadline, stream] {
          std::unique_lock lock(mu_);
          if (!deadline.Wait(cv_, lock, [this] { return finished_; })) {
            // The mutex guards finished_ alone, so it is let go before a Close that may take time.
            lock.unlock();
            (void)stream->Close();
          }
        }) {}
  ~SourceWatcher() {
    {
      // Setting the flag under the lock keeps the watcher from missing it between testing the
      // condition and going to sleep. The flag is what ends the thread: its lambda takes no stop
      // token, so the join would otherwise last until the deadline.
      std::lock_guard lock(mu_);
      finished_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool finished_ = false;
  std::jthread thread_;  // last: joined before the state above goes
};

// "check" is not among the modes a caller may name, which lets RunMediaRead use that word as its
// own marker in the list of reads.
bool IsEvidenceMode(std::string_view m) { return m == "frames" || m == "video" || m == "audio"; }

}  // namespace media_internal

std::chrono::milliseconds MediaReadDeadline() {
  using namespace media_internal;
  return std::chrono::milliseconds(deadline_ms.load());
}
void SetMediaReadDeadline(std::chrono::milliseconds deadline) {
  using namespace media_internal;
  deadline_ms.store(deadline.count());
}

// A refusal found in the error keeps its own code, reason and message; anything else takes the
// general conversion. Errors from mediaread calls come through here, those from the domain through
// MapDomainError.
zolvex::Error MediaOpError(const zolvex::Error& e) {
  if (const mediaread::Refusal* r = mediaread::FindRefusal(e)) {
    return MakeError(r->code, r->reason, r->message);
  }
  return AsError(e);
}

// Walks the tree with its own stack, so deep nesting does not use up the call stack. The stack
// holds pointers into value, which must stay unchanged during the walk. The set drops repeated ids
// and sorts them.
void CollectMediaResourceIDs(const boost::json::value& value, std::set<std::string>& out) {
  std::vector<const boost::json::value*> stack{&value};
  while (!stack.empty()) {
    const boost::json::value* v = stack.back();
    stack.pop_back();
    if (v->is_array()) {
      for (const auto& item : v->get_array()) stack.push_back(&item);
      continue;
    }
    if (!v->is_object()) continue;
    for (const auto& member : v->get_object()) {
      const std::string_view key = member.key();
      const boost::json::value& m = member.value();
      if (m.is_string()) {
        const std::string_view text = m.get_string();
        // Only strings directly under these keys count. In {"content":["x"]} the array is walked,
        // but "x" has no key of its own and is skipped. A resourceId is taken whole, while the
        // other two keys must yield an id through the locator.
        if (key == "resourceId" && !Trim(text).empty()) out.insert(std::string(text));
        if (key == "storageKey" || key == "content") {
          std::string id = locator::ResourceID(text);
          if (!id.empty()) out.insert(std::move(id));
        }
      }
      stack.push_back(&m);
    }
  }
}

Result<std::vector<std::string>> ReferencedMediaResourceIDs(std::string_view document) {
  ZX_ASSIGN_OR_RETURN(boost::json::value parsed, ParseJson(document));
  std::set<std::string> ids;
  CollectMediaResourceIDs(parsed, ids);
  return std::vector<std::string>(ids.begin(), ids.end());
}

// Ties a resource to the caller in steps: the canvas must load for this user, the node must be in
// it or the asset must be owned, and the resource must be named inside that node or asset.
Result<std::string> ResolveMediaResource(OpContext& ctx, std::string_view zadavu_id,
                                         std::string_view node_id, std::string_view asset_id,
                                         std::string_view resource_id) {
  // The two tests are equal when both ids are given or both are missing, so this demands exactly
  // one of them.
  if (Trim(zadavu_id).empty() || node_id.empty() == asset_id.empty()) {
    return zolvex::Fail(
        InvalidArg("invalid_media_target", "指定 zadavuId 和一个 nodeId 或 assetId"));
  }
  if (ctx.domain == nullptr) {
    return zolvex::Fail(Unsupported("media_unavailable", "当前工作区不支持媒体检查"));
  }
  auto text = ctx.domain->UserZadavuProject(ctx.user_id, zadavu_id);
  if (!text) return zolvex::Fail(MapDomainError(text.error()));
  auto document = ParseJsonObject(*text);
  if (!document) return zolvex::Fail(AsError(document.error()));

  boost::json::value target;
  if (!node_id.empty()) {
    const boost::json::value* nodes = JsonFind(*document, "nodes");
    bool found = false;
    if (nodes && nodes->is_array()) {
      for (const auto& n : nodes->get_array()) {
        if (!n.is_object()) continue;
        const boost::json::value* id = JsonFind(n.get_object(), "id");
        if (id && id->is_string() && std::string_view(id->get_string()) == node_id) {
          // Copies the node, so target no longer depends on the parsed document.
          target = n;
          found = true;
          break;
        }
      }
    }
    if (!found) {
      return zolvex::Fail(MakeError(kPermissionDenied, "node_not_in_zadavu", "节点不属于指定画布"));
    }
  } else {
    auto asset = ctx.domain->OwnedAsset(ctx.user_id, asset_id);
    if (!asset) {
      if (IsNotFoundError(asset.error())) {
        return zolvex::Fail(MakeError(kNotFound, "asset_not_found", "素材不存在"));
      }
      return zolvex::Fail(MapDomainError(asset.error()));
    }
    auto payload = ParseJson(asset->payload_json);
    if (!payload) {
      return zolvex::Fail(
          MakeError(kPreconditionFailed, "media_reference_unreadable", "素材引用无法读取"));
    }
    target = std::move(*payload);
  }
  std::set<std::string> ids;
  CollectMediaResourceIDs(target, ids);
  // A named resource must be among those collected. Without a name the target must hold exactly
  // one: a node with r1 and r2 fails unless the caller says which, and a node with none fails too.
  if (!resource_id.empty()) {
    if (ids.contains(std::string(resource_id))) return std::string(resource_id);
    return zolvex::Fail(
        MakeError(kPermissionDenied, "media_not_referenced", "这个资源未关联到指定素材或节点"));
  }
  if (ids.size() == 1) return *ids.begin();
  return zolvex::Fail(
      InvalidArg("media_resource_required", "目标必须有一个媒体资源，或指定其关联的 resourceId"));
}

// Fills only the two context members that ResolveMediaResource reads. That call also refuses a
// null domain, so it has to come before domain is dereferenced here.
Result<std::string> ValidateMediaReference(Domain* domain, std::string_view user_id,
                                           std::string_view zadavu_id, std::string_view node_id,
                                           std::string_view asset_id,
                                           std::string_view resource_id) {
  OpContext ctx;
  ctx.user_id = std::string(user_id);
  ctx.domain = domain;
  ZX_ASSIGN_OR_RETURN(std::string id,
                      ResolveMediaResource(ctx, zadavu_id, node_id, asset_id, resource_id));
  ZX_ASSIGN_OR_RETURN(model::Resource resource, domain->OwnedReadyResource(user_id, id));
  return resource.mime_type;
}

Result<mediaread::MediaResult> RunMediaRead(OpContext& ctx, std::string_view op,
                                            std::string_view params) {
  using namespace media_internal;
  MediaArgs args;
  ZX_RETURN_IF_ERROR(DecodeParams(params, args));
  // A crop goes only with a still picture: media.inspect, mode empty or "frames", and both times
  // at zero.
  if (args.image_crop && (op != "media.inspect" || !(args.mode.empty() || args.mode == "frames") ||
                          args.start_ms != 0 || args.end_ms != 0 || !args.image_crop->Valid())) {
    return zolvex::Fail(InvalidArg("invalid_image_crop", kInvalidCrop));
  }
  if (args.evidence) {
    const MediaEvidenceRequest& e = *args.evidence;
    if (op != "media.overview" || !e.start_ms || !e.end_ms || e.modes.empty() ||
        e.modes.size() > 3) {
      return zolvex::Fail(
          InvalidArg("invalid_media_evidence",
                     "仅 overview 支持 evidence，明确提供 startMs、endMs 和1至3种模式"));
    }
    // Start and order are tested before the subtraction, so the difference can't overflow. 2000 to
    // 17000 passes at exactly 15000 ms; 2000 to 17001 and 5000 to 5000 are refused.
    if (!(0 <= *e.start_ms && *e.start_ms < *e.end_ms &&
          *e.end_ms - *e.start_ms <= kEvidenceLimitMs)) {
      return zolvex::Fail(
          InvalidArg("invalid_media_interval", "证据区间必须为明确的正区间，每次最多15秒"));
    }
    // Holds views into the strings of e.modes, which outlive it. A failed insert means the mode
    // was named twice.
    std::set<std::string_view> seen;
    for (const std::string& m : e.modes) {
      if (!IsEvidenceMode(m) || !seen.insert(m).second) {
        return zolvex::Fail(
            InvalidArg("invalid_media_evidence", "证据模式只能为不重复的 frames、video、audio"));
      }
    }
  }
  ZX_ASSIGN_OR_RETURN(
      std::string resource_id,
      ResolveMediaResource(ctx, args.zadavu_id, args.node_id, args.asset_id, args.resource_id));
  auto resource = ctx.domain->OwnedReadyResource(ctx.user_id, resource_id);
  if (!resource) return zolvex::Fail(MapDomainError(resource.error()));
  // Tested on the recorded size, before any bytes are opened or copied.
  if (resource->size > mediaread::kMaxSourceBytes) {
    return zolvex::Fail(MakeError(kPreconditionFailed, "media_too_large", kMediaSourceTooLarge));
  }
  bool is_image =
      resource->mime_type.starts_with("image/") || ToLowerAscii(resource->kind) == "image";
  // These types say nothing about the content, so the final word on is_image may wait until the
  // file is copied and its header can be read.
  const bool unsure =
      resource->mime_type.empty() || resource->mime_type == "application/octet-stream";
  // Turns down a crop of a known non-image before the costly copy; unsure types get the same test
  // after the header is read.
  if (args.image_crop && !is_image && !unsure) {
    return zolvex::Fail(InvalidArg("invalid_image_crop", kCropNeedsImage));
  }
  auto* opener = PortsOf(ctx.domain).media_opener;
  if (opener == nullptr) {
    return zolvex::Fail(Unsupported("media_unavailable", "当前工作区不支持媒体检查"));
  }

  // Released in the reverse order of their making: the work folder, the
  // watcher, the stream, then the deadline.
  const Context deadline = ctx.ctx.WithTimeout(MediaReadDeadline());
  struct CancelAtEnd {
    const Context& c;
    ~CancelAtEnd() { c.Cancel(); }
  } cancel_at_end{deadline};
  auto stream = opener->OpenMediaResource(deadline, ctx.user_id, resource_id);
  if (!stream) return zolvex::Fail(MapDomainError(stream.error()));
  // Opening can succeed and still give no stream, so both layers are tested before the pointer is
  // used.
  if (!*stream) {
    return zolvex::Fail(MakeError(kPreconditionFailed, "media_unavailable", "媒体暂时无法读取"));
  }
  struct CloseAtEnd {
    editing::SourceStream* s;
    ~CloseAtEnd() { (void)s->Close(); }
  } close_at_end{stream->get()};
  // Made after close_at_end, so its thread is joined before that guard closes the stream. Past the
  // deadline Close runs twice, once from each, but not at the same time.
  SourceWatcher watcher(deadline, stream->get());
  auto folder = mediaread::WorkFolder::Create();
  if (!folder) return zolvex::Fail(MediaOpError(folder.error()));
  auto copied = mediaread::CopySource(deadline, **stream, *folder);
  if (!copied) return zolvex::Fail(MediaOpError(copied.error()));
  if (!mediaread::SelfContainedMedia(copied->path)) {
    return zolvex::Fail(Unsupported("media_format_unsupported",
                                    "当前检查支持常见图片、MP4、WebM、WAV、MP3、OGG 和 FLAC 文件"));
  }
  // A picture too large to accept is still a picture. Counting it as one keeps it on the image
  // path through the probe below.
  if (!is_image && unsure) {
    auto header = mediaread::ImageConfig(copied->path);
    is_image = header || header.error().Is(mediaread::kErrPictureTooLarge);
  }
  if (args.image_crop && !is_image) {
    return zolvex::Fail(InvalidArg("invalid_image_crop", kCropNeedsImage));
  }
  if (op == "media.inspect" || op == "media.check") {
    if (args.expected_version.empty()) {
      return zolvex::Fail(
          InvalidArg("media_version_required", "先读取 overview，再提供 expectedVersion"));
    }
    // Compares with the version of the bytes just copied, so times and crops chosen from an older
    // overview are not applied to changed content. The error carries the current version.
    if (args.expected_version != copied->version) {
      return zolvex::Fail(MakeError(kConflict, "stale_media_version",
                                    "素材内容已变化，请重新读取 overview",
                                    {{"currentVersion", copied->version}}));
    }
  }
  auto facts = mediaread::ProbeMediaFacts(deadline, copied->path, is_image, {});
  if (!facts) {
    // Has to come before the is_image test, or an oversized picture would be reported as an
    // unsupported format.
    if (facts.error().Is(mediaread::kErrPictureTooLarge)) {
      return zolvex::Fail(
          MakeError(kPreconditionFailed, "media_too_large", "图片像素超过 3200 万上限"));
    }
    if (is_image) {
      return zolvex::Fail(Unsupported("media_format_unsupported",
                                      "当前图片检查支持 PNG、JPEG、WebP、GIF、BMP 和 TIFF 文件"));
    }
    return zolvex::Fail(MakeError(kPreconditionFailed, "media_probe_failed",
                                  "无法检查媒体，请确认 ffprobe 已安装且素材可读取"));
  }

  mediaread::PreparedMedia media;
  media.source_path = copied->path;
  media.work_dir = folder->path();
  media.source.zadavu_id = args.zadavu_id;
  media.source.node_id = args.node_id;
  media.source.asset_id = args.asset_id;
  media.source.resource_id = resource_id;
  media.source.version = copied->version;
  media.facts = *facts;
  media.is_image = is_image;
  media.args = {args.start_ms, args.end_ms, args.mode, args.image_crop};

  // With evidence, an overview turns into one media.inspect read per mode, plus a media.check if
  // asked for; the plain overview read below is not run.
  if (op == "media.overview" && args.evidence) {
    const MediaEvidenceRequest& e = *args.evidence;
    std::vector<std::string> reads = e.modes;
    // Goes last, and modes is known to be non-empty, so the first read is an inspect. Modes
    // "frames" and "audio" with checks give three reads.
    if (e.checks) reads.push_back("check");
    media.args.start_ms = *e.start_ms;
    media.args.end_ms = *e.end_ms;
    mediaread::MediaResult merged;
    auto check_total = [&]() -> Status {
      if (mediaread::DecodedSize(merged.content) > mediaread::kMediaPartLimit) {
        return zolvex::Fail(MakeError(kPreconditionFailed, "media_part_too_large",
                                      "媒体证据总量过大，请缩小检查区间或减少模式"));
      }
      return Ok();
    };
    for (size_t i = 0; i < reads.size(); ++i) {
      // Runs before each read, so once the merged parts exceed the limit no further read begins.
      // The call after the loop covers the last one.
      ZX_RETURN_IF_ERROR(check_total());
      const bool check = reads[i] == "check";
      media.args.mode = check ? "" : reads[i];
      auto one = media.Read(deadline, check ? "media.check" : "media.inspect");
      if (!one) return zolvex::Fail(MediaOpError(one.error()));
      // The first result is taken whole and becomes the base; later reads only add to it.
      if (i == 0) {
        merged = std::move(*one);
        continue;
      }
      // A check gives its measurements and its note, which replaces the earlier one, but no
      // content parts. Later inspect reads give only their parts, in the order the modes were
      // asked for.
      if (check) {
        merged.black_intervals = std::move(one->black_intervals);
        merged.mean_db = one->mean_db;
        merged.peak_db = one->peak_db;
        merged.silence_intervals = std::move(one->silence_intervals);
        merged.silence_detection = one->silence_detection;
        merged.note = std::move(one->note);
      } else {
        for (auto& part : one->content) merged.content.push_back(std::move(part));
      }
    }
    ZX_RETURN_IF_ERROR(check_total());
    // Lists what was read, with "check" at the end if it ran. The move is fine because reads is
    // not used again.
    merged.evidence = std::move(reads);
    return merged;
  }
  auto result = media.Read(deadline, op);
  if (!result) return zolvex::Fail(MediaOpError(result.error()));
  return std::move(*result);
}

// Keeps the JSON form apart from the read, so RunMediaRead can hand its typed result to other
// callers.
Result<boost::json::value> RunMedia(OpContext& ctx, std::string_view op, std::string_view params) {
  ZX_ASSIGN_OR_RETURN(mediaread::MediaResult result, RunMediaRead(ctx, op, params));
  return boost::json::value(mediaread::ToJson(result));
}

}  // namespace zolvex::ops
