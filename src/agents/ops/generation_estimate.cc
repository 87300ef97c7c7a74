/*
 * Prices generation targets and builds the views that show them. Each target is first matched to a
 * catalogue model and turned into a pricing request; those on managed models go to the server
 * estimator in one batch, and whatever it does not answer usably is quoted from the catalogue's
 * own price tables. The prepared targets and the capability cache hold pointers into the
 * catalogue, so it has to stay alive and unmoved for the whole estimate. Video prices for order
 * views take a separate, simpler lookup.
 */
#include "agents/ops/generation_estimate.h"

#include <charconv>
#include <map>
#include <optional>
#include <unordered_map>

#include "agents/ops/error.h"
#include "agents/ops/generation_propose.h"
#include "agents/ops/model_lookup.h"
#include "agents/ops/params.h"
#include "base/kernel/json.h"
#include "base/kernel/text.h"
#include "base/kernel/utf8.h"
#include "providers/generation/config_options.h"
#include "providers/generation/managed/managed_image.h"
#include "providers/generation/options.h"
#include "providers/pricing/quote.h"
#include "providers/pricing/table.h"

namespace zolvex::ops {

namespace {

// A channel with this id counts as managed unless the model's own "managed" flag says otherwise.
constexpr std::string_view kEstimateManagedChannel = "zolvex";
constexpr Duration kServerEstimateDeadline = std::chrono::seconds(3);

struct PreparedEstimateTarget {
  std::string channel_id;
  std::string short_key;
  // Points into the catalogue document; null when the model is not listed or there is no
  // catalogue.
  const boost::json::object* model = nullptr;
  pricing::Target request;
};

std::string EstimateParam(const std::map<std::string, std::string>& p, std::string_view key) {
  auto it = p.find(std::string(key));
  return it == p.end() ? "" : it->second;
}

// The whole text must be a finite number, or the result is 0: "7.5" gives 7.5, while "5s", "inf"
// and blank text give 0.
double ReadEstimateSeconds(std::string_view text) {
  const std::string t = Trim(text);
  double d = 0;
  auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), d);
  if (ec != std::errc() || ptr != t.data() + t.size() || !std::isfinite(d)) return 0;
  return d;
}

// Capability documents decoded once per catalogue model.
class EstimateCapabilityCache {
 public:
  // The key is the model's address, so a cache must not be used across two catalogues. A model
  // without a usable capability is remembered as well and not decoded again.
  const modelcatalog::ModelCapabilityConfig* Of(const boost::json::object* model) {
    if (model == nullptr) return nullptr;
    auto [it, added] = cache_.try_emplace(model);
    if (added) it->second = EstimateCapability(JsonFind(*model, "capabilityConfig"));
    // Elements of an unordered_map stay where they are on a rehash, so the returned pointer
    // outlives later calls.
    return it->second ? &*it->second : nullptr;
  }
  // The model's price table: its "pricing", else, for video, the table of
  // its "videoPricing".
  const std::optional<pricing::Table>& TableOf(const boost::json::object* model, bool video) {
    // The video flag is part of the key because it decides whether the fallback table is tried, so
    // one model may have two entries. The model must not be null.
    auto [it, added] = tables_.try_emplace({model, video});
    if (!added) return it->second;
    if (const boost::json::value* raw = JsonFind(*model, "pricing"); raw && raw->is_object()) {
      it->second = pricing::Normalize(WriteJson(*raw));
    }
    // Also reached when "pricing" exists but could not be normalized.
    if (!it->second && video) {
      if (const boost::json::value* vp = JsonFind(*model, "videoPricing"); vp && vp->is_object()) {
        it->second = pricing::FromVideoQuote(vp->get_object());
      }
    }
    return it->second;
  }

 private:
  std::map<std::pair<const boost::json::object*, bool>, std::optional<pricing::Table>> tables_;
  std::unordered_map<const boost::json::object*, std::optional<modelcatalog::ModelCapabilityConfig>>
      cache_;
};

