/*
 * Turns references to stored resources into a form the chosen provider interface can take: a kept
 * storage key, a link, or an inline data address. MediaHydrationPolicyFor derives a base policy
 * from the config and mode, and HydrateMedia has MediaPolicyForKind adjust such a policy for
 * images, videos, audio and the mask before HydrateOne applies it to each item. HydrateOne tries
 * the outcomes in a fixed order, with inlining last. The Input is edited in place, and resources
 * are reached through the runtime carried by the context. ProbeImageHeader stands apart and reads
 * size and type from the start of an image.
 */
#include "providers/generation/references/hydration.h"

#include <array>

#include "base/kernel/mime_sniff.h"
#include "base/kernel/text.h"
#include "base/platform/payload_reader.h"
#include "library/asset/body.h"
#include "library/asset/file_quota.h"
#include "library/resource/remote_import.h"
#include "providers/failure/errors.h"
#include "providers/generation/managed.h"
#include "providers/generation/media.h"
#include "providers/generation/mode.h"
#include "providers/generation/options.h"
#include "providers/generation/registry.h"
#include "providers/generation/runtime.h"
#include "providers/providerpreset/video_contract.h"

namespace zolvex::generation {
namespace {

constexpr std::string_view kResourcePrefix = "resource:";

struct HydrationDetail {};

// "<prefix><cause text>", with the cause still reachable by kind.
Error HydrationPrefixed(std::string prefix, const Error& cause) {
  return Error::WithDetail(HydrationDetail{}, prefix + cause.Text(), Error::TextMode::kMessage,
                           &cause);
}

// A listing here is only a preference: without a requirement, HydrateOne makes a public link just
// for records in object storage and inlines the others.
constexpr std::array<std::string_view, 14> kURLPreferringInterfaces = {
    "newapi",
    "xai-video",
    "claude-api",
    "grok-image",
    "novita-video",
    "minimax-video",
    "chat-completion",
    "openai-response",
    "newapi-channel-1",
    "newapi-channel-2",
    "volcengine-ark-image",
    "volcengine-ark-video",
    "volcengine-ark-agent-plan-image",
    "volcengine-ark-agent-plan-video",
};

// MiniMax and Novita are not here: both read a picture given inline as a
// data address, so a local first frame or character picture reaches them.
constexpr std::array<std::string_view, 5> kURLRequiringInterfaces = {
    "newapi",
    "newapi-channel-1",
    "newapi-channel-2",
    "volcengine-ark-video",
    "volcengine-ark-agent-plan-video",
};

template <size_t N>
bool HydrationListed(const std::array<std::string_view, N>& list, std::string_view value) {
  for (std::string_view item : list) {
    if (item == value) return true;
  }
  return false;
}

bool ImageWithMask(const Input& input) {
  return ParseGenerationMode(input.mode) == GenerationMode::kImage && input.mask.has_value();
}

// Call only after IsWorkspaceResourceKey has accepted the key; substr throws on a key shorter than
// the prefix. "resource:abc" gives "abc".
std::string ResourceIDOfKey(std::string_view storage_key) {
  return std::string(storage_key.substr(kResourcePrefix.size()));
}

// Clears the inline data so that the item carries one address, the new link.
void UseLink(Media& media, std::string link, const ResourceInfo& record) {
  media.url = std::move(link);
  media.data_url.clear();
  ApplyResourceMetadata(media, record);
}

// Reads the resource into memory and writes it to the item as a data address. An item that already
// holds inline data is left as it is, before the resource is opened.
Status InlineResource(const CallRuntime& runtime, const Context& ctx, std::string_view owner,
                      std::string_view id, Media& media) {
  if (Trim(media.data_url).starts_with("data:")) return Ok();
  auto opened = runtime.resources->Open(owner, id);
  if (!opened) return Fail(HydrationPrefixed("读取任务参考资源失败：", opened.error()));
  // The reader closes when `opened` goes out of scope, on every path.
  int64_t limit = kDefaultResourceUploadBytes;
  if (runtime.limits) {
    ZX_ASSIGN_OR_RETURN(limit, runtime.limits->ResourceUploadBytes(ctx));
  }
  // A negative limit would turn into a huge value in the size_t cast below, so it becomes 0.
  if (limit < 0) limit = 0;
  auto bytes = platform::ReadAtMost(*opened->body, static_cast<size_t>(limit),
                                    static_cast<size_t>(std::max<int64_t>(opened->info.size, 0)));
  if (!bytes) return Fail(HydrationPrefixed("读取任务参考资源失败：", bytes.error()));
  // Judged by the bytes actually read; the recorded size serves only as an argument to the read.
  if (static_cast<int64_t>(bytes->size()) > limit) {
    return Fail(failure::NewPreparationUserError(
        {"input_too_large", "任务参考资源超过 " + asset::FormatStorageLimit(limit),
         "请压缩素材或调高资源上限后重试"}));
  }
  const ResourceInfo& record = opened->info;
  // The item's own type goes ahead of the record's, and the result is normalized against the bytes
  // before it is written into the data address.
  const std::string declared = !Trim(media.mime_type).empty() ? media.mime_type : record.mime_type;
  media.mime_type = NormalizedMediaMIMEType(declared, *bytes);
  media.data_url = DataURL(media.mime_type, *bytes);
  media.bytes = static_cast<int64_t>(bytes->size());
  media.width = record.width;
  media.height = record.height;
  if (record.duration_ms > 0) media.duration_ms = record.duration_ms;
  return Ok();
}

}  // namespace

// The bare prefix is not a key, since at least one character must follow it. The match is
// case-sensitive and does no trimming.
bool IsWorkspaceResourceKey(std::string_view storage_key) {
  return storage_key.size() > kResourcePrefix.size() && storage_key.starts_with(kResourcePrefix);
}

bool PrefersMediaURLs(std::string_view interface_type, const Input& input) {
  if (ImageWithMask(input)) return false;
  if (HydrationListed(kURLPreferringInterfaces, Trim(interface_type))) return true;
  return IsGrokVideoConfig(input.config) || IsSeedanceVideoConfig(input.config) ||
         IsArkPlanVideoConfig(input.config);
}

// The first matching case decides, so the order matters. Cases that keep the storage key come
// first, then those that prefer an HTTPS link, and only then the interface lists and the adapter's
// metadata.
MediaHydrationPolicy MediaHydrationPolicyFor(const Context& ctx, const Input& input) {
  const Config& config = input.config;
  const std::string& interface_type = config.interface_type;
  MediaHydrationPolicy keep;
  keep.keep_storage_key = true;

  const GenerationMode mode = ParseGenerationMode(input.mode);
  if (config.credential_ref == "zolvex" && IsMediaMode(mode)) return keep;
  if (mode == GenerationMode::kVideo && IsZolvexVideoConfig(ctx, config)) return keep;
  if (interface_type == "full-video") return keep;
  if (RequiresZolvexHTTPReferences(ctx, config)) return keep;
  {
    // The context with the official adapter loaded is used for this upload check only; the lookup
    // further down uses the caller's context.
    const Context loaded = EnsureOfficialProtocolAdapter(ctx, interface_type);
    auto [adapter, found] = ProtocolAdapterForContext(loaded, interface_type);
    if (found && adapter && adapter->Metadata().media_upload.has_value()) return keep;
  }
  if (interface_type == "volcengine-ark-video" ||
      interface_type == "volcengine-ark-agent-plan-video") {
    MediaHydrationPolicy https;
    https.prefer_https_url = true;
    return https;
  }
  if (IsZolvexVideoConfig(ctx, config)) {
    auto contract = providerpreset::ZolvexVideoContract(config.model);
    if (contract && contract->inline_media &&
        (contract->protocol == interface_type || IsSeedanceVideoConfig(config))) {
      MediaHydrationPolicy https;
      https.prefer_https_url = true;
      // Both can be set together. HydrateOne looks at the storage key first, so the HTTPS
      // preference then has no effect on workspace resources.
      https.keep_storage_key = IsZolvexSeedancePreuploadConfig(ctx, config);
      return https;
    }
  }
  const std::string trimmed = Trim(interface_type);
  // Leaves with the default policy before the lists and the adapter are consulted.
  if (trimmed == "newapi-channel-1") return {};

  MediaHydrationPolicy policy;
  policy.prefer_url = PrefersMediaURLs(interface_type, input);
  if (HydrationListed(kURLRequiringInterfaces, trimmed)) {
    policy.require_url = true;
    policy.prefer_url = true;
  }
  auto [adapter, found] = ProtocolAdapterForContext(ctx, interface_type);
  if (found && adapter) {
    // An adapter's metadata replaces the requirement from the list in both directions. For
    // "newapi" with an adapter that needs no public links, require_url goes back to false while
    // prefer_url stays true.
    policy.require_url = adapter->Metadata().requires_public_media_urls;
    if (policy.require_url) policy.prefer_url = true;
  }
  // Comes last so that a masked image edit overrides both the lists and the adapter.
  if (ImageWithMask(input)) {
    policy.require_url = false;
    policy.prefer_url = false;
  }
  return policy;
}

// Adjusts the base policy for one kind of media. The adapter's transport is read first, then the
// config's own setting may replace it, and an unrecognized or empty transport leaves the policy as
// it came. A policy that keeps the storage key is returned untouched.
MediaHydrationPolicy MediaPolicyForKind(const Context& ctx, std::string_view kind,
                                        MediaHydrationPolicy policy, const Input& input) {
  if (policy.keep_storage_key) return policy;
  if (kind == "mask") {
    if (ParseGenerationMode(input.mode) == GenerationMode::kImage &&
        Trim(input.config.interface_type) == "openai-image") {
      return {};
    }
    // Other masks follow the image settings in both lookups below.
    kind = "image";
  }
  std::string transport;
  auto [adapter, found] = ProtocolAdapterForContext(ctx, input.config.interface_type);
  if (found && adapter) {
    const auto meta = adapter->Metadata();
    if (auto it = meta.media_transport.find(std::string(kind)); it != meta.media_transport.end()) {
      transport = it->second;
    }
  }
  // The config's setting counts only without a channel id, and "auto" or an empty value leaves the
  // adapter's choice standing. With "inline" from the adapter and "link" from the config, the
  // result is "link".
  if (input.config.channel_id.empty()) {
    const auto& own = input.config.reference_media_transport;
    if (auto it = own.find(std::string(kind));
        it != own.end() && !it->second.empty() && it->second != "auto") {
      transport = it->second;
    }
  }
  if (transport == "url" || transport == "link") {
    // "link" differs from "url" in one way: HydrateOne then skips the upload to reference storage.
    policy.direct_link_only = transport == "link";
    policy.require_url = true;
    policy.prefer_url = true;
    policy.prefer_https_url = false;
  } else if (transport == "inline") {
    policy.require_url = false;
    policy.prefer_url = false;
    policy.prefer_https_url = false;
  }
  // Placed after the transport so that it overrides even "inline" for these videos.
  if (kind == "video" && IsBytePlusVideoInput(input)) {
    policy.require_url = true;
    policy.prefer_url = true;
    policy.prefer_https_url = false;
  }
  return policy;
}

// The item's own type wins, but its byte count is replaced. Dimensions and duration change only
// when the record has positive values, so a record with width 0 keeps the item's width.
void ApplyResourceMetadata(Media& media, const ResourceInfo& record) {
  const std::string own = Trim(media.mime_type);
  media.mime_type = !own.empty() ? own : Trim(record.mime_type);
  media.bytes = record.size;
  if (record.width > 0) media.width = record.width;
  if (record.height > 0) media.height = record.height;
  if (record.duration_ms > 0) media.duration_ms = record.duration_ms;
}

Status HydrateOne(const Context& ctx, const Clock& clock, std::string_view owner, Media* media,
                  const MediaHydrationPolicy& policy) {
  if (media == nullptr) return Ok();
  // Media outside the workspace is never rewritten. It is refused only when a link is required and
  // either address holds inline data.
  if (!IsWorkspaceResourceKey(media->storage_key)) {
    if (policy.require_url &&
        (Trim(media->data_url).starts_with("data:") || Trim(media->url).starts_with("data:"))) {
      return Fail(
          "当前渠道暂不支持直接使用本地素材，请使用可访问的 HTTPS "
          "素材链接，或选择支持本地素材的渠道");
    }
    return Ok();
  }
  auto [runtime, present] = RuntimeFromContext(ctx);
  if (!present || !runtime.resources) return Fail("读取任务参考资源失败：资源端口未接入");
  const ResourcePort& resources = *runtime.resources;
  const std::string id = ResourceIDOfKey(media->storage_key);
  auto record = resources.Lookup(owner, id);
  if (!record) return Fail(HydrationPrefixed("读取任务参考资源失败：", record.error()));
  // Checked ahead of every outcome, so even a kept storage key refers to a resource that is ready.
  if (record->status != "ready") {
    return Fail(failure::NewPreparationUserError(
        {"input_inaccessible", "任务参考资源尚未上传完成", "请等待素材导入完成后重试"}));
  }
  const bool local = resources.LocalMode();
  if (local && record->UsesObjectStorage()) {
    return Fail(
        failure::NewPreparationUserError({"input_inaccessible", "本地工作区检测到旧的远程素材记录",
                                          "请重新导入到本地资源目录后重试"}));
  }
  // Both addresses are cleared so the storage key remains the only reference. No link is made and
  // no bytes are read.
  if (policy.keep_storage_key) {
    media->data_url.clear();
    media->url.clear();
    ApplyResourceMetadata(*media, *record);
    return Ok();
  }
  // In local mode a required link can come from reference storage. If that storage is disabled,
  // control falls through to the steps below; if its state cannot be read or the upload fails,
  // hydration stops.
  if (local && policy.require_url && !policy.direct_link_only && runtime.reference_storage) {
    auto enabled = runtime.reference_storage->Enabled();
    if (!enabled) {
      return Fail(failure::NewRequestPreparationError(
          failure::NewReferenceStoragePreparationError(enabled.error())));
    }
    if (*enabled) {
      auto link = runtime.reference_storage->Upload(ctx, owner, id);
      if (!link) {
        return Fail(failure::NewRequestPreparationError(
            failure::NewReferenceStoragePreparationError(link.error())));
      }
      UseLink(*media, std::move(*link), *record);
      return Ok();
    }
  }
  const TimePoint expires = clock.Now() + kReferenceLinkLifetime;
  if (policy.prefer_https_url) {
    // A failure to get an HTTPS link is not an error here; the remaining rules decide instead.
    if (auto link = resources.HTTPSPublicURL(*record, expires)) {
      UseLink(*media, std::move(*link), *record);
      return Ok();
    }
  }
  if (policy.require_url || (policy.prefer_url && record->UsesObjectStorage())) {
    if (local && policy.require_url) {
      return Fail("当前模型协议要求公网素材地址，本地工作区请改用支持内嵌素材的模型");
    }
    auto link = resources.PublicURL(*record, expires);
    if (!link) return Fail(HydrationPrefixed("生成参考素材地址失败：", link.error()));
    UseLink(*media, std::move(*link), *record);
    return Ok();
  }
  return InlineResource(runtime, ctx, owner, id, *media);
}

// Works on at most the first 2 MiB (2 × 1,048,576 = 2,097,152 bytes). If the dimensions cannot be
// found there, the error is returned and no type is determined.
Result<ImageHeader> ProbeImageHeader(platform::PayloadReader& reader) {
  constexpr size_t kHeaderBytes = size_t{2} << 20;
  ZX_ASSIGN_OR_RETURN(std::string head, platform::ReadAtMost(reader, kHeaderBytes));
  if (head.size() > kHeaderBytes) head.resize(kHeaderBytes);
  asset::BytesBody body(head);
  ZX_ASSIGN_OR_RETURN(auto size, resource::ImageHeaderDimensions(body));
  ImageHeader out;
  out.width = size.first;
  out.height = size.second;
  const std::string_view view(head);
  // The explicit length 4 is needed because both signatures contain a zero byte. Without it the
  // second would shrink to "MM" and match unrelated data.
  if (view.starts_with(std::string_view("II*\0", 4)) ||
      view.starts_with(std::string_view("MM\0*", 4))) {
    out.mime_type = "image/tiff";
  } else if (std::string sniffed = DetectContentType(view.substr(0, 512));
             sniffed.starts_with("image/")) {
    // Drops parameters after a semicolon: "image/png; x=1" becomes "image/png". Content not
    // recognized as an image leaves the type at its default.
    out.mime_type = ToLowerAscii(Trim(sniffed.substr(0, sniffed.find(';'))));
  }
  return out;
}

// Stops at the first failure, and items handled before it keep their changes, so an Input from a
// failed call may be partly hydrated.
Status HydrateMedia(const Context& ctx, const Clock& clock, std::string_view owner, Input* input,
                    const MediaHydrationPolicy& policy) {
  if (input == nullptr) return Ok();
  struct Group {
    std::string_view kind;
    std::string_view label;
    std::vector<Media>* items;
  };
  const std::array<Group, 3> groups = {{
      {"image", "参考图片", &input->reference_images},
      {"video", "参考视频", &input->reference_videos},
      {"audio", "参考音频", &input->reference_audios},
  }};
  for (const Group& group : groups) {
    // Starts from the caller's policy for each group, so one kind's adjustments do not carry over
    // to the next.
    const MediaHydrationPolicy kind_policy = MediaPolicyForKind(ctx, group.kind, policy, *input);
    for (size_t i = 0; i < group.items->size(); ++i) {
      Status s = HydrateOne(ctx, clock, owner, &(*group.items)[i], kind_policy);
      if (!s) {
        // Positions in messages count from 1: a failure at index 0 of the images reads "参考图片 1："
        // followed by the cause.
        return Fail(HydrationPrefixed(std::string(group.label) + " " + std::to_string(i + 1) + "：",
                                      s.error()));
      }
    }
  }
  if (input->mask) {
    const MediaHydrationPolicy mask_policy = MediaPolicyForKind(ctx, "mask", policy, *input);
    ZX_RETURN_IF_ERROR(HydrateOne(ctx, clock, owner, &*input->mask, mask_policy));
  }
  return Ok();
}

}  // namespace zolvex::generation
