// Reference pre-upload to the managed service: local references (inline
// data, workspace files) of a managed video, upscale or smart-erase request
// are uploaded through the managed client before anything is submitted,
// and the stored link replaces the local data. Every failure is therefore a
// RequestPreparationError: the task is known not to have been sent.
//
// Also the readers of reference bytes shared with the full-video upload
// and the library video preflight (inline data, workspace resources within
// a limit) and the per-kind size checks.
//
// One call runs on the task's thread and uploads one reference after
// another.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/kernel/context.h"
#include "base/kernel/error.h"
#include "providers/generation/types.h"

namespace zolvex::generation {

inline constexpr int64_t kZolvexSeedanceAudioMaxBytes = 15728640;     // 15 MiB
inline constexpr int64_t kZolvexSeedanceImageMaxBytes = 31457280;     // 30 MiB
inline constexpr int64_t kZolvexSeedanceVideoMaxBytes = 209715200;    // 200 MiB
inline constexpr int64_t kZolvexMediaToolMaxVideoBytes = 1073741824;  // 1 GiB

struct ReadMedia {
  std::string bytes;
  std::string mime_type;
  bool skip = false;  // the reader has nothing to read for this item
};
// Where the bytes of a request's reference come from before an upload.
// Read on the task's thread, one reference after another.
class ReferenceMediaReader {
 public:
  virtual ~ReferenceMediaReader() = default;
  // (kind, media) -> bytes and type, or skip.
  virtual zolvex::Result<ReadMedia> Read(std::string_view kind, const Media& media) const = 0;
};

// Inline data only (ReadZolvexSeedanceInlineMedia).
class InlineReferenceReader final : public ReferenceMediaReader {
 public:
  zolvex::Result<ReadMedia> Read(std::string_view kind, const Media& media) const override;
};

// Workspace-owned media of `user_id` through the call's resource port,
// videos within `video_limit`; inline data decoded, links skipped.
class OwnedReferenceReader final : public ReferenceMediaReader {
 public:
  OwnedReferenceReader(Context ctx, std::string user_id, int64_t video_limit)
      : ctx_(std::move(ctx)), user_id_(std::move(user_id)), video_limit_(video_limit) {}
  zolvex::Result<ReadMedia> Read(std::string_view kind, const Media& media) const override;

 private:
  Context ctx_;
  std::string user_id_;
  int64_t video_limit_;
};

struct OwnedResourceBytes {
  std::string bytes;
  std::string mime_type;    // the resource's
  bool over_limit = false;  // more than `limit` bytes were there
};
// Reads at most `limit` plus one byte of a workspace resource (the id
// without "resource:") through the task's resource port.
zolvex::Result<OwnedResourceBytes> ReadOwnedResource(const Context& ctx, std::string_view user_id,
                                                     std::string_view resource_id, int64_t limit);

// Uploads the request's local references through the managed client and
// puts the stored links in their place. `reader` may be null (inline data
// only).
Status PrepareZolvexVideoReferences(const Context& ctx, Input* input,
                                    const ReferenceMediaReader* reader, const Config& config);

zolvex::Result<ReadMedia> ReadZolvexSeedanceInlineMedia(std::string_view kind, const Media& media);
// An "asset://" id or a public link: nothing to read.
bool SkipZolvexSeedanceMedia(const Media& media);
int64_t ZolvexSeedanceKindMaxBytes(std::string_view kind);
// The tool's video limit: 0 or less gives 200 MiB, above 1 GiB gives 1 GiB.
int64_t ClampZolvexMediaToolVideoBytes(int64_t limit);
Status ValidateZolvexSeedanceMediaSize(std::string_view kind, int64_t size);
Status ValidateZolvexMediaToolSize(std::string_view kind, int64_t size, int64_t video_limit);
// An HTTP 404 or 501 in the chain.
bool ZolvexSeedancePreuploadUnavailable(const Error& err);
// The executor's reader: the task's user, videos within 200 MiB.
OwnedReferenceReader OwnedSeedanceMediaReader(const Context& ctx);
// A reference against the video capability's reference rules of the input.
Status ValidateSeedanceReferenceCapability(const Input& input, std::string_view kind, int index,
                                           int64_t size, const Media& media);

}  // namespace zolvex::generation
