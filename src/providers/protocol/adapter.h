// Adapter is the one interface through which every provider protocol is
// reached: compiled in, declared by a plug-in manifest or served by a plug-in
// module. An adapter sends nothing; it turns a GenerationRequest into the
// RequestSpec its caller sends and reads the reply bodies the caller hands
// back. Optional capabilities are separate interfaces that an adapter names
// in its Capabilities() record; a caller does without those it leaves null.
//
// The registry hands one adapter object to every task that resolves its id,
// so every adapter must be safe to call from many threads at once. Adapters
// are held as std::shared_ptr<const Adapter>.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/kernel/context.h"
#include "base/kernel/error.h"
#include "providers/protocol/types.h"

namespace zolvex::protocol {

class AgentAdapter;
class AgentCapability;
class ResultAdapter;
class ResultCapability;
class MediaAuthAdapter;
class CreateResponseParser;
class ModuleProvider;

// The optional capabilities of an adapter, one member each, pointing into
// the adapter itself and living as long as it; null where it has none.
struct Capabilities {
  const AgentAdapter* agent = nullptr;
  const AgentCapability* agent_capability = nullptr;
  const ResultAdapter* result = nullptr;
  const ResultCapability* result_capability = nullptr;
  const MediaAuthAdapter* media_auth = nullptr;
  const CreateResponseParser* response_parser = nullptr;
  // A protocol served by a plug-in module, which the plug-in host runs.
  const ModuleProvider* module = nullptr;
};

class Adapter {
 public:
  virtual ~Adapter() = default;
  virtual protocol::Metadata Metadata() const = 0;
  // None unless the adapter says otherwise.
  virtual protocol::Capabilities Capabilities() const { return {}; }
  virtual zolvex::Result<RequestSpec> BuildCreate(const Context& ctx,
                                                  const RequestContext& request) const = 0;
  virtual zolvex::Result<CreateResult> ParseCreate(const Context& ctx,
                                                   std::string_view body) const = 0;
  virtual zolvex::Result<RequestSpec> BuildPoll(const Context& ctx,
                                                const PollContext& poll) const = 0;
  virtual zolvex::Result<PollResult> ParsePoll(const Context& ctx, const PollContext& poll,
                                               std::string_view body) const = 0;
  virtual zolvex::Result<RequestSpec> BuildCancel(const Context& ctx,
                                                  const PollContext& poll) const = 0;
};

using AdapterPtr = std::shared_ptr<const Adapter>;

// Agent (tool-calling) requests.
class AgentAdapter {
 public:
  virtual ~AgentAdapter() = default;
  virtual zolvex::Result<RequestSpec> BuildAgent(const Context& ctx,
                                                 const AgentRequestContext& request) const = 0;
  virtual zolvex::Result<AgentResult> ParseAgent(const Context& ctx,
                                                 std::string_view body) const = 0;
};

// Whether the agent operations may be used at all.
class AgentCapability {
 public:
  virtual ~AgentCapability() = default;
  virtual bool AgentAvailable() const = 0;
};

// A separate request that fetches a finished task's outputs.
class ResultAdapter {
 public:
  virtual ~ResultAdapter() = default;
  virtual zolvex::Result<RequestSpec> BuildResult(const Context& ctx,
                                                  const PollContext& poll) const = 0;
};

// Whether BuildResult may be used.
class ResultCapability {
 public:
  virtual ~ResultCapability() = default;
  virtual bool ResultAvailable() const = 0;
};

// The authentication for fetching the provider's media or uploading to it.
class MediaAuthAdapter {
 public:
  virtual ~MediaAuthAdapter() = default;
  virtual ManifestAuth MediaAuth() const = 0;
};

// A create reply that has to be read together with its content type (a
// server-sent event stream of images, for one).
class CreateResponseParser {
 public:
  virtual ~CreateResponseParser() = default;
  virtual zolvex::Result<CreateResult> ParseCreateResponse(const Context& ctx,
                                                           std::string_view body,
                                                           std::string_view content_type) const = 0;
};

// The detail of an error from a protocol that is registered but cannot be
// used. Text: "protocol <id> is unavailable[: <reason>]".
struct UnavailableError {
  std::string protocol;
  std::string reason;

  std::string Text() const;
  zolvex::Error ToError() const;
};

// Stands in for a protocol that exists but cannot be used (a disabled
// plug-in, a manifest that failed to load, a module without its package).
// Every operation but Metadata fails with an UnavailableError.
class UnavailableAdapter final : public Adapter {
 public:
  explicit UnavailableAdapter(protocol::Metadata info) : info_(std::move(info)) {}

  protocol::Metadata Metadata() const override { return info_; }
  zolvex::Result<RequestSpec> BuildCreate(const Context&, const RequestContext&) const override;
  zolvex::Result<CreateResult> ParseCreate(const Context&, std::string_view) const override;
  zolvex::Result<RequestSpec> BuildPoll(const Context&, const PollContext&) const override;
  zolvex::Result<PollResult> ParsePoll(const Context&, const PollContext&,
                                       std::string_view) const override;
  zolvex::Result<RequestSpec> BuildCancel(const Context&, const PollContext&) const override;

 private:
  zolvex::Error Unavailable() const;
  protocol::Metadata info_;
};

}  // namespace zolvex::protocol
