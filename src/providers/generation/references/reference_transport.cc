/*
 * Decides whether a request's references can be handed over by address, judging from its
 * configuration, the ports in the context and each reference's key or URL. ValidateMediaTransport
 * checks the transport map, then runs the BytePlus video check, then walks images, videos, audio
 * and the mask under the hydration policy for each kind. A workspace resource can be reached
 * through public resource links or enabled reference storage, while other media must carry a
 * suitable address of their own. A failure in an earlier stage returns at once, so its error hides
 * whatever later stages would have listed.
 */
#include "providers/generation/references/reference_transport.h"

#include <array>
#include <boost/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/kernel/app_error.h"
#include "base/kernel/text.h"
#include "providers/generation/options.h"
#include "providers/generation/references/hydration.h"
#include "providers/generation/runtime.h"
#include "system/outbound/url.h"

namespace zolvex::generation {
namespace {

namespace json = boost::json;

constexpr std::array<std::string_view, 3> kTransportKinds = {"image", "video", "audio"};
constexpr std::array<std::string_view, 5> kTransportValues = {"auto", "inline", "url", "link", ""};

// Compares byte for byte, so "url" matches the list of values and "URL" does not.
template <size_t N>
bool TransportOneOf(const std::array<std::string_view, N>& list, std::string_view value) {
  for (std::string_view item : list) {
    if (item == value) return true;
  }
  return false;
}

AppError TransportError(int status, std::string reason, std::string message) {
  AppError e = NewAppError(status, std::move(message));
  e.reason = std::move(reason);
  return e;
}

// The user sees the fixed message while the underlying error travels along as the cause, for code
// that inspects the chain.
Error StorageSettingsUnreadable(const Error& cause) {
  AppError e = TransportError(500, "internal", "参考素材对象存储配置无法读取，请检查存储设置");
  e.cause = cause;
  return e.ToError();
}

Error ReferencesUnreachable(std::string message, json::array entries) {
  AppError e = TransportError(400, "reference_media_requires_url", std::move(message));
  e.details = std::make_shared<const json::object>(
      json::object{{"requiredReferences", std::move(entries)}});
  return e.ToError();
}

std::string JoinListed(const std::vector<std::string>& listed) {
  std::string out;
  for (size_t i = 0; i < listed.size(); ++i) {
    if (i > 0) out += "、";
    out += listed[i];
  }
  return out;
}

// An absolute https address with a host and no user information.
bool IsReachableHTTPS(std::string_view text) {
  // Judges the written form of the address alone. Media that carry just a data URL have nothing
  // here to parse into an https address and so count as unreachable.
  auto url = outbound::ParseURL(Trim(text));
  return url && url->scheme == "https" && !url->host.empty() && !url->has_userinfo;
}

// "asset://<id>" and nothing more.
bool IsProviderAssetAddress(std::string_view text) {
  auto url = outbound::ParseURL(Trim(text));
  return url && url->scheme == "asset" && !url->host.empty() && !url->has_userinfo &&
         url->path.empty() && !url->has_query && !url->has_fragment;
}

// False when the runtime has no resource port, so a context without ports falls through to the
// reference storage question.
bool HasPublicResourceLinks(const CallRuntime& runtime) {
  return runtime.resources && !runtime.resources->LocalMode();
}

}  // namespace

Status ValidateBytePlusVideoTransport(const Context& ctx, const Input& input) {
  if (!IsBytePlusVideoInput(input)) return Ok();
  // Inline video is refused only while no channel id is set. With one, this map entry is not
  // consulted here and the videos go straight to the reachability loop.
  if (input.config.channel_id.empty() && !input.reference_videos.empty()) {
    auto it = input.config.reference_media_transport.find("video");
    if (it != input.config.reference_media_transport.end() && it->second == "inline") {
      return Fail(TransportError(
          400, "invalid_reference_transport",
          "BytePlus 参考视频不支持直接传素材，请将视频传输方式改为自动、对象存储或在线链接"));
    }
  }
  auto [runtime, present] = RuntimeFromContext(ctx);
  // The policy depends on the kind and the input, not on a single video, so it is worked out once
  // ahead of the loop.
  const MediaHydrationPolicy video_policy =
      MediaPolicyForKind(ctx, "video", MediaHydrationPolicyFor(ctx, input), input);
  std::vector<std::string> listed;
  json::array entries;
  for (size_t i = 0; i < input.reference_videos.size(); ++i) {
    const Media& video = input.reference_videos[i];
    bool reachable = false;
    if (IsWorkspaceResourceKey(video.storage_key)) {
      // Under a direct_link_only policy a workspace video stays unreachable in this check,
      // whichever ports the runtime has.
      if (!video_policy.direct_link_only) {
        if (HasPublicResourceLinks(runtime)) {
          reachable = true;
        } else if (runtime.reference_storage) {
          auto enabled = runtime.reference_storage->Enabled();
          // Unreadable settings end the check with a 500, because calling the video unreachable
          // would blame the request for a storage problem.
          if (!enabled) return Fail(StorageSettingsUnreadable(enabled.error()));
          reachable = *enabled;
        }
      }
    } else {
      reachable = IsReachableHTTPS(video.url) || IsProviderAssetAddress(video.url);
    }
    if (reachable) continue;
    // The message counts from 1 and the details from 0: the fourth video is shown as 4 and sent as
    // index 3.
    listed.push_back("参考视频 " + std::to_string(i + 1));
    entries.push_back(json::object{{"kind", "video"}, {"index", static_cast<int64_t>(i)}});
  }
  if (listed.empty()) return Ok();
  return Fail(
      ReferencesUnreachable("BytePlus 无法直接读取本地参考视频：" + JoinListed(listed) +
                                "。请改用可公开访问的 HTTPS 视频链接或 BytePlus 素材 ID（asset://"
                                "），或切换支持本地视频的渠道。图片和音频可以继续使用本地文件",
                            std::move(entries)));
}

Status ValidateMediaTransport(const Context& ctx, const Input& input) {
  // This return comes before the map check, so even a map with unknown kinds or values passes for
  // this credential.
  if (input.config.credential_ref == "zolvex") return Ok();
  for (const auto& [kind, value] : input.config.reference_media_transport) {
    if (!TransportOneOf(kTransportKinds, kind) || !TransportOneOf(kTransportValues, value)) {
      return Fail(
          TransportError(400, "invalid_reference_transport", "参考素材传输方式无效，请重新选择"));
    }
  }
  // Runs after the map check, so an unknown kind or value is reported ahead of the BytePlus rules.
  ZX_RETURN_IF_ERROR(ValidateBytePlusVideoTransport(ctx, input));

  auto [runtime, present] = RuntimeFromContext(ctx);
  const MediaHydrationPolicy policy = MediaHydrationPolicyFor(ctx, input);
  const bool byteplus = IsBytePlusVideoInput(input);
  // Empty means not asked yet, which differs from an answer of false. Two workspace images that
  // both need storage cause one Enabled call, and the second reuses the answer.
  std::optional<bool> storage_enabled;  // asked once per validation

  // Lets one loop serve the four sources. The mask needs two kinds: its policy is looked up as
  // "mask", but the details report it as "image" with the mask flag set. The items pointer borrows
  // from the input and must not outlive it.
  struct Group {
    std::string_view label;
    std::string_view detail_kind;
    std::string_view policy_kind;
    bool mask;
    const Media* items;
    size_t count;
  };
  const Media* mask = input.mask ? &*input.mask : nullptr;
  const std::array<Group, 4> groups = {{
      {"参考图片", "image", "image", false, input.reference_images.data(),
       input.reference_images.size()},
      {"参考视频", "video", "video", false, input.reference_videos.data(),
       input.reference_videos.size()},
      {"参考音频", "audio", "audio", false, input.reference_audios.data(),
       input.reference_audios.size()},
      {"遮罩", "image", "mask", true, mask, mask ? size_t{1} : size_t{0}},
  }};

  std::vector<std::string> listed;
  json::array entries;
  for (const Group& group : groups) {
    // Also keeps the null items pointer of an absent mask from being read.
    if (group.count == 0) continue;
    const MediaHydrationPolicy kind_policy =
        MediaPolicyForKind(ctx, group.policy_kind, policy, input);
    // A kind that needs no URL, or whose policy keeps the storage key, is left out of the check
    // whatever its media look like.
    if (!kind_policy.require_url || kind_policy.keep_storage_key) continue;
    for (size_t i = 0; i < group.count; ++i) {
      const Media& media = group.items[i];
      const bool resource = IsWorkspaceResourceKey(media.storage_key);
      if (byteplus && group.policy_kind == "video" && !resource) continue;
      bool reachable = false;
      if (resource) {
        // Public links are tried first, so storage is not asked when they exist. Here
        // direct_link_only closes just the storage route.
        if (HasPublicResourceLinks(runtime)) {
          reachable = true;
        } else if (!kind_policy.direct_link_only && runtime.reference_storage) {
          if (!storage_enabled) {
            auto enabled = runtime.reference_storage->Enabled();
            if (!enabled) return Fail(StorageSettingsUnreadable(enabled.error()));
            storage_enabled = *enabled;
          }
          reachable = *storage_enabled;
        }
      } else {
        reachable = IsReachableHTTPS(media.url);
      }
      if (reachable) continue;
      listed.push_back(std::string(group.label) + " " + std::to_string(i + 1));
      entries.push_back(json::object{
          {"kind", group.detail_kind}, {"index", static_cast<int64_t>(i)}, {"mask", group.mask}});
    }
  }
  if (listed.empty()) return Ok();
  return Fail(ReferencesUnreachable("当前渠道需要在线素材链接：" + JoinListed(listed) +
                                        "无法直接读取。请替换为可访问的 HTTPS "
                                        "链接，或切换支持本地素材的渠道",
                                    std::move(entries)));
}

}  // namespace zolvex::generation
