// What a set of generations would cost, without creating a task or
// charging anything: targets on the managed channel are priced by the
// managed service's estimator when it answers in time with one item per
// target sent, every other target (and every managed one it could not
// price) from the local catalogue's price tables. A target without a known
// price says why. Also the priced display views of an order's targets and
// the price information an order records.
//
// Pure functions over the bound domain; the one outside call is the
// server estimate, bounded by its own 3-second deadline.
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "agents/ops/generation_graph.h"
#include "agents/ops/generation_targets.h"
#include "agents/ops/ports.h"
#include "agents/ops/registry.h"
#include "base/kernel/context.h"
#include "base/kernel/error.h"

namespace zolvex::ops {

// One target of an estimate.
struct EstimateTarget {
  std::string model_key;
  std::string kind;
  std::map<std::string, std::string> parameters;
  int64_t reference_images = 0;
  int64_t reference_videos = 0;
  std::string text;  // the line to be spoken (audio)
  template <class F>
  void Fields(F& f) {
    f("modelKey", model_key);
    f("kind", kind);
    f("parameters", parameters);
    f("referenceImages", reference_images);
    f("referenceVideos", reference_videos);
    f("text", text);
  }
};

// The estimate: one price estimate per target in order, and the summary.
struct GenerationEstimate {
  boost::json::array items;
  boost::json::object summary;
  boost::json::object ToJson() const;
};

// Optional domain capability: the managed service's estimate of targets on
// the managed channel ({"model","kind","size","quality","layers","count",
// "referenceImages","referenceVideos","resolution","seconds","characters"}
// each); the answer's "items" and "summary".
struct ServerPriceAnswer {
  boost::json::array items;
  boost::json::object summary;
};
class ServerPricingEstimator {
 public:
  virtual ~ServerPricingEstimator() = default;
  virtual Result<ServerPriceAnswer> EstimateServerPricing(const Context& ctx,
                                                          const boost::json::array& targets) = 0;
};

GenerationEstimate EstimateGenerationCost(Domain* domain,
                                          const std::vector<EstimateTarget>& targets);
// The estimate targets of a proposal's generation targets: references to
// video nodes counted as videos, to audio nodes not at all, to any other
// (or missing) node as images; an audio target's prompt as its text.
std::vector<EstimateTarget> EstimateGenerationTargets(const GenerationNodeIndex& nodes,
                                                      const std::vector<GenerationTarget>& targets);
// The model's video price object, or the text "unknown".
boost::json::value ResolveModelPricing(Domain* domain, std::string_view model_key);
// One display view per target: the target's fields with "model" (the
// key's last part) and "pricing".
boost::json::array BuildGenerationOrderTargetViews(Domain* domain,
                                                   const std::vector<GenerationTarget>& targets);

// The handler of generation.estimate.
Result<boost::json::value> OpGenerationEstimate(OpContext& ctx, std::string_view params);

}  // namespace zolvex::ops
