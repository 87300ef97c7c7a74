/*
 * Classifies a request's configuration by channel, address and model, so that callers can pick the
 * managed service's special handling. The channel checks compare names, while the video checks
 * start from the configured address through IsZolvexVideoConfig and then narrow by model or hosted
 * contract. Only RestoreZolvexSeedanceAudioControl changes anything, namely the capability passed
 * to it.
 */
#include "providers/generation/managed.h"

#include "base/kernel/text.h"
#include "providers/generation/runtime.h"
#include "providers/generation/types.h"
#include "providers/modelcatalog/seedance.h"
#include "providers/providerpreset/endpoint.h"
#include "providers/providerpreset/managed_service.h"
#include "providers/providerpreset/video_contract.h"

namespace zolvex::generation {

bool IsManagedChannel(std::string_view channel_id, std::string_view credential_ref,
                      std::string_view) {
  // Either name is enough on its own, and the base URL plays no part.
  return Trim(credential_ref) == providerpreset::kManagedChannelID ||
         Trim(channel_id) == providerpreset::kManagedChannelID;
}

bool IsManagedTaskInput(std::string_view input_json) {
  auto input = ParseInput(input_json);
  if (!input) return false;
  return IsManagedChannel(input->config.channel_id, input->config.credential_ref,
                          input->config.base_url);
}

namespace {

std::string WithoutTrailingSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

std::string ZolvexTestBaseURL(const Context& ctx) {
  return Trim(RuntimeFromContext(ctx).first.endpoints.zolvex_video_base_url);
}

bool IsZolvexVideoConfig(const Context& ctx, const Config& config) {
  const std::string test_base = WithoutTrailingSlashes(ZolvexTestBaseURL(ctx));
  if (test_base.empty()) return providerpreset::IsZolvexEndpoint(config.base_url);
  const std::string base = WithoutTrailingSlashes(Trim(config.base_url));
  return base == test_base || base.starts_with(test_base + "/");
}

bool IsArkPlanVideoConfig(const Config& config) {
  const std::string interface_type = Trim(config.interface_type);
  // The path alone marks the plan endpoint, whatever the host or model, so the two image interface
  // types have to be ruled out by name.
  return ToLowerAscii(config.base_url).find("/api/plan/v3") != std::string::npos &&
         interface_type != "volcengine-ark-image" &&
         interface_type != "volcengine-ark-agent-plan-image";
}

bool IsSeedanceVideoConfig(const Config& config) {
  return ToLowerAscii(config.model).find("seedance") != std::string::npos ||
         IsArkPlanVideoConfig(config);
}

bool IsZolvexSeedancePreuploadConfig(const Context& ctx, const Config& config) {
  return IsZolvexVideoConfig(ctx, config) && IsSeedanceVideoConfig(config);
}

bool RequiresZolvexHTTPReferences(const Context& ctx, const Config& config) {
  if (!IsZolvexVideoConfig(ctx, config)) return false;
  constexpr std::string_view kTopazModels[] = {"topaz-proteus", "topaz-standard-v2",
                                               "topaz-wonder-3.5", "topaz-starlight-fast-2"};
  for (std::string_view model : kTopazModels) {
    // The comparison is exact, so another case or extra spaces fall through to the contract
    // lookup.
    if (config.model == model) return true;
  }
  auto contract = providerpreset::ZolvexVideoContract(config.model);
  return contract && contract->requires_http_references;
}

void RestoreZolvexSeedanceAudioControl(const Context& ctx,
                                       modelcatalog::VideoCapabilityConfig& capability,
                                       const Config& config) {
  // A configuration with a capabilities version keeps its capability untouched. The later steps
  // can only switch audio on, never off.
  if (config.video_capabilities_version || !IsZolvexVideoConfig(ctx, config)) return;
  auto contract = providerpreset::ZolvexVideoContract(config.model);
  if (!contract || contract->protocol != "newapi") return;
  if (!modelcatalog::IsSeedance2Family("newapi", config.model)) return;
  capability.generate_audio.supported = true;
}

}  // namespace zolvex::generation
