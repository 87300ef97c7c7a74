// The frame every compiled-in protocol is built from: a fixed Metadata and
// up to five step functions (create, create parser, poll, poll parser,
// cancel), so that a protocol is its description, a request builder and a
// reply parser. Missing steps answer the protocol's unavailable error, or
// for cancel "protocol <id> does not support cancellation".
//
// Create steps build their body as a Boost.JSON object, so the Seedance
// body rules can change it in place; the frame turns it into the
// RequestSpec body with the integers the system wrote kept as integers.
//
// A BuiltinAdapter never changes after construction and its steps keep no
// state, so one adapter serves any number of threads at once.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/kernel/json.h"
#include "providers/protocol/adapter.h"
#include "providers/protocol/types.h"

namespace zolvex::builtins {

// A create request while it is being built: the spec without its body, and
// the body as a JSON object (none for a bodiless request).
struct JsonSpec {
  protocol::RequestSpec spec;
  std::optional<json::object> body;
};

using JsonCreateStep =
    std::function<zolvex::Result<JsonSpec>(const protocol::GenerationRequest& request)>;
using CreateStep = std::function<zolvex::Result<protocol::RequestSpec>(
    const protocol::GenerationRequest& request)>;
using CreateParser =
    std::function<zolvex::Result<protocol::CreateResult>(const json::object& reply)>;
using PollStep =
    std::function<zolvex::Result<protocol::RequestSpec>(const protocol::PollContext& poll)>;
using PollParser = std::function<zolvex::Result<protocol::PollResult>(
    const protocol::PollContext& poll, const json::object& reply)>;

struct BuiltinSteps {
  CreateStep create;
  CreateParser parse_create;
  PollStep poll;
  PollParser parse_poll;
  PollStep cancel;
};

class BuiltinAdapter final : public protocol::Adapter {
 public:
  BuiltinAdapter(protocol::Metadata info, BuiltinSteps steps)
      : info_(std::move(info)), steps_(std::move(steps)) {}

  protocol::Metadata Metadata() const override { return info_; }
  zolvex::Result<protocol::RequestSpec> BuildCreate(
      const Context& ctx, const protocol::RequestContext& request) const override;
  zolvex::Result<protocol::CreateResult> ParseCreate(const Context& ctx,
                                                     std::string_view body) const override;
  zolvex::Result<protocol::RequestSpec> BuildPoll(const Context& ctx,
                                                  const protocol::PollContext& poll) const override;
  zolvex::Result<protocol::PollResult> ParsePoll(const Context& ctx,
                                                 const protocol::PollContext& poll,
                                                 std::string_view body) const override;
  zolvex::Result<protocol::RequestSpec> BuildCancel(
      const Context& ctx, const protocol::PollContext& poll) const override;

 private:
  zolvex::Error Unavailable() const;

  protocol::Metadata info_;
  BuiltinSteps steps_;
};

// The description every built-in starts from: version "1.0.0", enabled,
// installable, offered on all five surfaces.
protocol::Metadata BuiltinMetadata();

// A fresh copy of the ten-entry parameter list the video protocols share.
std::vector<protocol::Parameter> VideoParams();

// The description of a video protocol, with the shared video parameters.
protocol::Metadata VideoMetadata(const char* id, const char* name, const char* vendor,
                                 const char* create, const char* poll, const char* content_type,
                                 std::vector<std::string> aliases = {});

// The spec of a built create request, its body written in.
zolvex::Result<protocol::RequestSpec> FinishSpec(JsonSpec built);

// A create step without option normalisation or body rules.
CreateStep PlainCreate(JsonCreateStep step);

// The create step of a wrapped video adapter: the request's task options
// are normalised for the protocol before `step` builds the body, and the
// Seedance body rules run over the body it built.
CreateStep WrapBuiltinCreate(std::string capability, const protocol::Metadata& metadata,
                             JsonCreateStep step);

// A POST of a JSON body to `path`.
JsonSpec JsonPost(std::string path, json::object body);

// The poll step that reads the metadata's Poll template: the method word is
// dropped, "{task_id}" and "{request_id}" take the task id escaped as a path
// segment, "{id}" escaped as a query component; always a GET.
PollStep GenericPoll(const protocol::Metadata& metadata);

// A video adapter with the shared async reply parsers, its create step
// wrapped; the poll step is the generic one and the poll parser the shared
// media parser unless given.
protocol::AdapterPtr VideoAdapter(protocol::Metadata metadata, JsonCreateStep create,
                                  PollStep poll = nullptr, PollParser parse_poll = nullptr);

// Where a request sends a reference medium: its URL as stored when that is
// not blank, else its data URL (possibly empty).
std::string ReferenceValue(const protocol::MediaReference& ref);
json::array ReferenceValues(const std::vector<protocol::MediaReference>& refs);
// {"url": reference value}.
json::object UrlObject(const protocol::MediaReference& ref);
// The request's duration, or the fallback when it is below 1.
int64_t DurationOr(const protocol::GenerationRequest& request, int64_t fallback);
// The field unchanged when it is not blank, else the default.
std::string TextOr(const std::string& field, std::string_view fallback);
// The prompt and every reference as one ordered "content" list.
json::array ReferenceContentList(const protocol::GenerationRequest& request);

}  // namespace zolvex::builtins
