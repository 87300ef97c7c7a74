// The declarative adapter: a provider declared in a plug-in manifest, turned
// into requests by evaluating its operations' templates and into results by
// reading its replies through its response mapping. It answers every
// optional capability the manifest can declare: agent turns, a result
// request, the media authentication and create replies read with their
// content type (server-sent event streams of images).
//
// The task option and body rules of the Seedance video family and the
// last-frame rule are reached through ManifestRules (DefaultManifestRules
// gives the system's own); an adapter built without them refuses the
// requests and replies those rules act on (video requests, Seedance
// protocols, sequential image requests, replies with videos) with
// kErrManifestRulesUnavailable rather than sending a body the rules would
// have changed.
//
// An adapter owns one manifest narrowed to one provider and never changes
// it; every call works on its arguments, so one adapter serves any number of
// threads at once.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/kernel/error.h"
#include "providers/protocol/adapter.h"
#include "providers/protocol/manifest.h"
#include "providers/protocol/types.h"
#include "providers/protocol/value.h"

namespace zolvex::protocol {

struct ManifestRules {
  // The request a create body is built from (draft and Seedance options).
  std::function<GenerationRequest(std::string_view protocol_id, GenerationRequest request)>
      task_options;
  // Changes a built create body in place.
  std::function<void(std::string_view protocol_id, RequestSpec& spec,
                     const GenerationRequest& request)>
      body_fields;
  // Copies a reply's last-frame address onto the produced videos.
  std::function<void(std::vector<MediaReference>& videos, const Value& reply)> last_frame;
};

inline const Error kErrManifestRulesUnavailable =
    Error::New("video task option rules are not available");

// The rules declared adapters get when their loader is given none: the
// Seedance task option and body rules and the last-frame rule of
// providers/protocol/seedance.h.
const ManifestRules& DefaultManifestRules();

// Whether the task option or body rules would act on a create request of
// this protocol.
bool ManifestRulesApply(std::string_view protocol_id, const GenerationRequest& request);

class ManifestAdapter final : public Adapter,
                              public AgentAdapter,
                              public AgentCapability,
                              public ResultAdapter,
                              public ResultCapability,
                              public MediaAuthAdapter,
                              public CreateResponseParser {
 public:
  // `manifest` is already narrowed to one provider.
  ManifestAdapter(Manifest manifest, ManifestRules rules);

  const Manifest& manifest() const { return manifest_; }

  protocol::Metadata Metadata() const override { return manifest_.metadata; }
  protocol::Capabilities Capabilities() const override {
    return {.agent = this,
            .agent_capability = this,
            .result = this,
            .result_capability = this,
            .media_auth = this,
            .response_parser = this};
  }
  ManifestAuth MediaAuth() const override { return manifest_.auth; }
  bool AgentAvailable() const override;
  bool ResultAvailable() const override { return manifest_.result_operation.has_value(); }

  zolvex::Result<RequestSpec> BuildCreate(const Context& ctx,
                                          const RequestContext& request) const override;
  zolvex::Result<RequestSpec> BuildPoll(const Context& ctx, const PollContext& poll) const override;
  zolvex::Result<RequestSpec> BuildCancel(const Context& ctx,
                                          const PollContext& poll) const override;
  zolvex::Result<RequestSpec> BuildResult(const Context& ctx,
                                          const PollContext& poll) const override;
  zolvex::Result<RequestSpec> BuildAgent(const Context& ctx,
                                         const AgentRequestContext& request) const override;

  zolvex::Result<CreateResult> ParseCreate(const Context& ctx,
                                           std::string_view body) const override;
  zolvex::Result<PollResult> ParsePoll(const Context& ctx, const PollContext& poll,
                                       std::string_view body) const override;
  zolvex::Result<AgentResult> ParseAgent(const Context& ctx, std::string_view body) const override;
  zolvex::Result<CreateResult> ParseCreateResponse(const Context& ctx, std::string_view body,
                                                   std::string_view content_type) const override;

 private:
  zolvex::Result<RequestSpec> BuildOperation(const ManifestOperation& op, std::string_view task_id,
                                             const GenerationRequest& request) const;
  zolvex::Result<CreateResult> ParseEventStream(std::string_view body) const;
  zolvex::Result<PollResult> ParseReply(const Value& reply, std::string_view task_id,
                                        const GenerationRequest& request) const;

  Manifest manifest_;
  ManifestRules rules_;
};

// Builds one operation into a request: `vars` (may be null) and `workflow`
// (nothing when absent) join the request values and the task id in the
// templates' environment.
zolvex::Result<RequestSpec> BuildManifestOperation(const ManifestOperation& op,
                                                   const ManifestAuth& auth,
                                                   std::string_view task_id, const Value* vars,
                                                   const Value& workflow,
                                                   const GenerationRequest& request);

// A body value with every object whose keys are exactly "0".."n-1" turned
// into a list, at any depth.
Value NormalizeManifestValue(const Value& v);

}  // namespace zolvex::protocol
