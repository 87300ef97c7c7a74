// Reference upload of the "full-video" provider interface: each local
// reference is uploaded in chunks to the provider's own asset store with a
// SHA-256 check, and replaced by the asset link the provider confirms.
// HTTPS links the provider can fetch pass through after the outbound
// policy accepted them.
//
// No upload session is stored locally: the provider's create reply names
// the chunks it already holds and only the others are sent. Every request
// goes through the declared-protocol request executor with the task's
// provider configuration. References and chunks are sent one after another
// on the task's thread; each reference is held in memory once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/kernel/context.h"
#include "base/kernel/error.h"
#include "providers/generation/managed/managed_upload.h"
#include "providers/generation/types.h"

namespace zolvex::generation {

inline constexpr int64_t kFullVideoImageMaxBytes = 31457280;  // 30 MiB
inline constexpr int64_t kFullVideoMediaMaxBytes = 100000000;
inline constexpr int64_t kFullVideoMaxChunkBytes = 16777216;  // 16 MiB

// Uploads the references of a full-video request; the input changes only
// when every reference succeeded. Errors are RequestPreparationErrors:
// nothing was submitted yet. Without a reader only links pass.
Status PrepareFullVideoReferences(const Context& ctx, Input* input,
                                  const ReferenceMediaReader* reader);
int64_t FullvideoMediaLimit(std::string_view kind);
// Workspace resources of `user_id` within the provider's limits; inline
// data decoded; links skipped.
class OwnedFullVideoMediaReader final : public ReferenceMediaReader {
 public:
  OwnedFullVideoMediaReader(Context ctx, std::string user_id)
      : ctx_(std::move(ctx)), user_id_(std::move(user_id)) {}
  zolvex::Result<ReadMedia> Read(std::string_view kind, const Media& media) const override;

 private:
  Context ctx_;
  std::string user_id_;
};
// Whether the provider's asset link may stand for the uploaded bytes: an
// asset path on the channel's own host, or on the configured asset origin.
bool TrustedFullVideoAssetSource(const Context& ctx, std::string_view base_url,
                                 std::string_view source, std::string_view origin);

}  // namespace zolvex::generation
