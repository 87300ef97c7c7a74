// Reference media brought into the one form a provider channel takes:
// inline data, a public link, a copy in the user's reference object storage,
// or the bare storage key for receivers that read workspace resources
// themselves. The policy functions decide the form per request and per kind
// of medium; the transport check uses the same functions, so what it admits
// is what hydration then produces.
//
// Hydration changes only the media of the request it is given and reaches
// the workspace through the CallRuntime's resource, reference storage and
// limits ports. A failure leaves the media already hydrated in their new
// form.
#pragma once

#include <string>
#include <string_view>

#include "base/kernel/clock.h"
#include "base/kernel/context.h"
#include "base/kernel/error.h"
#include "base/platform/payload_reader.h"
#include "providers/generation/types.h"

namespace zolvex::generation {

struct MediaHydrationPolicy {
  // A link is needed and it must be the workspace's own public link; no
  // copy through the reference storage.
  bool direct_link_only = false;
  // Never inline data.
  bool require_url = false;
  // A resource in object storage goes as its public link.
  bool prefer_url = false;
  // The workspace's HTTPS link of a resource is tried first.
  bool prefer_https_url = false;
  // Storage keys pass unchanged; inline data and links are dropped.
  bool keep_storage_key = false;

  bool operator==(const MediaHydrationPolicy&) const = default;
};

// Public links made for providers stay valid this long.
inline constexpr Duration kReferenceLinkLifetime = std::chrono::hours(4);
// The inline limit when the runtime has no limits port.
inline constexpr int64_t kDefaultResourceUploadBytes = int64_t{64} << 20;

// "resource:<id>" with a non-empty id.
bool IsWorkspaceResourceKey(std::string_view storage_key);

MediaHydrationPolicy MediaHydrationPolicyFor(const Context& ctx, const Input& input);
// kind: "image", "video", "audio" or "mask".
MediaHydrationPolicy MediaPolicyForKind(const Context& ctx, std::string_view kind,
                                        MediaHydrationPolicy policy, const Input& input);
bool PrefersMediaURLs(std::string_view interface_type, const Input& input);

// Every reference list in the order images, videos, audios, then the mask.
// A failed reference reads "<label> <n>：<cause>"; the mask's error comes
// back as it is. A null input is left alone.
// Links expire kReferenceLinkLifetime after clock.Now().
Status HydrateMedia(const Context& ctx, const Clock& clock, std::string_view owner, Input* input,
                    const MediaHydrationPolicy& policy);
// A null medium is left alone.
Status HydrateOne(const Context& ctx, const Clock& clock, std::string_view owner, Media* media,
                  const MediaHydrationPolicy& policy);
void ApplyResourceMetadata(Media& media, const ResourceInfo& record);

struct ImageHeader {
  int64_t width = 0;
  int64_t height = 0;
  std::string mime_type;  // "image/<format>", empty when unknown
};
// Reads at most the first 2 MiB and decodes only the header (PNG, JPEG,
// GIF, WebP, BMP, TIFF).
Result<ImageHeader> ProbeImageHeader(platform::PayloadReader& reader);

}  // namespace zolvex::generation
