/*
 * Binds the executor's managed interfaces to the free functions that do the work, so the executor
 * can reach them through runner pointers. Inputs and results pass through unchanged, failures
 * included; the erase prompt alone is narrowed, to one field of a larger result. Changes of
 * behaviour therefore belong in the functions called here.
 */
#include "providers/generation/managed/managed_runners.h"

#include "providers/generation/managed/managed_client.h"
#include "providers/generation/managed/managed_image.h"
#include "providers/generation/managed/managed_video.h"
#include "providers/generation/managed/smart_erase.h"

namespace zolvex::generation {

Result<JsonMap> ManagedImageTask::RunManagedImage(const Context& ctx, Input& input) const {
  return RunManagedImageTask(ctx, input);
}

Result<JsonMap> ManagedVideoTask::RunManagedVideo(const Context& ctx,
                                                  std::shared_ptr<const ManagedMediaClient> client,
                                                  Input& input) const {
  // The caller's client is handed on, so whatever it has already discovered stays usable.
  return RunManagedVideoTask(ctx, std::move(client), input);
}

Result<ManagedEnvelope> ManagedEnvelopeDecision::ChooseEnvelope(const Context& ctx,
                                                                std::string_view kind,
                                                                const Config& config) const {
  return UseManagedMediaEnvelope(ctx, kind, config);
}

std::string SmartEraseSpecPrompt::ErasePrompt(const SubtitleEraseOptions& options,
                                              std::string_view model) const {
  return ResolveSmartEraseSpec(options, model).prompt;
}

}  // namespace zolvex::generation
