// The narrow ports through which the routes of the local API reach the
// application service and the other collaborators. The application service
// implements the service ports (ZadavuAPIService is all of them at once);
// the route tree hands each route group the one service object seen as the
// port it needs, and a group whose port is absent (no service) answers
// "unavailable" instead of working.
//
// Ports of collaborators that come from elsewhere (the request coordinator,
// the provider configuration store, the capability normaliser, the
// appearance and diagnostics services, the support trace recorder) travel
// in RuntimeDependencies.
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

#include "http/request.h"
#include "kernel/clock.h"
#include "kernel/context.h"
#include "kernel/error.h"
#include "model/workspace_records.h"
#include "platform/coordinator.h"
#include "platform/features.h"
#include "platform/runtime_policy.h"

namespace zolvex::handler {

// ---- Service ports -------------------------------------------------------

class WorkspaceOwners {
 public:
  virtual ~WorkspaceOwners() = default;
  virtual Result<model::User> LocalWorkspaceOwner() = 0;
  virtual Result<model::User> WorkspaceOwner(std::string_view workspace_id) = 0;
};

class FeatureGates : public virtual WorkspaceOwners {
 public:
  virtual Result<platform::PublicFeatureAvailability> FeatureAvailability() = 0;
  // A 403 "forbidden" AppError when the feature is off.
  virtual Status RequireFeature(std::string_view key) = 0;
};

class RuntimePolicies {
 public:
  virtual ~RuntimePolicies() = default;
  virtual Result<platform::RuntimePolicySetting> RuntimePolicy() = 0;
};

class ModelConfigFallback {
 public:
  virtual ~ModelConfigFallback() = default;
  virtual Result<std::string> ReadLocalModelConfig() = 0;
  virtual Status SaveLocalModelConfig(std::string_view config) = 0;
};

class WorkspaceBootstrap : public virtual FeatureGates, public virtual ModelConfigFallback {
 public:
  virtual bool IsLocalMode() = 0;
  virtual Result<platform::PublicRuntimeLimits> PublicRuntimeLimits() = 0;
};

class OwnerCredentialDirs {
 public:
  virtual ~OwnerCredentialDirs() = default;
  virtual std::string DataDir() = 0;
};

// An opened appearance media file. `body` yields the bytes to send.
struct ResourceStream {
  std::string resource_id;
  std::string mime_type;
  TimePoint updated_at{};
  int status = 200;
  // -1 when unknown.
  int64_t length = -1;
  std::string content_range;
  std::unique_ptr<http::BodyReader> body;
};

class AppearanceAssets {
 public:
  virtual ~AppearanceAssets() = default;
  virtual Result<ResourceStream> OpenAppearanceAsset(std::string_view slot,
                                                     std::string_view range_header) = 0;
};

// The models a channel offers, fetched with the channel's key and headers.
class ChannelModelCatalogs : public virtual FeatureGates {
 public:
  // `request` is the decoded model list request; the answer is the list of
  // catalogue items.
  virtual Result<boost::json::array> FetchChannelModelCatalog(
      const Context& ctx, const model::User& user, const boost::json::object& request) = 0;
};

class CustomRelays : public virtual FeatureGates, public virtual RuntimePolicies {
 public:
  // The slot's release (empty when the user's slots are all taken).
  virtual Result<platform::ReleaseFunc> AcquireCustomRelaySlot(const Context& ctx,
                                                               std::string_view user_id, int limit,
                                                               Duration ttl) = 0;
  // The stored key for the target, or "" to keep the caller's.
  virtual Result<std::string> ResolveCustomRelayAPIKey(std::string_view target,
                                                       std::string_view caller_key) = 0;
  virtual std::string UserFacingErrorMessage(const Error& error) = 0;
  virtual std::string UserFacingProviderHTTPError(int status, std::string_view status_text,
                                                  std::string_view body) = 0;
};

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

class SupportTraces : public virtual WorkspaceOwners {
 public:
  // nullptr when tracing is off.
  virtual SupportTraceRecorder* SupportTrace() = 0;
};

// Everything the application service shows the HTTP layer.
class ZadavuAPIService : public virtual WorkspaceBootstrap,
                         public virtual ChannelModelCatalogs,
                         public virtual CustomRelays,
                         public virtual SupportTraces,
                         public virtual OwnerCredentialDirs,
                         public virtual AppearanceAssets {};

// ---- Ports of other collaborators ----------------------------------------

class RequestCoordinator {
 public:
  virtual ~RequestCoordinator() = default;
  virtual Result<bool> AllowRequest(const Context& ctx, std::string_view key, int limit,
                                    Duration window) = 0;
  virtual Duration RequestRetryAfter(const Context& ctx, std::string_view key, Duration window) = 0;
};

// Errors of the provider configuration store, recognised by identity.
inline const Error kErrModelConfigConflict = Error::New("本地模型配置已被其他写入更新");
inline const Error kErrModelConfigUnmatchedSecret =
    Error::New("本地模型配置包含无法对应的脱敏密钥，请重新填写该密钥");
inline const Error kErrModelConfigInvalidIdentity =
    Error::New("本地模型配置包含无效或重复的渠道 ID");
inline const Error kErrModelConfigInvalidSize = Error::New("本地模型配置大小无效");
inline const Error kErrModelConfigNotObject = Error::New("本地模型配置必须是 JSON 对象");
inline const Error kErrModelConfigLocked =
    Error::New("本地模型配置文件正被其他程序占用，请稍后重试");
inline const Error kErrModelConfigKeyUnavailable =
    Error::New("本地工作区密钥缺失或无法解密模型配置，请检查工作区目录");
inline const Error kErrModelConfigCorrupt = Error::New("本地模型配置损坏");
inline const Error kErrModelConfigPermission =
    Error::New("无法读写本地模型配置文件，请检查工作区目录权限");

class ProviderConfig {
 public:
  virtual ~ProviderConfig() = default;
  virtual Result<std::string> ReadLocalModelConfig() = 0;
  virtual Status SaveLocalModelConfig(std::string_view config) = 0;
};

struct EffectiveModelConfig {
  boost::json::object config;
  int64_t revision = 0;
  std::string health;  // "default", "ready", "migrated" or "recovered"
};

class VersionedProviderConfig : public virtual ProviderConfig {
 public:
  virtual Result<EffectiveModelConfig> LoadEffectiveModelConfig() = 0;
  virtual Result<int64_t> SaveLocalModelConfigRevision(std::string_view config,
                                                       int64_t expected_revision) = 0;
};

class ModelCapabilityPort {
 public:
  virtual ~ModelCapabilityPort() = default;
  // The normalised capability configuration of a draft.
  virtual Result<boost::json::object> NormalizeModelCapabilityDraft(
      const boost::json::object& draft) = 0;
};

class AppearanceService {
 public:
  virtual ~AppearanceService() = default;
  virtual Result<boost::json::value> Public() = 0;
};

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

// Request addresses of a channel's text protocols, as text requests would
// use them.
class TextRequestAddresses {
 public:
  virtual ~TextRequestAddresses() = default;
  // "" when the format and protocol give no text interface.
  virtual std::string TextRequestURLFor(std::string_view base, std::string_view format,
                                        std::string_view protocol) = 0;
};

}  // namespace zolvex::handler
