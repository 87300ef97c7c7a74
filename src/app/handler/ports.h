// The ports of the local API's collaborators that the route tree cannot
// hold as concrete services: their providers sit above this package (the
// diagnostic bundles, the capability normaliser, the text request
// addresses) or a route test replaces them with a fake
// (the request coordinator, the provider configuration, the support
// trace). The composition root hands them over in Services.
//
// Every port is called from request threads concurrently; implementations
// must be safe for that.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/kernel/clock.h"
#include "base/kernel/context.h"
#include "base/kernel/error.h"
#include "base/platform/coordinator.h"
#include "base/platform/features.h"
#include "base/platform/runtime_policy.h"
#include "providers/workspace/config_files.h"
#include "providers/workspace/provider_config.h"
#include "providers/workspace/secrets.h"
#include "store/model/workspace_records.h"
#include "system/http/request.h"

namespace zolvex::handler {

// One span of the support trace; Finish ends it with a reason ("" for
// success).
struct SupportSpan {
  Context ctx;
  // The span's trace id, "" when it has none.
  std::string trace_id;
  std::function<void(std::string_view reason)> finish;
};

struct SupportTraceFields {
  std::string user_id;
  std::string request_id;
  std::string task_id;
  std::string zadavu_id;
  std::string turn_id;
};

class SupportTraceRecorder {
 public:
  virtual ~SupportTraceRecorder() = default;
  virtual SupportSpan Start(const Context& ctx, std::string_view name,
                            const SupportTraceFields& fields) = 0;
};

// ---- Ports of other collaborators ----------------------------------------

// Errors of the provider configuration store, recognised by identity: the
// store's own, so a failure of the workspace's store and one of a fake are
// answered alike.
inline const Error& kErrModelConfigConflict = workspace::ErrProviderConfigConflict;
inline const Error& kErrModelConfigUnmatchedSecret = workspace::ErrProviderConfigUnmatchedSecret;
inline const Error& kErrModelConfigInvalidIdentity = workspace::ErrProviderConfigInvalidIdentity;
inline const Error& kErrModelConfigInvalidSize = workspace::ErrProviderConfigSize;
inline const Error& kErrModelConfigNotObject = workspace::ErrProviderConfigNotObject;
inline const Error& kErrModelConfigLocked = workspace::ErrProviderConfigInUse;
inline const Error& kErrModelConfigKeyUnavailable = workspace::ErrProviderConfigKeyUnavailable;
inline const Error& kErrModelConfigCorrupt = workspace::ErrProviderConfigCorrupt;
inline const Error& kErrModelConfigNewer = workspace::ErrProviderConfigNewer;
inline const Error& kErrModelConfigPermission = workspace::ErrProviderConfigPermission;

class VersionedProviderConfig;

// A provider configuration store: the document read and replaced whole.
class ProviderConfig {
 public:
  virtual ~ProviderConfig() = default;
  virtual Result<std::string> ReadLocalModelConfig() = 0;
  virtual Status SaveLocalModelConfig(std::string_view config) = 0;
  // The same store when it keeps revisions, else nullptr.
  virtual VersionedProviderConfig* Versioned() { return nullptr; }
};

struct EffectiveModelConfig {
  boost::json::object config;
  int64_t revision = 0;
  std::string health;  // "default", "ready", "migrated" or "recovered"
};

// A store that keeps revisions: the effective document (the stored one
// over the built-in presets) and writes against an expected revision.
class VersionedProviderConfig : public ProviderConfig {
 public:
  virtual Result<EffectiveModelConfig> LoadEffectiveModelConfig() = 0;
  virtual Result<int64_t> SaveLocalModelConfigRevision(std::string_view config,
                                                       int64_t expected_revision) = 0;
  VersionedProviderConfig* Versioned() final { return this; }
};

// The workspace's own store of the data folder as the routes see it.
std::shared_ptr<VersionedProviderConfig> StoredProviderConfig(workspace::ProviderConfig store);

struct DiagnosticBundle {
  std::string id;
  std::string file_name;
  std::string bytes;
};

class DiagnosticsService {
 public:
  virtual ~DiagnosticsService() = default;
  virtual Result<boost::json::value> Inspect(const Context& ctx, bool repair) = 0;
  virtual Result<boost::json::value> Preview(const model::User& user,
                                             const boost::json::object& request) = 0;
  virtual Result<DiagnosticBundle> Export(const model::User& user,
                                          const boost::json::object& request) = 0;
};

}  // namespace zolvex::handler
