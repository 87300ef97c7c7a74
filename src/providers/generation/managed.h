// Recognition of the managed service's channel and credential, which both
// go by the fixed name "zolvex". Pure; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/kernel/context.h"
#include "providers/modelcatalog/video_capability_config.h"

namespace zolvex::generation {

bool IsManagedChannel(std::string_view channel_id, std::string_view credential_ref,
                      std::string_view base_url);
// The task input's config names the managed channel or credential. A text
// that is not an input document is not managed.
bool IsManagedTaskInput(std::string_view input_json);

struct Config;

// The managed service's test address from the runtime's Endpoints, trimmed;
// "" when the context carries no runtime.
std::string ZolvexTestBaseURL(const Context& ctx);
// The configuration targets the managed service's video endpoint: the test
// address of the runtime's Endpoints when one is set (itself or a path
// below it), else the managed service's own host.
bool IsZolvexVideoConfig(const Context& ctx, const Config& config);
// A Seedance model, or Volcengine Ark's plan video endpoint.
bool IsSeedanceVideoConfig(const Config& config);
bool IsArkPlanVideoConfig(const Config& config);
// A managed Seedance video request, whose references are uploaded before
// the submission and so are checked only after their upload.
bool IsZolvexSeedancePreuploadConfig(const Context& ctx, const Config& config);
// A managed video model that reads its references only from http(s) links:
// the Topaz upscale models, and the models whose hosted contract says so.
bool RequiresZolvexHTTPReferences(const Context& ctx, const Config& config);
// An unversioned managed request for a Seedance 2 model that the managed
// service hosts over "newapi" may control audio generation, whatever the
// capability document says.
void RestoreZolvexSeedanceAudioControl(const Context& ctx,
                                       modelcatalog::VideoCapabilityConfig& capability,
                                       const Config& config);

}  // namespace zolvex::generation
