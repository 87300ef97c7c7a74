// The generation proposal: freezes what a batch of up to eight canvas nodes
// of one kind would generate (the model they resolve to, each node's
// saved prompt, parameters and references, the price) so that an approved
// order can later run exactly that. The node readers here are shared with
// the node configuration and generation operations.
//
// The handler checks the request, the nodes and their model through the
// bound domain, refuses nodes whose references are not ready, prices the
// batch and, for a caller that may write, records the order as pending in
// the domain's order store when it offers one.
//
// Pure functions; safe from any thread.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agents/ops/registry.h"
#include "base/kernel/error.h"

namespace zolvex::ops {

// The model a node of a kind resolves to.
struct ResolvedGenerationModel {
  std::string display;
  std::string model_key;  // channel id "::" model key
  int64_t revision = 0;   // of the model configuration
  bool kind_mismatch = false;
};

// Optional domain capability: the assistant's model resolution.
class GenerationModelResolver {
 public:
  virtual ~GenerationModelResolver() = default;
  virtual Result<ResolvedGenerationModel> ResolveAssistantGenerationModel(
      std::string_view kind, std::string_view selected_model_key) = 0;
};

// The node's metadata "model", trimmed; empty when not a string.
std::string NodeSelectedModel(const boost::json::object& node);
// The node's metadata "generationMode" trimmed and lower-cased when not
// blank, else the built-in generation mode of its type; empty when none.
std::string NodeGenerationKind(const boost::json::object& node);
// Ok when the node's generation kind is empty or `kind`.
Status ValidateProposalNodeKind(const boost::json::object& node, std::string_view kind);
// "gp-" and 16 lower-case hexadecimal characters; "gp-" and the Unix time
// in nanoseconds when the random source fails.
std::string NewProposalID();

// The handler of zadavu.generation.propose.
Result<boost::json::value> OpZadavuGenerationPropose(OpContext& ctx, std::string_view params);

}  // namespace zolvex::ops
