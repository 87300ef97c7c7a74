// The one seam between the local API and the application. The composition
// root builds the workspace's services once, in its fixed order, and hands
// the route tree a single Services record: the concrete services the
// routes call, the request scope every route opens with (who acts, under
// which runtime policy and feature switches), and the few ports whose
// providers lie above this package or outside this machine, which route
// tests replace with fakes. A route group without the record answers 503
// "unavailable" below its paths; a route whose service is absent answers
// the same, never a pretended success.
//
// The record and everything it points to outlive the router. Routes read
// its fields on every request, from request threads concurrently, so every
// service and port named here is safe for that.
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/fwd.hpp>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/kernel/clock.h"
#include "base/kernel/context.h"
#include "base/kernel/error.h"
#include "base/platform/features.h"
#include "base/platform/runtime_policy.h"
#include "providers/modelcatalog/catalogues/capability_draft.h"
#include "providers/modelcatalog/catalogues/configured_capabilities.h"
#include "store/model/task_records.h"
#include "store/model/workspace_records.h"

namespace zolvex::asset {
class Service;
}
namespace zolvex::managed {
class UpscaleAndErase;
}
namespace zolvex::assistantturns {
class ProductionPort;
class Service;
class TurnLifecyclePort;
class TurnMediaPort;
}  // namespace zolvex::assistantturns
namespace zolvex::ops {
class Registry;
}
namespace zolvex::generation {
class ChannelModelLists;
}
namespace zolvex::canvasworkflow {
class WorkspaceWorkflows;
}  // namespace zolvex::canvasworkflow
namespace zolvex::canvas {
class Service;
}
namespace zolvex::platform {
class Service;
}
namespace zolvex::playback {
class Service;
}
namespace zolvex::project {
class ProjectReads;
class Service;
}  // namespace zolvex::project
namespace zolvex::prompts {
class Service;
}
namespace zolvex::repository {
class Repository;
}
namespace zolvex::resource {
class ChunkedUploads;
}
namespace zolvex::skills {
class AgentSkillsPort;
class Service;
}  // namespace zolvex::skills
namespace zolvex::task {
class FailedVideoRecovery;
class ResultRecovery;
class RetryAndCancel;
class Service;
}  // namespace zolvex::task
namespace zolvex::textreplay {
class Service;
}
namespace zolvex::appearance {
class Service;
}
namespace zolvex::eagle {
class Client;
}
namespace zolvex::platform {
class Coordinator;
}
namespace zolvex::creation {
class Service;
}
namespace zolvex::conversation {
class Service;
}
namespace zolvex::managed {
class Service;
}
namespace zolvex::assistantruntime {
class Host;
}
namespace zolvex::http {
class Request;
}

