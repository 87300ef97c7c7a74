#include "providers/modelcatalog/seedance.h"

#include <algorithm>
#include <boost/url/parse.hpp>

#include "base/kernel/text.h"
#include "base/kernel/utf8.h"
#include "providers/modelcatalog/ascii_fold.h"
#include "providers/providerpreset/managed_service.h"
#include "system/channelurl/join.h"

namespace zolvex::modelcatalog {

namespace {

constexpr int64_t kMiB = 1048576;

constexpr std::string_view kSeedance2Protocols[] = {
    "newapi",
    "openai",
    "full-video",
    "openai-videos",
    "newapi-channel-1",
    "newapi-channel-2",
    "video-generations-json",
    "seedance-videos-compatible",
    "volcengine-ark-video",
    "volcengine-ark-agent-plan-video",
};

// The trimmed id's last "/"-separated segment, lower-cased into a buffer
// that only spills to the heap for unusually long ids.
class LastSegment {
 public:
  explicit LastSegment(std::string_view model) {
    std::string_view id = TrimSpace(model);
    if (size_t slash = id.rfind('/'); slash != std::string_view::npos) id.remove_prefix(slash + 1);
    char* out = buffer_;
    if (id.size() > sizeof buffer_) {
      heap_.resize(id.size());
      out = heap_.data();
    }
    for (size_t i = 0; i < id.size(); ++i) out[i] = FoldAscii(id[i]);
    view_ = std::string_view(out, id.size());
  }
  LastSegment(const LastSegment&) = delete;
  LastSegment& operator=(const LastSegment&) = delete;
  operator std::string_view() const { return view_; }

 private:
  char buffer_[96];
  std::string heap_;
  std::string_view view_;
};

bool ConsumePrefix(std::string_view& s, std::string_view prefix) {
  if (!s.starts_with(prefix)) return false;
  s.remove_prefix(prefix.size());
  return true;
}

// The rest after "seedance-2" followed by "." or "-", with an optional
// "doubao-" or "dreamina-" before it; nullopt when the segment does not
// start that way.
std::optional<std::string_view> AfterSeedance2(std::string_view s, bool allow_doubao) {
  if (!ConsumePrefix(s, "dreamina-") && allow_doubao) ConsumePrefix(s, "doubao-");
  if (!ConsumePrefix(s, "seedance-2")) return std::nullopt;
  if (s.empty() || (s[0] != '.' && s[0] != '-')) return std::nullopt;
  s.remove_prefix(1);
  return s;
}

bool EndsWord(std::string_view rest) { return rest.empty() || rest[0] == '-'; }

}  // namespace

bool IsVolcengineArkVideoProtocol(std::string_view protocol) {
  return protocol == "volcengine-ark-video" || protocol == "volcengine-ark-agent-plan-video";
}

bool IsSeedance2Family(std::string_view protocol, std::string_view model) {
  std::string_view p = TrimSpace(protocol);
  if (std::find(std::begin(kSeedance2Protocols), std::end(kSeedance2Protocols), p) ==
      std::end(kSeedance2Protocols))
    return false;
  return ContainsFolded(TrimSpace(model), "seedance-2");
}

bool IsSeedance25Model(std::string_view model) {
  LastSegment seg(model);
  std::optional<std::string_view> rest = AfterSeedance2(seg, true);
  return rest && rest->starts_with("5") && EndsWord(rest->substr(1));
}

bool IsSeedance2FastOrMiniModel(std::string_view model) {
  LastSegment seg(model);
  std::optional<std::string_view> rest = AfterSeedance2(seg, true);
  if (!rest || !ConsumePrefix(*rest, "0-")) return false;
  return (ConsumePrefix(*rest, "fast") || ConsumePrefix(*rest, "mini")) && EndsWord(*rest);
}

bool IsNativeDreaminaSeedance(std::string_view protocol, std::string_view model) {
  if (!IsVolcengineArkVideoProtocol(protocol)) return false;
  LastSegment seg(model);
  std::string_view s = seg;
  if (!ConsumePrefix(s, "dreamina-")) return false;
  std::optional<std::string_view> rest = AfterSeedance2(s, false);
  return rest && !rest->empty() && ((*rest)[0] == '0' || (*rest)[0] == '5') &&
         EndsWord(rest->substr(1));
}

bool SeedanceMaterialLibraryHost(std::string_view base_url) {
  std::string cleaned = channelurl::CleanBase(base_url);
  auto url = boost::urls::parse_uri(cleaned);
  if (!url) return false;
  return ToLowerAscii(url->host_name()) == providerpreset::kManagedHost;
}

bool IsOpaqueVideoAssetURL(std::string_view url) {
  std::string_view rest = TrimSpace(url);
  if (!ConsumePrefix(rest, "asset://") || rest.empty()) return false;
  return std::all_of(rest.begin(), rest.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  });
}

bool ReferenceDurationIsOpaqueAsset(const MediaRef& ref) {
  return ref.duration_ms == 0 && !ref.storage_key.starts_with("resource:") &&
         IsOpaqueVideoAssetURL(ref.url);
}

