// Every media preparation step of the provider road: the transport check,
// the reference video metadata, hydration (public links expire from the
// provider transport's clock), the managed and full-video reference
// uploads, the uploads of declared protocols through the provider
// transport, and the agent placeholders.
//
// Stateless; any thread may call it.
#pragma once

#include "providers/generation/media_preparation.h"

namespace zolvex::generation {

class ProviderMediaPreparation final : public MediaPreparation {
 public:
  Status ValidateMediaTransport(const Context& ctx, std::string_view user_id,
                                Input& input) const override;
  Status HydrateVideoReferenceMetadata(const Context& ctx, std::string_view user_id,
                                       Input& input) const override;
  Status HydrateMedia(const Context& ctx, std::string_view user_id, Input& input) const override;
  Status PrepareZolvexVideoReferences(const Context& ctx, std::string_view user_id,
                                      Input& input) const override;
  Status PrepareFullVideoReferences(const Context& ctx, std::string_view user_id,
                                    Input& input) const override;
  Status PrepareProtocolMediaUploads(const Context& ctx, std::string_view user_id,
                                     Input& input) const override;
  Status ResolveAgentPlaceholders(const Context& ctx, std::string_view user_id,
                                  Input& input) const override;
};

}  // namespace zolvex::generation