// Reads only the parameters that matter for the target's kind; the other request fields keep their
// defaults. An unlisted model still gives a request, which the server path can use when there is
// no catalogue.
PreparedEstimateTarget PrepareEstimate(const boost::json::value* catalog, const EstimateTarget& t,
                                       EstimateCapabilityCache& caps) {
  PreparedEstimateTarget p;
  const auto [channel, short_key] = SplitEstimateModelKey(t.model_key);
  std::optional<FoundEstimateModel> found = FindListedModel(catalog, t.model_key);
  if (found) p.model = found->model;
  p.request.kind = t.kind;
  // A missing or unreadable count becomes 0 here; ServerEstimateTarget raises it to 1 for the
  // server.
  p.request.count = ParseDecimalInt(Trim(EstimateParam(t.parameters, "count"))).value_or(0);
  p.request.reference_images = t.reference_images;
  p.request.reference_videos = t.reference_videos;
  const modelcatalog::ModelCapabilityConfig* cap = caps.Of(p.model);
  if (t.kind == "audio") {
    // Counts code points after trimming, not bytes: "你好" counts as 2 rather than 6.
    p.request.characters = static_cast<int64_t>(RuneCount(Trim(t.text)));
  } else if (t.kind == "image") {
    const modelcatalog::ImageCapabilityConfig* image =
        cap != nullptr && cap->image ? &*cap->image : nullptr;
    auto [size, quality] = generation::ManagedImageSizeAndQuality(
        image, EstimateParam(t.parameters, "size"), EstimateParam(t.parameters, "quality"));
    p.request.size = std::move(size);
    p.request.quality = std::move(quality);
    p.request.layers = EstimateParam(t.parameters, "seedreamMode") == "layers";
    const int64_t images = generation::SequentialMaxImages(
        generation::CountOption(EstimateParam(t.parameters, "seedreamMaxImages")),
        t.reference_images);
    // A sequential run replaces the plain count only if it yields more than one image. Without an
    // image capability document, support is assumed.
    if (images > 1 && (image == nullptr || image->sequential_generation.supported)) {
      p.request.count = images;
    }
  } else if (t.kind == "video") {
    std::string resolution = EstimateParam(t.parameters, "vquality");
    std::string seconds = EstimateParam(t.parameters, "seconds");
    // Model defaults fill blank parameters and do not override given ones. With a default of 5 and
    // blank seconds the request gets 5; given "8", it gets 8.
    if (cap != nullptr && cap->video) {
      if (Trim(resolution).empty()) resolution = cap->video->default_resolution;
      if (Trim(seconds).empty() && cap->video->duration.default_value > 0) {
        seconds = std::to_string(cap->video->duration.default_value);
      }
    }
    p.request.resolution = Trim(resolution);
    p.request.seconds = ReadEstimateSeconds(seconds);
  }
  // The channel under which the model was found wins over the one written in the key.
  p.channel_id = found ? found->channel_id : channel;
  p.short_key = short_key;
  return p;
}

// Leaves the amount unset and uses one text as both basis and label text; it is copied first
// because the second use moves it.
pricing::Estimate EstimateWithoutPrice(std::string text) {
  pricing::Estimate e;
  e.basis = text;
  e.text = std::move(text);
  return e;
}

pricing::Estimate EstimatePreparedTarget(const PreparedEstimateTarget& p,
                                         EstimateCapabilityCache& caps) {
  if (p.model == nullptr) return EstimateWithoutPrice("找不到这个模型，暂无价格");
  const std::optional<pricing::Table>& table = caps.TableOf(p.model, p.request.kind == "video");
  if (table) return pricing::Quote(table, p.request);
  // Two reasons for a missing price: a managed model that has none yet, or a channel with the
  // user's own key, which bills by its own rates.
  return EstimateWithoutPrice(p.channel_id == kEstimateManagedChannel
                                  ? "这个模型暂无价格"
                                  : "自带 Key 的渠道暂无价格，按该渠道实际计费");
}