bool HasServerVideoCapability(const TaskConfig& config) {
  return config.video_capabilities_version &&
         !TrimSpace(*config.video_capabilities_version).empty();
}

VideoReferenceConfig OverlayOfficialSeedance2References(bool seedance25, VideoReferenceConfig r) {
  r.max_images = seedance25 ? 30 : 9;
  r.max_videos = r.max_audios = seedance25 ? 10 : 3;
  r.max_video_duration = r.max_audio_duration = seedance25 ? 30 : 15;
  r.max_video_total_duration = r.max_audio_total_duration = seedance25 ? 30 : 15;
  r.min_video_duration = 2;
  r.min_audio_duration = 2.0;
  if (r.max_image_bytes < 1) r.max_image_bytes = 30 * kMiB;
  r.max_video_bytes = 200 * kMiB;
  r.max_audio_bytes = 15 * kMiB;
  r.min_image_width = r.min_image_height = r.min_video_width = r.min_video_height = 300;
  r.max_image_width = r.max_image_height = r.max_video_width = r.max_video_height = 6000;
  r.min_image_aspect = r.min_video_aspect = 0.4;
  r.max_image_aspect = r.max_video_aspect = 2.5;
  r.min_video_pixels = kSeedanceMinVideoPixels;
  r.max_video_pixels = kSeedanceMaxVideoPixels;
  return r;
}

std::optional<VideoCapabilityConfig> TightenedVideoCapability(
    const std::optional<VideoCapabilityConfig>& video, const TaskConfig& config) {
  if (HasServerVideoCapability(config) || !video) return video;
  VideoCapabilityConfig copy = *video;
  if (IsSeedance2Family(config.interface_type, config.model)) {
    bool v25 = IsSeedance25Model(config.model);
    VideoReferenceConfig official = OverlayOfficialSeedance2References(v25, {});
    VideoReferenceConfig& r = copy.references;
    auto fill = [](auto& field, auto value) {
      if (field <= 0) field = value;
    };
    fill(r.min_image_width, official.min_image_width);
    fill(r.max_image_width, official.max_image_width);
    fill(r.min_image_height, official.min_image_height);
    fill(r.max_image_height, official.max_image_height);
    fill(r.min_image_aspect, official.min_image_aspect);
    fill(r.max_image_aspect, official.max_image_aspect);
    fill(r.min_video_width, official.min_video_width);
    fill(r.max_video_width, official.max_video_width);
    fill(r.min_video_height, official.min_video_height);
    fill(r.max_video_height, official.max_video_height);
    fill(r.min_video_aspect, official.min_video_aspect);
    fill(r.max_video_aspect, official.max_video_aspect);
    fill(r.min_video_pixels, official.min_video_pixels);
    fill(r.max_video_pixels, official.max_video_pixels);
    fill(r.min_video_duration, official.min_video_duration);
    fill(r.max_video_total_duration, official.max_video_total_duration);
    fill(r.max_audio_total_duration, official.max_audio_total_duration);
    if (v25) copy.task_type_constraints = true;
  }
  TightenSeedanceDocumentedRouteLimits(copy, config);
  return copy;
}

void TightenSeedanceDocumentedRouteLimits(VideoCapabilityConfig& video, const TaskConfig& config) {
  if (!IsSeedance2Family(config.interface_type, config.model)) return;
  TightenSeedanceOutputDuration(video.duration);
  if (video.references.min_audio_duration < 2) video.references.min_audio_duration = 2;
}

void TightenSeedanceOutputDuration(VideoDurationConfig& d) {
  if (d.selection == "enum") {
    std::vector<int64_t> kept;
    for (int64_t v : d.values)
      if (v == -1 || v >= 4) kept.push_back(v);
    d.values = kept;
    if (kept.empty()) return;
    if (std::find(kept.begin(), kept.end(), d.default_value) != kept.end()) return;
    d.default_value = kept[0] == -1 && kept.size() > 1 ? kept[1] : kept[0];
    return;
  }
  if (d.continuous && d.fractional_min > 0 && d.fractional_min < 4) d.fractional_min = 4;
  if (d.min < 4) d.min = 4;
  if (d.default_value < 4) d.default_value = 4;
}

void ApplySeedanceDocumentedVideoPixelFloor(VideoReferenceConfig& r, const TaskConfig& config) {
  if (HasServerVideoCapability(config) || r.min_video_pixels != kSeedanceMinVideoPixels ||
      r.max_video_pixels != kSeedanceMaxVideoPixels ||
      !IsSeedance2Family(config.interface_type, config.model))
    return;
  if (IsVolcengineArkVideoProtocol(config.interface_type) ||
      SeedanceMaterialLibraryHost(config.base_url) ||
      ToLowerAscii(Trim(config.channel_id)) == "zolvex")
    r.min_video_pixels = kSeedanceRelaxedMinVideoPixels;
}

}  // namespace zolvex::modelcatalog
