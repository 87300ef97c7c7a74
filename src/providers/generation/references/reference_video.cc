/*
 * Fills in the media facts of an Input in two passes. The first copies stored facts onto
 * references that point at workspace resources, measuring those that lack them; the second loads
 * the bytes of each reference video for Seedance 2 configurations and hands them to the runtime's
 * probe. Seedance2VideoProbe leads back here: it reads the dimensions, works out the average frame
 * rate from the MP4 boxes and applies the rate window. The first failure ends the work, and facts
 * already written to the Input stay there.
 */
#include "providers/generation/references/reference_video.h"

#include <fmt/format.h>

#include <array>
#include <bit>
#include <cmath>
#include <optional>

#include "base/kernel/app_error.h"
#include "base/kernel/text.h"
#include "base/platform/payload_reader.h"
#include "media/playback/mp4.h"
#include "providers/failure/errors.h"
#include "providers/generation/managed.h"
#include "providers/generation/media.h"
#include "providers/generation/references/hydration.h"
#include "providers/modelcatalog/seedance.h"

namespace zolvex::generation {
namespace {

// The padded base64 length of 200 MiB, plus room for the data URL header.
constexpr size_t kProbedDataURLMaxChars = 279'620'524;

// Carries no data; it only gives prefixed errors a detail type of their own.
struct VideoMetaDetail {};

// Puts the prefix before the cause's text to form the message, and passes the cause along as well.
Error VideoMetaPrefixed(std::string prefix, const Error& cause) {
  return Error::WithDetail(VideoMetaDetail{}, prefix + cause.Text(), Error::TextMode::kMessage,
                           &cause);
}

// 400 "invalid_argument": the user can fix the file.
Error InvalidReferenceVideo(std::string message) {
  return NewAppError(400, std::move(message)).ToError();
}

// Reads big-endian, so bytes 00 00 75 30 give 30000. The cast to unsigned char keeps bytes from
// 0x80 up from being sign-extended. There is no bounds check: the caller must have made sure that
// at + 4 lies within data.
uint32_t ReadBe32(std::string_view data, size_t at) {
  auto u = reinterpret_cast<const unsigned char*>(data.data() + at);
  return (uint32_t(u[0]) << 24) | (uint32_t(u[1]) << 16) | (uint32_t(u[2]) << 8) | u[3];
}

// Looks only at boxes directly inside [start, end) and does not descend into them.
std::optional<playback::BoxSpan> FirstBoxOf(std::string_view data, size_t start, size_t end,
                                            std::string_view type) {
  for (const auto& box : playback::Boxes(data, start, end)) {
    if (box.type == type) return box;
  }
  return std::nullopt;
}

// The box must come from the same data. For a full box the payload still begins with the version
// and flags word, so field offsets in this code count from there.
std::string_view PayloadOf(std::string_view data, const playback::BoxSpan& box) {
  return data.substr(box.body, box.end - box.body);
}

// The payload of the box reached by `path` from [start, end), each step the
// first box of its type; empty when a step is missing.
std::string_view PathPayload(std::string_view data, size_t start, size_t end,
                             std::initializer_list<std::string_view> path) {
  std::optional<playback::BoxSpan> box;
  for (std::string_view type : path) {
    box = FirstBoxOf(data, start, end, type);
    if (!box) return {};
    // Narrows the range to the inside of the box just found, so the next type is searched among
    // its children only.
    start = box->body;
    end = box->end;
  }
  return box ? PayloadOf(data, *box) : std::string_view{};
}

// a + b, false when it would not fit.
bool AddSamples(uint64_t& a, uint64_t b) {
  // Tested before adding, since an unsigned sum would wrap silently. On false, a is unchanged.
  if (a > UINT64_MAX - b) return false;
  a += b;
  return true;
}

// The 32-bit field of a full box at offset 20 (version 1) or 12.
std::optional<uint32_t> VersionedField(std::string_view payload) {
  if (payload.empty()) return std::nullopt;
  // Two time fields precede the wanted one: 4 + 8 + 8 = 20 with 64-bit times, 4 + 4 + 4 = 12 with
  // 32-bit ones. The same offsets reach the timescale in mdhd and the track ID in tkhd.
  const size_t at = payload[0] == 1 ? 20 : 12;
  if (payload.size() < at + 4) return std::nullopt;
  return ReadBe32(payload, at);
}

Status NeedsMetadataError() {
  return Fail(failure::NewPreparationUserError({"input_inaccessible",
                                                "参考素材缺少时长或尺寸，媒体检查服务不可用",
                                                "请重新导入素材后重试"}));
}

// Copies the stored facts of one resource to its media entry, asking the metadata port first when
// the record lacks what its kind needs. The storage key must start with "resource:", which the
// caller checks.
Status MeasureResource(const Context& ctx, const ResourcePort& resources, std::string_view user_id,
                       Media& media) {
  const std::string id = media.storage_key.substr(std::string_view("resource:").size());
  auto found = resources.Lookup(user_id, id);
  if (!found) return Fail(VideoMetaPrefixed("读取任务参考资源失败：", found.error()));
  ResourceInfo record = std::move(*found);
  if (record.status != "ready") {
    return Fail(failure::NewPreparationUserError(
        {"input_inaccessible", "任务参考资源尚未上传完成", "请等待素材导入完成后重试"}));
  }
  // Audio needs a duration, video a duration and both dimensions. Images never take this route;
  // their size comes from the header read further down.
  const bool needs_measuring =
      (record.kind == "audio" && record.duration_ms <= 0) ||
      (record.kind == "video" &&
       (record.duration_ms <= 0 || record.width <= 0 || record.height <= 0));
  if (needs_measuring) {
    const auto* measure = ResourceMetadataOf(&resources);
    if (measure == nullptr) return NeedsMetadataError();
    auto measured = measure->EnsureMetadata(ctx, user_id, id);
    if (!measured) return Fail(VideoMetaPrefixed("检查参考素材失败：", measured.error()));
    // The measured record replaces the old one whole, so the copying below sees the new facts.
    record = std::move(*measured);
  }
  // Unknown values in the record do not erase what the media already holds; the byte size below is
  // copied regardless.
  if (record.duration_ms > 0) media.duration_ms = record.duration_ms;
  if (record.width > 0) media.width = record.width;
  if (record.height > 0) media.height = record.height;
  media.bytes = record.size;
  if ((media.width <= 0 || media.height <= 0) && record.LooksLikeImage(&media)) {
    // Best effort: a header that cannot be read leaves the size unknown.
    if (auto opened = resources.Open(user_id, id); opened && opened->body) {
      if (auto header = ProbeImageHeader(*opened->body)) {
        // Each dimension is filled only if still unknown, so a known width is kept when just the
        // height is missing.
        if (media.width <= 0) media.width = header->width;
        if (media.height <= 0) media.height = header->height;
      }
    }
  }
  return Ok();
}

// The bytes of the n-th reference video, or nullopt for a remote address.
Result<std::optional<std::string>> ProbedVideoBytes(const CallRuntime& runtime,
                                                    std::string_view user_id, const Media& media,
                                                    int n) {
  // n counts from 1, as shown to the user.
  const std::string unreadable = fmt::format("第 {} 个参考视频无法读取或超过 200MB，请重新导入", n);
  if (IsWorkspaceResourceKey(media.storage_key)) {
    if (!runtime.resources) return Fail("读取任务参考资源失败：资源端口未接入");
    const std::string id = media.storage_key.substr(std::string_view("resource:").size());
    auto opened = runtime.resources->Open(user_id, id);
    if (!opened || !opened->body) {
      return Fail(fmt::format("第 {} 个参考视频无法读取，请重新导入", n));
    }
    auto bytes =
        platform::ReadAtMost(*opened->body, static_cast<size_t>(kProbedReferenceVideoMaxBytes));
    if (!bytes || static_cast<int64_t>(bytes->size()) > kProbedReferenceVideoMaxBytes) {
      return Fail(InvalidReferenceVideo(unreadable));
    }
    return std::optional<std::string>(std::move(*bytes));
  }
  // The data URL is preferred; the plain URL is used only when the first is blank.
  const std::string source = !Trim(media.data_url).empty() ? Trim(media.data_url) : Trim(media.url);
  if (!source.starts_with("data:")) return std::optional<std::string>();
  // Checked on the encoded text so that an oversized video is refused before it is decoded. 200
  // MiB is 209,715,200 bytes, or 279,620,268 base64 characters, which leaves 256 for the header.
  if (source.size() > kProbedDataURLMaxChars) {
    return Fail(InvalidReferenceVideo(fmt::format("第 {} 个参考视频文件不能超过 200MB", n)));
  }
  auto decoded = DecodeProviderDataURL(source);
  // The decoded size needs its own check: a short header leaves part of those 256 characters free
  // for bytes beyond the limit.
  if (!decoded || static_cast<int64_t>(decoded->bytes.size()) > kProbedReferenceVideoMaxBytes) {
    return Fail(InvalidReferenceVideo(unreadable));
  }
  return std::optional<std::string>(std::move(decoded->bytes));
}

}  // namespace

bool SeedanceFrameRatePreflight(const Config& config) {
  const std::string& protocol = config.interface_type;
  // On any other interface the window does not apply, even if the model belongs to the Seedance 2
  // family.
  if (protocol != "volcengine-ark-video" && protocol != "volcengine-ark-agent-plan-video") {
    return false;
  }
  return modelcatalog::IsSeedance2Family(protocol, config.model);
}

Status ReferenceVideoFrameRateError(int index, double fps, const Config& config) {
  // Comes first, so where the window does not apply even an unreadable rate of 0 is accepted.
  if (!SeedanceFrameRatePreflight(config)) return Ok();
  // 0 is what ReferenceVideoEncoding returns when it cannot measure. NaN must be caught here,
  // because both comparisons below would be false for it and let it through.
  if (!std::isfinite(fps) || fps <= 0) {
    return Fail(InvalidReferenceVideo(
        fmt::format("第 {} 个参考视频帧率无法读取，请重新导出 MP4/MOV 后上传", index + 1)));
  }
  // The margin of a millionth absorbs floating-point rounding at the two ends. 24000/1001, about
  // 23.976, is still refused.
  if (fps < 23.999999 || fps > 60.000001) {
    return Fail(InvalidReferenceVideo(fmt::format(
        "第 {} 个参考视频平均帧率为 {:.3f} FPS，需要 24–60 FPS；请将参考视频重新导出为 24–60 "
        "FPS 后再提交",
        index + 1, fps)));
  }
  return Ok();
}

// Adds up the runs of one track over all moof boxes. A damaged run gives zeros for the whole sum,
// not the part counted so far, so a caller never gets a rate from half a count.
FragmentSamples ReferenceFragmentSamples(std::string_view mp4, uint32_t track_id) {
  const auto top = playback::Boxes(mp4, 0, mp4.size());
  // 0 stands for no default; a run that needs one then ends the count.
  uint64_t default_duration = 0;
  for (const auto& box : top) {
    if (box.type != "moov") continue;
    if (auto mvex = FirstBoxOf(mp4, box.body, box.end, "mvex")) {
      for (const auto& trex : playback::Boxes(mp4, mvex->body, mvex->end)) {
        if (trex.type != "trex") continue;
        std::string_view p = PayloadOf(mp4, trex);
        if (p.size() < 16) continue;
        // There is no break, so if several trex boxes name the track the last one counts.
        if (ReadBe32(p, 4) == track_id) default_duration = ReadBe32(p, 12);
      }
    }
    break;
  }
  FragmentSamples sum;
  for (const auto& moof : top) {
    if (moof.type != "moof") continue;
    for (const auto& traf : playback::Boxes(mp4, moof.body, moof.end)) {
      if (traf.type != "traf") continue;
      const auto children = playback::Boxes(mp4, traf.body, traf.end);
      std::string_view tfhd;
      for (const auto& child : children) {
        if (child.type == "tfhd") {
          tfhd = PayloadOf(mp4, child);
          break;
        }
      }
      // A fragment whose header is missing, too short or for another track is skipped without
      // spoiling the sum.
      if (tfhd.size() < 8 || ReadBe32(tfhd, 4) != track_id) continue;
      const uint32_t tf_flags = ReadBe32(tfhd, 0) & 0xFFFFFF;
      uint64_t duration_default = default_duration;
      // The fragment's own default duration overrides the one from trex. It follows the optional
      // fields: with both flags below set it sits at 8 + 8 + 4 = 20.
      if (tf_flags & 0x000008) {
        size_t at = 8;
        if (tf_flags & 0x000001) at += 8;
        if (tf_flags & 0x000002) at += 4;
        if (tfhd.size() < at + 4) return {};
        duration_default = ReadBe32(tfhd, at);
      }
      for (const auto& child : children) {
        if (child.type != "trun") continue;
        std::string_view run = PayloadOf(mp4, child);
        if (run.size() < 8) return {};
        const uint32_t flags = ReadBe32(run, 0) & 0xFFFFFF;
        const uint64_t count = ReadBe32(run, 4);
        // Version and flags plus the sample count take 8 bytes; the data offset and the first
        // sample's flags add 4 each when present.
        uint64_t header = 8;
        if (flags & 0x000001) header += 4;
        if (flags & 0x000004) header += 4;
        if (run.size() < header) return {};
        // Each of the four per-sample flags adds one 4-byte field to every record. Flags 0x301
        // have two of them set, so a record is 8 bytes.
        const uint64_t record = 4 * static_cast<uint64_t>(std::popcount(flags & 0x000F00u));
        // count is below 2^32 and record at most 16, so the product fits in 64 bits. The check
        // above keeps the subtraction from wrapping.
        if (count * record > run.size() - header) return {};
        if (flags & 0x000100) {
          for (uint64_t i = 0; i < count; ++i) {
            // The duration is the first field of a record when present, so stepping by the record
            // size is enough.
            const uint32_t d = ReadBe32(run, static_cast<size_t>(header + i * record));
            if (d == 0 || !AddSamples(sum.duration, d)) return {};
          }
        } else if (count > 0) {
          // Here the count is not bounded by the bytes of the run, but both factors come from
          // 32-bit fields, so the product cannot overflow.
          if (duration_default == 0 || !AddSamples(sum.duration, count * duration_default)) {
            return {};
          }
        }
        if (!AddSamples(sum.samples, count)) return {};
      }
    }
  }
  return sum;
}

// Rate = timescale * samples / duration. The sample table gives a first value, and the movie
// fragments are then added to both sums and the rate worked out again.
double ReferenceVideoEncoding(std::string_view mp4) {
  std::optional<playback::BoxSpan> moov = FirstBoxOf(mp4, 0, mp4.size(), "moov");
  if (!moov) return 0;
  std::optional<playback::BoxSpan> video;
  for (const auto& trak : playback::Boxes(mp4, moov->body, moov->end)) {
    if (trak.type != "trak") continue;
    std::string_view hdlr = PathPayload(mp4, trak.body, trak.end, {"mdia", "hdlr"});
    // The handler type follows the version word and one more 4-byte field, hence offset 8.
    if (hdlr.size() >= 12 && hdlr.substr(8, 4) == "vide") {
      video = trak;
      break;
    }
  }
  if (!video) return 0;
  auto timescale = VersionedField(PathPayload(mp4, video->body, video->end, {"mdia", "mdhd"}));
  if (!timescale) return 0;
  std::string_view stts =
      PathPayload(mp4, video->body, video->end, {"mdia", "minf", "stbl", "stts"});
  if (stts.size() < 8) return 0;
  const uint64_t entries = ReadBe32(stts, 4);
  // Dividing the space left by 8 bytes per entry bounds the loop, so a huge entry count cannot
  // lead to reads past the table.
  if (entries > (stts.size() - 8) / 8) return 0;
  uint64_t samples = 0, duration = 0;
  for (uint64_t i = 0; i < entries; ++i) {
    const size_t at = static_cast<size_t>(8 + i * 8);
    const uint64_t count = ReadBe32(stts, at);
    const uint64_t delta = ReadBe32(stts, at + 4);
    // Samples that take no time would inflate the rate, so the table counts as unmeasurable.
    if (count > 0 && delta == 0) return 0;
    if (!AddSamples(samples, count) || !AddSamples(duration, count * delta)) return 0;
  }
  double rate = 0;
  // Entries of 10 samples at 20 and 10 at 10 with timescale 600 give 600 * 20 / 300 = 40. An empty
  // table, as in a fragmented file, leaves 0 for now.
  if (duration > 0 && *timescale != 0) {
    rate = static_cast<double>(*timescale) * static_cast<double>(samples) /
           static_cast<double>(duration);
  }
  if (*timescale != 0) {
    if (auto track_id = VersionedField(PathPayload(mp4, video->body, video->end, {"tkhd"}))) {
      const FragmentSamples fragments = ReferenceFragmentSamples(mp4, *track_id);
      // If either sum would overflow, the rate from the table alone stands. Fragment sums of zero
      // give that same rate again.
      if (AddSamples(samples, fragments.samples) && AddSamples(duration, fragments.duration) &&
          duration > 0) {
        rate = static_cast<double>(*timescale) * static_cast<double>(samples) /
               static_cast<double>(duration);
      }
    }
  }
  return rate;
}

Status ApplySeedance2VideoProbe(const Config& config, int index, Media& media,
                                std::string_view video_bytes) {
  const playback::VideoFacts facts = playback::ProbeGeneratedVideoMedia(video_bytes);
  if (facts.width <= 0 || facts.height <= 0) {
    return Fail(InvalidReferenceVideo(
        fmt::format("第 {} 个参考视频尺寸无法读取，请重新导出 MP4/MOV 后导入", index + 1)));
  }
  // Written before the rate check, so a video refused for its rate still has its dimensions set,
  // but not its duration.
  media.width = facts.width;
  media.height = facts.height;
  ZX_RETURN_IF_ERROR(
      ReferenceVideoFrameRateError(index, ReferenceVideoEncoding(video_bytes), config));
  if (facts.duration_ms > 0) media.duration_ms = facts.duration_ms;
  return Ok();
}

Status Seedance2VideoProbe::ProbeSeedance2Video(const Config& config, int index, Media& media,
                                                std::string_view video_bytes) const {
  return ApplySeedance2VideoProbe(config, index, media, video_bytes);
}

Status HydrateVideoReferenceMetadata(const Context& ctx, std::string_view user_id, Input* input) {
  if (input == nullptr) return Ok();
  auto [runtime, present] = RuntimeFromContext(ctx);
  // The order of the groups decides which error is reported when several references are bad.
  for (std::vector<Media>* group :
       {&input->reference_images, &input->reference_videos, &input->reference_audios}) {
    for (Media& media : *group) {
      if (!media.storage_key.starts_with("resource:")) continue;
      // Checked only once a resource reference turns up, so input without any works without a
      // resource port.
      if (!runtime.resources) return Fail("读取任务参考资源失败：资源端口未接入");
      ZX_RETURN_IF_ERROR(MeasureResource(ctx, *runtime.resources, user_id, media));
    }
  }
  const Config& config = input->config;
  // These configurations skip the reading of video bytes; the resource pass above has already run
  // for them.
  if (!modelcatalog::IsSeedance2Family(config.interface_type, config.model) ||
      config.credential_ref == "zolvex" || IsZolvexSeedancePreuploadConfig(ctx, config)) {
    return Ok();
  }
  for (size_t i = 0; i < input->reference_videos.size(); ++i) {
    Media& media = input->reference_videos[i];
    const int n = static_cast<int>(i) + 1;
    ZX_ASSIGN_OR_RETURN(std::optional<std::string> bytes,
                        ProbedVideoBytes(runtime, user_id, media, n));
    // A remote address is skipped before the probe port is required, so input with only remote
    // videos passes without one.
    if (!bytes) continue;
    if (!runtime.probe) return Fail("参考视频无法校验，请重新导入");
    ZX_RETURN_IF_ERROR(
        runtime.probe->ProbeSeedance2Video(config, static_cast<int>(i), media, *bytes));
    // The length of the bytes actually read replaces any earlier size, once the probe has accepted
    // the video.
    media.bytes = static_cast<int64_t>(bytes->size());
  }
  return Ok();
}

}  // namespace zolvex::generation
