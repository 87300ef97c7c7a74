// Upscaling runs only on the managed service. This file serves the upscale
// routes: what the service offers right now (LiveUpscaleCapabilities), the
// price of a planned upscale (EstimateMediaUpscale) and the task payload of
// a confirmed one (BuildMediaUpscaleTaskPayload). UpscaleConfig is the
// configuration of any call to the managed media tools.
//
// The service's capability list is asked for on every call, bounded by
// 2.5 s; when it cannot be had (no credential, no client, an error, an
// empty list) the built-in modes and limits serve, which is no error.
// Refusals of a request are AppError 400 "invalid_argument" with the user's
// message.
//
// Everything the application owns arrives through UpscalePorts, classes
// held by reference; any member may be null. The capability list is asked of the managed media
// client the context makes for the configuration (managed_client.h), which fails every call until a
// client package is installed. No state; safe from any thread the ports are safe from.
#pragma once

#include <boost/json/fwd.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/kernel/context.h"
#include "base/kernel/error.h"
#include "media/upscale/modes.h"
#include "providers/generation/json_map.h"
#include "providers/generation/managed/managed_credentials.h"
#include "providers/generation/types.h"
#include "store/model/resource_records.h"

namespace zolvex::generation {

inline constexpr int64_t kDefaultUpscaleVideoMs = 300'000;
inline constexpr int64_t kDefaultUpscaleVideoBytes = int64_t{200} << 20;
inline constexpr int64_t kMaxUpscaleVideoBytes = int64_t{1} << 30;
inline constexpr auto kUpscaleCapabilitiesTimeout = std::chrono::milliseconds(2500);
inline const Error kErrUpscaleEstimateUnavailable = Error::New("超分费用估算暂不可用");

// The managed credential (LookupZolvexCredential over the account and the
// configuration reader).
class ZolvexCredentialLookup {
 public:
  virtual ~ZolvexCredentialLookup() = default;
  virtual zolvex::Result<ZolvexCredential> Lookup() const = 0;
};
// Attaches the generation runtime and call metadata to a context.
class UpscaleRuntimeBinder {
 public:
  virtual ~UpscaleRuntimeBinder() = default;
  virtual Context Bind(const Context& ctx, const CallMeta& meta) const = 0;
};
// The user's resource with its media facts known; nullopt when there is
// none.
class UpscaleResourceLookup {
 public:
  virtual ~UpscaleResourceLookup() = default;
  virtual zolvex::Result<std::optional<model::Resource>> Find(
      const Context& ctx, std::string_view user_id, std::string_view resource_id) const = 0;
};

struct UpscaleEstimate {
  std::string model;
  std::string currency;
  double reservation = 0;
  std::string billing_mode;
  bool generation_submitted = false;
};

// The source media as the managed service measured it.
struct ProbedUpscaleSource {
  int64_t width = 0;
  int64_t height = 0;
  int64_t duration_ms = 0;
  double frame_rate = 0;
};

// The managed service's price of an upscale input, with its probe of the
// source (request kind "estimate").
class UpscaleEstimator {
 public:
  virtual ~UpscaleEstimator() = default;
  virtual zolvex::Result<std::pair<UpscaleEstimate, ProbedUpscaleSource>> Estimate(
      const Context& ctx, const Input& input) const = 0;
};

// The application's parts a call reads, held by reference; the owner
// keeps them alive for the call.
struct UpscalePorts {
  const ZolvexCredentialLookup* credentials = nullptr;
  const UpscaleRuntimeBinder* bind = nullptr;
  const UpscaleResourceLookup* resources = nullptr;
  // Without one an estimate fails (kErrUpscaleEstimateUnavailable,
  // classified like any estimate failure).
  const UpscaleEstimator* estimate = nullptr;
};

struct UpscaleLimits {
  std::vector<upscale::Mode> modes;
  int64_t max_video_ms = kDefaultUpscaleVideoMs;
  int64_t max_video_bytes = kDefaultUpscaleVideoBytes;
};

// The managed media configuration for `model_id`: credential reference
// "zolvex", interface "newapi", the credential's base address and key.
zolvex::Result<Config> UpscaleConfig(std::string_view model_id,
                                     const ZolvexCredentialLookup* credentials);

// The service's modes and limits, or the built-in ones.
UpscaleLimits FetchUpstreamUpscaleModes(const Context& ctx, std::string_view user_id,
                                        const UpscalePorts& ports);
// The limits from a capability answer; nullopt when it lists no model.
std::optional<UpscaleLimits> UpscaleLimitsFromUpstream(const boost::json::value& answer);

// {"modes", "cloudProcessing": true, "maxVideoDurationMs", "maxVideoBytes"}
// for the user of the context's call metadata.
boost::json::object LiveUpscaleCapabilities(const Context& ctx, const UpscalePorts& ports);

struct UpscaleTaskInput {
  model::Resource resource;
  Input input;
};
// The generation input of an upscale request; the runtime binder is used
// only with `use_binder`.
zolvex::Result<UpscaleTaskInput> UpscaleInput(const Context& ctx, std::string_view user_id,
                                              const UpscalePorts& ports, bool use_binder,
                                              const upscale::Request& request);

zolvex::Result<boost::json::object> EstimateMediaUpscale(const Context& ctx,
                                                         std::string_view user_id,
                                                         const UpscalePorts& ports,
                                                         const upscale::Request& request);

struct UpscaleTaskPayload {
  JsonMap payload;
  Input input;
};
// The payload of the upscale task; the caller creates the task with type
// "zadavu_" + the input's mode, the request's project and the model.
zolvex::Result<UpscaleTaskPayload> BuildMediaUpscaleTaskPayload(const Context& ctx,
                                                                std::string_view user_id,
                                                                const UpscalePorts& ports,
                                                                bool use_binder,
                                                                const upscale::Request& request);

}  // namespace zolvex::generation