std::optional<pricing::Estimate> ServerEstimateFromJson(const boost::json::value& v) {
  if (!v.is_object()) return std::nullopt;
  const boost::json::object& o = v.get_object();
  pricing::Estimate e;
  // A missing or null amount is a valid "no price", but one that cannot be read rejects the item,
  // and with it the whole server answer. An unreadable reserve is merely left unset.
  if (const auto* a = JsonFind(o, "amount"); a && !a->is_null()) {
    e.amount = pricing::Decimal::FromJson(*a);
    if (!e.amount) return std::nullopt;
  }
  e.approx = JsonBool(o, "approx").value_or(false);
  e.label = JsonString(o, "label").value_or("");
  e.variable = JsonBool(o, "variable").value_or(false);
  e.basis = JsonString(o, "basis").value_or("");
  e.text = JsonString(o, "text").value_or("");
  if (const auto* r = JsonFind(o, "reserve"); r && !r->is_null()) {
    e.reserve = pricing::Decimal::FromJson(*r);
  }
  return e;
}

boost::json::object ServerEstimateTarget(const PreparedEstimateTarget& p) {
  // Prefers the model part of the catalogue's own key, so a target that matched in another form is
  // still sent under the listed name.
  std::string model = p.short_key;
  if (p.model != nullptr) {
    const std::string key = JsonString(*p.model, "modelKey").value_or("");
    const std::string part = SplitEstimateModelKey(key).second;
    if (!part.empty()) model = part;
  }
  boost::json::object o;
  o["model"] = model;
  o["kind"] = p.request.kind;
  o["size"] = p.request.size;
  o["quality"] = p.request.quality;
  o["layers"] = p.request.layers;
  o["count"] = std::max<int64_t>(1, p.request.count);
  o["referenceImages"] = p.request.reference_images;
  o["referenceVideos"] = p.request.reference_videos;
  o["resolution"] = p.request.resolution;
  o["seconds"] = p.request.seconds;
  o["characters"] = p.request.characters;
  return o;
}

// No reader, a failed read and an empty result all give nullopt, and callers then go on without a
// catalogue.
std::optional<boost::json::value> ReadEstimateCatalog(Domain* domain) {
  auto* reader = PortsOf(domain).model_catalog;
  if (reader == nullptr) return std::nullopt;
  auto catalog = reader->AgentModelCatalog();
  if (!catalog || !*catalog) return std::nullopt;
  return std::move(**catalog);
}

}  // namespace

boost::json::object GenerationEstimate::ToJson() const {
  boost::json::object o;
  o["items"] = items;
  o["summary"] = summary;
  return o;
}

