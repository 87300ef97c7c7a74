// Reference media posted to a provider's own upload endpoint before a
// declared protocol task is submitted: every reference image, video and
// audio (and the mask) is read, uploaded, and replaced in the input by the
// public address the endpoint returns.
//
// Where the upload goes: an absolute upload address of the manifest is used
// only on the channel's own site (same registrable domain, never a public
// suffix, a local name or an IP literal); otherwise only its path is sent to
// the channel's origin, so the channel's key never reaches another site.
//
// Uploads run one after another on the calling thread.
#pragma once

#include <string>
#include <string_view>

#include "base/kernel/context.h"
#include "base/kernel/error.h"
#include "providers/generation/protocols/protocol_http.h"
#include "providers/generation/types.h"
#include "providers/protocol/types.h"

namespace zolvex::generation {

// The size limit of one file when a declaration gives none.
inline constexpr int64_t kProtocolUploadDefaultMaxBytes = int64_t{20} << 20;

// Uploads the input's references when its adapter declares an endpoint; the
// input changes only when every upload succeeded. Errors are
// RequestPreparationErrors.
zolvex::Status PrepareProtocolMediaUploads(const Context& ctx, const ProtocolTransport& transport,
                                           std::string_view user_id, Input& input);

// One medium; `index` is 0-based. A null medium succeeds at once.
zolvex::Status UploadOneProtocolMedia(const Context& ctx, const ProtocolTransport& transport,
                                      std::string_view user_id, std::string_view kind, int index,
                                      Media* media, const Config& config,
                                      const protocol::Metadata& metadata,
                                      const protocol::ManifestMediaUpload& upload,
                                      const protocol::ManifestAuth& auth);

struct ProtocolUploadBytes {
  std::string bytes;
  std::string mime_type;
};
zolvex::Result<ProtocolUploadBytes> ReadProtocolMediaUploadBytes(const Context& ctx,
                                                                 std::string_view user_id,
                                                                 std::string_view kind,
                                                                 int64_t limit, const Media& media);

struct ProtocolUploadTarget {
  std::string path;
  Config config;
};
zolvex::Result<ProtocolUploadTarget> ProtocolMediaUploadTarget(
    const Config& config, const protocol::Metadata& metadata,
    const protocol::ManifestMediaUpload& upload);

// Whether the manifest's absolute upload URL may be used unchanged.
bool UseManifestUploadURL(std::string_view channel_base_url, std::string_view manifest_base_url,
                          std::string_view upload_url);

}  // namespace zolvex::generation
