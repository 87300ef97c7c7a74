/*
 * Gives each preparation step a default body that ignores its arguments and returns a failure made
 * from the step's name in snake case. The input arrives as a mutable reference but is left
 * untouched, so a request that meets a default is not half changed. The defaults do not call one
 * another, and overriding one leaves the others failing.
 */
#include "providers/generation/media_preparation.h"

#include "providers/generation/executor.h"

namespace zolvex::generation {

// The text passed on is what tells this step's failure from its neighbours', so each body needs
// its own name.
Status MediaPreparation::ValidateMediaTransport(const Context&, std::string_view, Input&) const {
  return Fail(RunnerNotConnected("validate_media_transport"));
}

Status MediaPreparation::HydrateVideoReferenceMetadata(const Context&, std::string_view,
                                                       Input&) const {
  return Fail(RunnerNotConnected("hydrate_video_reference_metadata"));
}

Status MediaPreparation::HydrateMedia(const Context&, std::string_view, Input&) const {
  return Fail(RunnerNotConnected("hydrate_media"));
}

Status MediaPreparation::PrepareZolvexVideoReferences(const Context&, std::string_view,
                                                      Input&) const {
  return Fail(RunnerNotConnected("prepare_zolvex_video_references"));
}

Status MediaPreparation::PrepareFullVideoReferences(const Context&, std::string_view,
                                                    Input&) const {
  return Fail(RunnerNotConnected("prepare_full_video_references"));
}

Status MediaPreparation::PrepareProtocolMediaUploads(const Context&, std::string_view,
                                                     Input&) const {
  return Fail(RunnerNotConnected("prepare_protocol_media_uploads"));
}

Status MediaPreparation::ResolveAgentPlaceholders(const Context&, std::string_view, Input&) const {
  return Fail(RunnerNotConnected("resolve_agent_placeholders"));
}

}  // namespace zolvex::generation