GenerationEstimate EstimateGenerationCost(Domain* domain,
                                          const std::vector<EstimateTarget>& targets) {
  // Declared first and const: cat, caps and prepared all refer into it until the function returns.
  const std::optional<boost::json::value> catalog = ReadEstimateCatalog(domain);
  const boost::json::value* cat = catalog ? &*catalog : nullptr;
  EstimateCapabilityCache caps;
  std::vector<PreparedEstimateTarget> prepared;
  prepared.reserve(targets.size());
  for (const EstimateTarget& t : targets) prepared.push_back(PrepareEstimate(cat, t, caps));

  // Maps positions in the server batch back to targets. If targets 0 and 2 are managed, selected
  // is {0, 2} and the server's second item belongs to target 2.
  std::vector<size_t> selected;
  boost::json::array server_targets;
  for (size_t i = 0; i < prepared.size(); ++i) {
    const PreparedEstimateTarget& p = prepared[i];
    bool managed = p.channel_id == kEstimateManagedChannel;
    if (p.model != nullptr) {
      if (auto flag = JsonBool(*p.model, "managed")) managed = *flag;
    }
    // A model missing from a catalogue that was read is not sent. Without a catalogue nothing can
    // be ruled out, so a key on the managed channel still goes to the server.
    if (!managed || p.short_key.empty() || (p.model == nullptr && cat != nullptr)) continue;
    selected.push_back(i);
    server_targets.push_back(ServerEstimateTarget(p));
  }

  std::vector<std::optional<pricing::Estimate>> from_server(prepared.size());
  std::vector<boost::json::value> server_json(prepared.size());
  std::optional<boost::json::object> server_summary;
  auto* estimator = PortsOf(domain).server_pricing;
  if (!selected.empty() && estimator != nullptr) {
    // Runs under its own three-second limit rather than a caller's context; on a timeout the local
    // tables take over.
    Context call = Context::Background().WithTimeout(kServerEstimateDeadline);
    auto answer = estimator->EstimateServerPricing(call, server_targets);
    call.Cancel();
    // Items are matched by position alone, so an answer with another number of items cannot be
    // assigned and is ignored.
    if (answer && answer->items.size() == selected.size()) {
      bool usable = true;
      for (size_t k = 0; k < selected.size() && usable; ++k) {
        auto e = ServerEstimateFromJson(answer->items[k]);
        if (!e) {
          // One unreadable item discards the whole batch, so server and local prices are not mixed
          // within it.
          usable = false;
          break;
        }
        from_server[selected[k]] = std::move(e);
        server_json[selected[k]] = answer->items[k];
      }
      if (usable) {
        server_summary = answer->summary;
      } else {
        // Clearing from_server is enough: the loop below reads server_json only where from_server
        // has a value.
        std::fill(from_server.begin(), from_server.end(), std::nullopt);
      }
    }
  }

  GenerationEstimate out;
  std::vector<pricing::Estimate> all;
  all.reserve(prepared.size());
  for (size_t i = 0; i < prepared.size(); ++i) {
    if (from_server[i]) {
      all.push_back(*from_server[i]);
      // The server's item is passed on as received, so fields that the local estimate does not
      // know are kept.
      out.items.push_back(server_json[i]);
    } else {
      all.push_back(EstimatePreparedTarget(prepared[i], caps));
      out.items.push_back(pricing::EstimateToJson(all.back()));
    }
  }
  bool server_summary_used = false;
  // The server's summary covers only what it was sent, so it is used when that was every target
  // and its counts add up: for 3 targets, priced 2 and unknown 1. The defaults of -1 make a
  // missing count fail.
  if (server_summary && selected.size() == prepared.size()) {
    const std::string text = Trim(JsonString(*server_summary, "text").value_or(""));
    const int64_t priced = JsonInt(*server_summary, "priced").value_or(-1);
    const int64_t unknown = JsonInt(*server_summary, "unknown").value_or(-1);
    server_summary_used = !text.empty() && priced >= 0 && unknown >= 0 &&
                          priced + unknown == static_cast<int64_t>(prepared.size());
  }
  if (server_summary_used) {
    out.summary = *server_summary;
  } else {
    out.summary = pricing::SummaryToJson(pricing::Summarize(all)).get_object();
  }
  return out;
}

std::vector<EstimateTarget> EstimateGenerationTargets(
    const GenerationNodeIndex& nodes, const std::vector<GenerationTarget>& targets) {
  std::vector<EstimateTarget> out;
  out.reserve(targets.size());
  for (const GenerationTarget& t : targets) {
    EstimateTarget e;
    e.model_key = t.model_key;
    e.kind = t.kind;
    e.parameters = t.parameters;
    // References to video nodes count as videos and audio ones are not counted. The rest count as
    // images, including ids not found in the index.
    for (const std::string& ref : t.reference_node_ids) {
      auto it = nodes.find(ref);
      const std::string kind = it != nodes.end() ? NodeGenerationKind(*it->second) : "";
      if (kind == "video") {
        ++e.reference_videos;
      } else if (kind != "audio") {
        ++e.reference_images;
      }
    }
    if (t.kind == "audio") e.text = t.prompt;
    out.push_back(std::move(e));
  }
  return out;
}