namespace zolvex::handler {

class DiagnosticsService;
class PluginCenter;
class ProviderConfig;
class SkillPublishing;
class SupportTraceRecorder;

// Who a request acts for and under which rules: the workspace owner, the
// runtime policy and the feature switches.
class RequestScope {
 public:
  virtual ~RequestScope() = default;
  virtual Result<model::User> LocalWorkspaceOwner() = 0;
  virtual Result<model::User> WorkspaceOwner(std::string_view workspace_id) = 0;
  virtual Result<platform::RuntimePolicySetting> RuntimePolicy() = 0;
  virtual Result<platform::PublicFeatureAvailability> FeatureAvailability() = 0;
  // A 403 "forbidden" AppError when the feature is off.
  virtual Status RequireFeature(std::string_view key) = 0;
};

// What the custom relay asks of the application besides the request
// scope and the platform: the key lent for a target and the texts a
// failure shows the user.
class CustomRelayPort {
 public:
  virtual ~CustomRelayPort() = default;
  // The stored key for the target, or the caller's own.
  virtual Result<std::string> ResolveCustomRelayAPIKey(std::string_view target,
                                                       std::string_view caller_key) = 0;
  virtual std::string UserFacingErrorMessage(const Error& error) = 0;
  virtual std::string UserFacingProviderHTTPError(int status, std::string_view status_text,
                                                  std::string_view body) = 0;
};

struct Services {
  RequestScope* scope = nullptr;
  // The platform of the workspace: its public limits and the custom relay
  // slots.
  platform::Service* platform = nullptr;
  // The stores the storage usage counts over.
  const repository::Repository* repo = nullptr;
  asset::Service* assets = nullptr;
  resource::ChunkedUploads* uploads = nullptr;
  playback::Service* playback = nullptr;
  // Documents, the canvas library and the asset library over it.
  const canvas::Service* canvas = nullptr;
  const prompts::Service* prompts = nullptr;
  // Short-drama projects: the project service and the reads that join it
  // with the task service. Without the service the project paths answer
  // 503; without the reads, the detail and the chapter workspace do.
  const project::Service* projects = nullptr;
  const project::ProjectReads* project_reads = nullptr;
  // Task admission.
  const task::Service* tasks = nullptr;
  // Retry and cancel, which pause and resume a succeeded task's delivery;
  // the task service's own when absent.
  const task::RetryAndCancel* task_requests = nullptr;
  // The streamed text of text tasks: deltas, their event stream and the
  // completion of tasks whose text the page keeps.
  textreplay::Service* text_replay = nullptr;
  // POST /tasks/:id/recover; none answers "任务服务不可用".
  const task::ResultRecovery* recoveries = nullptr;
  // POST /tasks/:id/query-provider and the recoveries of failed upscale
  // and erase tasks; none answers 503.
  const task::FailedVideoRecovery* video_recovery = nullptr;
  // The upscale and smart erase routes; none answers 503.
  const managed::UpscaleAndErase* media_tools = nullptr;
  // The canvas workflows: the presented operation catalogue, the template
  // store and run services over it (neither without a database); none
  // answers 503.
  const canvasworkflow::WorkspaceWorkflows* workflows = nullptr;
  // The operations routes: the registry every operation runs through (none
  // answers 503 below "/ops"), the owner's approval of generation orders
  // and the assistant's turn ledger, whose open turn scopes the agent
  // host's calls.
  const ops::Registry* operations = nullptr;
  const assistantturns::ProductionPort* production = nullptr;
  const assistantturns::Service* turns = nullptr;
  // The plug-in centre and the skills library; without them the paths
  // below "/plugins" and "/skills" answer 503. The Eagle connector routes
  // and the skills market's publishing answer NotBuilt when absent.
  PluginCenter* plugin_center = nullptr;
  const eagle::Client* eagle = nullptr;
  skills::Service* skills = nullptr;
  SkillPublishing* skill_publishing = nullptr;
  // The assistant routes: the turn ledger (`turns` above), a turn's life
  // and the media it may use, the checks of the skills agents use (the
  // library itself is `skills`), and the worker that carries a detached
  // chat stream (false: it took no job). Without the ledger, the
  // lifecycle, the media, the checks or the repository they answer 503.
  assistantturns::TurnLifecyclePort* turn_lifecycle = nullptr;
  const assistantturns::TurnMediaPort* turn_media = nullptr;
  const skills::AgentSkillsPort* agent_skills = nullptr;
  std::function<bool(std::function<void(const Context&)>)> run_worker_job;
  // What the canvas revision stream's check and keep-alive timers wait on.
  const Clock* clock = &RealClock();

  // The workspace's appearance: the public document and its asset files
  // (read through `assets`); without it both routes answer 503.
  appearance::Service* appearance = nullptr;
  // The models a channel offers, fetched with the channel's key and
  // headers; without it POST "/ai/models" answers 503.
  const generation::ChannelModelLists* channel_models = nullptr;
  CustomRelayPort* relay = nullptr;
  // Spans around writes; none when tracing is off.
  SupportTraceRecorder* support_trace = nullptr;

  // The rate windows of the workspace's platform; the rate-limited routes
  // answer 503 without it.
  std::shared_ptr<platform::Coordinator> request_coordinator;
  std::shared_ptr<ProviderConfig> provider_config;
  // The configuration's logical models with their routes as selection sees
  // them now, blocks included; GET "/workspace/model-config/routes"
  // answers 503 without it.
  std::function<Result<boost::json::array>()> route_health;
  // The plug-in workflows a capability draft may name; none, a draft is
  // normalised without them.
  modelcatalog::WorkflowLookup model_workflows;
  // Whether text tasks run on an interface type (the built-in wire forms
  // and the installed plug-ins' text protocols); none, a configuration's
  // text models are saved unchecked.
  modelcatalog::TextInterfaceCheck text_interfaces;
  std::shared_ptr<DiagnosticsService> diagnostics;
  // The creation conversations of the workspace; their routes answer 503
  // without it.
  std::shared_ptr<const conversation::Service> conversations;
  // The creation-run service of the workspace; its routes answer 503
  // without it.
  std::shared_ptr<const creation::Service> creation_runs;
  // The managed account service of the workspace; its connection routes
  // answer "企业连接服务尚未初始化" without it.
  std::shared_ptr<managed::Service> zolvex;
  // True when the request comes from the trusted desktop page.
  std::function<bool(const http::Request&)> desktop_trust;
  // True when the request carries the desktop's launch-token mark and its
  // Origin is one of the web view's own page origins, which the loopback
  // rule then accepts.
  std::function<bool(const http::Request&)> desktop_page_origin;
  // The assistant's agent host, made once the server listens: nullptr
  // while there is none. The API address of this server's own loopback
  // listener ("http://127.0.0.1:<port>/api") that every start hands it.
  std::function<assistantruntime::Host*()> assistant_host;
  std::function<std::string()> api_base_url;
};

}  // namespace zolvex::handler
