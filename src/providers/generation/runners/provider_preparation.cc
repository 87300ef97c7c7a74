/*
 * Adapts the MediaPreparation interface to the free functions that do the work. Each method
 * forwards the caller's context and input, adds what its step needs (a clock, a policy, a reader
 * bound to the user, a transport) and returns the step's Status unchanged. Input is passed by
 * reference or address, so a step's changes are made on the caller's own request.
 */
#include "providers/generation/runners/provider_preparation.h"

#include <string>

#include "providers/generation/managed/fullvideo_upload.h"
#include "providers/generation/managed/managed_upload.h"
#include "providers/generation/protocols/protocol_media_upload.h"
#include "providers/generation/protocols/protocol_transport_binding.h"
#include "providers/generation/references/hydration.h"
#include "providers/generation/references/reference_transport.h"
#include "providers/generation/references/reference_video.h"
#include "providers/generation/text/agent_request.h"
#include "providers/generation/transport/transport.h"

namespace zolvex::generation {

Status ProviderMediaPreparation::ValidateMediaTransport(const Context& ctx, std::string_view,
                                                        Input& input) const {
  // The generation:: qualifier is needed here and in the methods below: the member of the same
  // name hides the free function, and an unqualified call would find the member and not compile.
  return generation::ValidateMediaTransport(ctx, input);
}

Status ProviderMediaPreparation::HydrateVideoReferenceMetadata(const Context& ctx,
                                                               std::string_view user_id,
                                                               Input& input) const {
  return generation::HydrateVideoReferenceMetadata(ctx, user_id, &input);
}

Status ProviderMediaPreparation::HydrateMedia(const Context& ctx, std::string_view user_id,
                                              Input& input) const {
  // The policy is computed before HydrateMedia is entered, so it reflects the input as it stood
  // before hydration changed it.
  return generation::HydrateMedia(ctx, ProviderClock(ctx), user_id, &input,
                                  MediaHydrationPolicyFor(ctx, input));
}

Status ProviderMediaPreparation::PrepareZolvexVideoReferences(const Context& ctx,
                                                              std::string_view user_id,
                                                              Input& input) const {
  // The reader gets its own string made from the user id view and is bound to that user and to the
  // byte limit. It lives on the stack, so the pointer passed on is valid for this call alone.
  const OwnedReferenceReader reader(ctx, std::string(user_id), kZolvexSeedanceVideoMaxBytes);
  return generation::PrepareZolvexVideoReferences(ctx, &input, &reader, input.config);
}

Status ProviderMediaPreparation::PrepareFullVideoReferences(const Context& ctx,
                                                            std::string_view user_id,
                                                            Input& input) const {
  // Bound to the user like the reader above, but this one is given no byte limit here.
  const OwnedFullVideoMediaReader reader(ctx, std::string(user_id));
  return generation::PrepareFullVideoReferences(ctx, &input, &reader);
}

Status ProviderMediaPreparation::PrepareProtocolMediaUploads(const Context& ctx,
                                                             std::string_view user_id,
                                                             Input& input) const {
  // The transport is made from ProviderClock(ctx), the same clock source HydrateMedia uses, so
  // both steps take their time from one place.
  return generation::PrepareProtocolMediaUploads(ctx, ProviderProtocolTransport(ProviderClock(ctx)),
                                                 user_id, input);
}

Status ProviderMediaPreparation::ResolveAgentPlaceholders(const Context&, std::string_view,
                                                          Input& input) const {
  // No qualifier is needed, since this function's name differs from the method's.
  return ResolveAgentResourcePlaceholders(input, true);
}

}  // namespace zolvex::generation