// Returns the raw "videoPricing" object of the first matching model that has a non-empty one, and
// "unknown" otherwise. A match without pricing does not end the search, so a later entry may still
// supply it.
boost::json::value ResolveModelPricing(Domain* domain, std::string_view model_key) {
  const std::string key = Trim(model_key);
  const auto [channel, model] = SplitEstimateModelKey(key);
  const std::optional<boost::json::value> catalog = ReadEstimateCatalog(domain);
  if (!catalog || !catalog->is_object()) return "unknown";
  const boost::json::value* channels = JsonFind(catalog->get_object(), "channels");
  if (channels == nullptr || !channels->is_array()) return "unknown";
  for (const auto& ch : channels->get_array()) {
    if (!ch.is_object()) continue;
    const std::string id = JsonString(ch.get_object(), "id").value_or("");
    // A key without a channel part searches all channels.
    if (!channel.empty() && id != channel) continue;
    const boost::json::value* models = JsonFind(ch.get_object(), "models");
    if (models == nullptr || !models->is_array()) continue;
    for (const auto& m : models->get_array()) {
      if (!m.is_object()) continue;
      const boost::json::object& o = m.get_object();
      const std::string mk = JsonString(o, "modelKey").value_or("");
      // A model matches by its modelKey, by its id, or by channel id and modelKey joined with "::"
      // to the full key.
      if (mk != model && JsonString(o, "id") != model && id + "::" + mk != key) continue;
      const boost::json::value* vp = JsonFind(o, "videoPricing");
      if (vp != nullptr && vp->is_object() && !vp->get_object().empty()) return *vp;
    }
  }
  return "unknown";
}

boost::json::array BuildGenerationOrderTargetViews(Domain* domain,
                                                   const std::vector<GenerationTarget>& targets) {
  boost::json::array out;
  for (const GenerationTarget& t : targets) {
    boost::json::object v;
    v["nodeId"] = t.node_id;
    v["title"] = t.title;
    v["kind"] = t.kind;
    const size_t sep = t.model_key.rfind("::");
    // Cuts at the last "::", so "a::b::c" shows as "c"; a key without a separator is shown whole.
    v["model"] = sep == std::string::npos ? t.model_key : t.model_key.substr(sep + 2);
    v["modelKey"] = t.model_key;
    // The catalogue is read anew for each target, so ten targets mean ten reads.
    v["pricing"] = ResolveModelPricing(domain, t.model_key);
    v["prompt"] = t.prompt;
    boost::json::object params;
    for (const auto& [k, val] : t.parameters) params[k] = val;
    v["parameters"] = std::move(params);
    if (!t.metadata.empty()) v["metadata"] = t.metadata;
    v["referenceNodeIds"] =
        boost::json::array(t.reference_node_ids.begin(), t.reference_node_ids.end());
    out.push_back(std::move(v));
  }
  return out;
}

namespace {

struct GenerationEstimateArgs {
  std::vector<EstimateTarget> targets;
  template <class F>
  void Fields(F& f) {
    f("targets", targets);
  }
};

}  // namespace

Result<boost::json::value> OpGenerationEstimate(OpContext& ctx, std::string_view params) {
  GenerationEstimateArgs args;
  ZX_RETURN_IF_ERROR(DecodeParams(params, args));
  // The batch size is checked before the targets, and nothing is priced unless every target
  // passes.
  if (args.targets.empty() || args.targets.size() > 2000) {
    return zolvex::Fail(InvalidArg("invalid_batch", "targets 必须是 1..2000 项的数组"));
  }
  for (const EstimateTarget& t : args.targets) {
    // PrepareEstimate has branches for just these three kinds, so others are stopped here.
    if (t.kind != "image" && t.kind != "video" && t.kind != "audio") {
      return zolvex::Fail(InvalidArg("invalid_kind", "kind 只能是 image、video 或 audio"));
    }
    if (t.reference_images < 0 || t.reference_videos < 0) {
      return zolvex::Fail(InvalidArg("invalid_params", "参考素材数量不能为负数"));
    }
  }
  return EstimateGenerationCost(ctx.domain, args.targets).ToJson();
}

}  // namespace zolvex::ops
