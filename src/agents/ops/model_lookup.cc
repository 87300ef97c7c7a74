/*
 * Resolves model keys against a JSON catalogue and decodes a model's capability document. Both
 * lookups split the key, then walk "channels" and each channel's "models", skipping entries of the
 * wrong JSON type instead of failing. A result points into the catalogue passed in, so that
 * catalogue must outlive it and stay unmodified while it is used.
 */
#include "agents/ops/model_lookup.h"

#include "base/kernel/json.h"
#include "base/kernel/text.h"

namespace zolvex::ops {

// "::m" and "m" both give {"", "m"}, so a caller that must tell them apart has to look at the key
// itself.
std::pair<std::string, std::string> SplitEstimateModelKey(std::string_view key) {
  const std::string trimmed = Trim(key);
  const size_t sep = trimmed.find("::");
  if (sep == std::string::npos) return {std::string(), trimmed};
  return {Trim(std::string_view(trimmed).substr(0, sep)),
          Trim(std::string_view(trimmed).substr(sep + 2))};
}

std::optional<FoundEstimateModel> FindEstimateModel(const boost::json::value* catalog,
                                                    std::string_view key) {
  if (catalog == nullptr || !catalog->is_object()) return std::nullopt;
  const auto [channel, model] = SplitEstimateModelKey(key);
  if (channel.empty() || model.empty()) return std::nullopt;
  const boost::json::value* channels = JsonFind(catalog->get_object(), "channels");
  if (channels == nullptr || !channels->is_array()) return std::nullopt;
  for (const auto& ch : channels->get_array()) {
    // An absent id is an empty optional, which is unequal to any text, so a channel without an id
    // never matches.
    if (!ch.is_object() || JsonString(ch.get_object(), "id") != channel) continue;
    const boost::json::value* models = JsonFind(ch.get_object(), "models");
    if (models == nullptr || !models->is_array()) continue;
    for (const auto& m : models->get_array()) {
      if (!m.is_object()) continue;
      const boost::json::object& o = m.get_object();
      if (JsonString(o, "modelKey") == model || JsonString(o, "id") == model) {
        return FoundEstimateModel{channel, &o};
      }
    }
  }
  return std::nullopt;
}

std::optional<FoundEstimateModel> FindListedModel(const boost::json::value* catalog,
                                                  std::string_view key) {
  const auto [channel, model] = SplitEstimateModelKey(key);
  // The raw key is tested too because "::m" splits like a bare "m"; it goes to the strict lookup,
  // which refuses its empty channel, and not to the search over all channels.
  if (!channel.empty() || key.find("::") != std::string_view::npos) {
    return FindEstimateModel(catalog, key);
  }
  if (catalog == nullptr || !catalog->is_object() || model.empty()) return std::nullopt;
  const boost::json::value* channels = JsonFind(catalog->get_object(), "channels");
  if (channels == nullptr || !channels->is_array()) return std::nullopt;
  for (const auto& ch : channels->get_array()) {
    if (!ch.is_object()) continue;
    const boost::json::value* models = JsonFind(ch.get_object(), "models");
    if (models == nullptr || !models->is_array()) continue;
    for (const auto& m : models->get_array()) {
      if (!m.is_object()) continue;
      const boost::json::object& o = m.get_object();
      if (JsonString(o, "modelKey") == model || JsonString(o, "id") == model) {
        // The channel id comes from where the model was found, since the key named none; it is
        // empty if that channel has no id.
        return FoundEstimateModel{JsonString(ch.get_object(), "id").value_or(""), &o};
      }
    }
  }
  return std::nullopt;
}

std::optional<modelcatalog::ModelCapabilityConfig> EstimateCapability(
    const boost::json::value* capability_config) {
  if (capability_config == nullptr || !capability_config->is_object() ||
      capability_config->get_object().empty()) {
    return std::nullopt;
  }
  auto decoded = modelcatalog::DecodeModelCapabilityConfig(WriteJson(*capability_config));
  // Two layers are checked: the decode may fail, or succeed without holding a document.
  if (!decoded || !*decoded) return std::nullopt;
  return std::move(**decoded);
}

}  // namespace zolvex::ops
