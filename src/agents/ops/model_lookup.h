// The model catalogue lookup the operations share: a model key ("channel
// id::model") split into its parts, the catalogue model it names, and that
// model's capability document in its typed form. Nothing here fails: a
// missing catalogue, a key without "::", an unknown model and an unreadable
// capability document all read as "not found", and each caller decides what
// that means.
//
// Pure functions; safe from any thread.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "providers/modelcatalog/capability_config.h"

namespace zolvex::ops {

// (channel part, model part), both trimmed; without "::" the channel part
// is empty and the model part the whole trimmed key.
std::pair<std::string, std::string> SplitEstimateModelKey(std::string_view key);

struct FoundEstimateModel {
  std::string channel_id;
  const boost::json::object* model = nullptr;  // into the catalogue
};
// The first model whose "modelKey" or "id" is the key's model part, in the
// channels whose "id" is its channel part, in catalogue order; nullopt for
// no catalogue or a key with an empty part.
std::optional<FoundEstimateModel> FindEstimateModel(const boost::json::value* catalog,
                                                    std::string_view key);

// As FindEstimateModel, and a key without "::" (the "modelKey" the
// catalogue lists a channel model by) names the first channel model in
// catalogue order whose "modelKey" or "id" it is, so that a key read off
// the catalogue is the key a price is asked for.
std::optional<FoundEstimateModel> FindListedModel(const boost::json::value* catalog,
                                                  std::string_view key);

// The typed capability document of a catalogue model's "capabilityConfig";
// nullopt for none, an empty object or one that does not decode.
std::optional<modelcatalog::ModelCapabilityConfig> EstimateCapability(
    const boost::json::value* capability_config);

}  // namespace zolvex::ops
