/*
 * Turns channel models into route specs and measures a product spec against them. A route spec
 * passes through decoding, normalisation and narrowing by variants; the product spec is then
 * validated against the list of such specs or completed from it. Coverage is judged per operation,
 * input and option, so different routes may each supply a part of what the product offers. The
 * functions keep no state between calls and work on copies, but the gathered constraint pointers
 * refer into the caller's route list, which must stay unchanged while they are in use.
 */
#include "providers/modelcatalog/routing/product_spec.h"

#include <algorithm>
#include <boost/json.hpp>
#include <cmath>
#include <set>

#include "base/kernel/app_error.h"
#include "base/kernel/json.h"
#include "base/kernel/text.h"
#include "providers/modelcatalog/capability_config.h"
#include "providers/modelcatalog/capability_normalize.h"
#include "providers/modelcatalog/routing_spec.h"
#include "store/model/workspace_records.h"

namespace zolvex::modelcatalog {

namespace json = boost::json;

namespace {

// Absolute tolerance for range ends and grid steps, so that rounding such as 0.1 * 3 =
// 0.30000000000000004 does not count as a gap.
constexpr double kEpsilon = 1e-9;
// Up to this many grid points are checked one by one; a larger grid is decided by arithmetic on
// the range ends and steps.
constexpr int64_t kMaxGridPoints = 10000;

std::unexpected<Error> ProductRefuse(std::string message) {
  return Fail(BadAuthRequest(std::move(message)));
}

// Gives whole numbers as JSON integers, so a computed 5.0 becomes 5. The bound lies below 2^53,
// where a double still holds every integer exactly and the cast to int64_t cannot overflow.
json::value NumberValue(double v) {
  if (v == std::trunc(v) && std::abs(v) < 9e15) return json::value(int64_t(v));
  return json::value(v);
}

// Routes that do not mention the option contribute nothing, so an empty result means that no route
// knows it. The pointers are valid only as long as the routes vector is neither changed nor
// destroyed.
std::vector<const OptionConstraint*> RouteConstraints(std::string_view name,
                                                      const std::vector<CapabilitySpec>& routes) {
  std::vector<const OptionConstraint*> out;
  for (const CapabilitySpec& r : routes) {
    auto it = r.options.find(std::string(name));
    if (it != r.options.end()) out.push_back(&it->second);
  }
  return out;
}

bool NearWhole(double v) { return std::abs(v - std::round(v)) <= kEpsilon; }

}  // namespace

Result<CapabilitySpec> ChannelModelCapabilitySpec(const model::ChannelModel& cm) {
  Result<std::optional<ModelCapabilityConfig>> decoded =
      DecodeModelCapabilityConfig(cm.capability_config_json);
  // The decoder's own error is replaced by one message that tells the user what to repair. Errors
  // from the later steps are passed on as they are.
  if (!decoded) return Fail(BadAuthRequest("渠道模型能力配置无效，请先修复渠道模型"));
  std::string capability = NormalizeCapability(cm.capability);
  std::optional<ModelCapabilityConfig> config = std::move(*decoded);
  // A model without a configuration skips normalisation, and its spec is then built from the
  // capability alone. The provider's key, when there is one, takes precedence over the model key.
  if (config) {
    ZX_ASSIGN_OR_RETURN(config, NormalizeModelCapabilityConfigForModel(
                                    capability, cm.protocol,
                                    FirstNonEmptyOf(cm.provider_model_key, cm.model_key), config));
  }
  ZX_ASSIGN_OR_RETURN(CapabilitySpec spec,
                      CapabilitySpecFromModelCapabilityConfig(config, capability));
  return CapabilitySpecWithVariants(std::move(spec), cm);
}

// Replaces the resolution and duration options with what the enabled variants list. The two are
// gathered separately: 720p/5s and 1080p/10s give the resolutions 720p and 1080p and the durations
// 5 and 10, without the pairing. Other capabilities, and models with no enabled variant, keep
// their spec unchanged.
CapabilitySpec CapabilitySpecWithVariants(CapabilitySpec spec, const model::ChannelModel& cm) {
  if (NormalizeCapability(spec.capability) != kCapabilityVideo || cm.variants.empty()) return spec;
  std::vector<std::string> resolutions;
  std::vector<int64_t> seconds;
  bool open_resolution = false, open_duration = false, any = false;
  for (const model::ChannelModelVariant& v : cm.variants) {
    if (!v.enabled) continue;
    any = true;
    // Compared after normalisation, so spellings of the same tier collapse into one entry. The
    // order of first appearance is kept.
    std::string tier = NormalizeChannelModelTierResolution(v.resolution);
    if (tier == "*")
      open_resolution = true;
    else if (std::find(resolutions.begin(), resolutions.end(), tier) == resolutions.end())
      resolutions.push_back(tier);
    if (v.video_seconds == 0)
      open_duration = true;
    else if (std::find(seconds.begin(), seconds.end(), v.video_seconds) == seconds.end())
      seconds.push_back(v.video_seconds);
  }
  if (!any) return spec;
  // One enabled variant with an open resolution lifts the narrowing for all of them, and the
  // option from the configuration then stays as it was. Otherwise a fresh constraint replaces the
  // old one entirely, including any range it had.
  if (!open_resolution && !resolutions.empty()) {
    OptionConstraint c;
    for (const std::string& r : resolutions) c.values.emplace_back(r);
    spec.options["vquality"] = std::move(c);
  }
  if (!open_duration && !seconds.empty()) {
    OptionConstraint c;
    for (int64_t s : seconds) c.values.emplace_back(s);
    spec.options["videoSeconds"] = std::move(c);
  }
  return spec;
}

// A single "*" is enough, even among concrete values: {"*", "720p"} is a wildcard. A constraint
// with a range and no values is not.
bool IsWildcardOptionConstraint(const OptionConstraint& c) {
  return std::any_of(c.values.begin(), c.values.end(),
                     [](const json::value& v) { return NormalizedScalar(v) == "*"; });
}

CapabilitySpec CapabilitySpecWithRoutePresets(const CapabilitySpec& product,
                                              const std::vector<CapabilitySpec>& routes) {
  CapabilitySpec out = product;
  for (auto& [name, c] : out.options) {
    // Only wildcard options are completed; an explicit list or range is a deliberate limit and
    // must not grow with the routes.
    if (!IsWildcardOptionConstraint(c)) continue;
    std::vector<json::value> values;
    std::set<std::string> seen;
    auto add = [&](const json::value& v) {
      std::string text = NormalizedScalar(v);
      if (text.empty() || !seen.insert(text).second) return;
      values.push_back(v);
    };
    // The product's own values come first, so "*" stays in the list and the option remains a
    // wildcard. The result is collected apart from c.values because that list is still being read.
    for (const json::value& v : c.values) add(v);
    for (const CapabilitySpec& r : routes) {
      auto it = r.options.find(name);
      if (it == r.options.end()) continue;
      for (const json::value& v : it->second.values) add(v);
    }
    c.values = std::move(values);
    // The option is now described by its list, so a leftover range must not limit it as well.
    c.min.reset();
    c.max.reset();
    c.step.reset();
  }
  // The product goes first, so on duplicates its presets win and they head the merged list.
  std::vector<const CapabilitySpec*> specs{&product};
  for (const CapabilitySpec& r : routes) specs.push_back(&r);
  std::optional<CapabilityImageSize> merged = MergeCapabilityImageSize(specs);
  if (merged) {
    // A product with its own image size keeps its parameter name and borrows one only if it is
    // empty; "size" stays "size" even where the routes merge to "aspect_ratio". Custom sizes
    // become allowed as soon as any spec allows them.
    if (product.image_size) {
      CapabilityImageSize s = *product.image_size;
      if (s.parameter.empty()) s.parameter = merged->parameter;
      s.allow_custom = s.allow_custom || merged->allow_custom;
      s.presets = merged->presets;
      out.image_size = std::move(s);
    } else {
      out.image_size = std::move(merged);
    }
  }
  return out;
}

std::optional<CapabilityImageSize> MergeCapabilityImageSize(
    const std::vector<const CapabilitySpec*>& specs) {
  std::optional<CapabilityImageSize> merged;
  std::set<std::string> seen;
  for (const CapabilitySpec* spec : specs) {
    if (!spec || !spec->image_size) continue;
    const CapabilityImageSize& s = *spec->image_size;
    if (!merged) {
      merged.emplace();
      merged->parameter = s.parameter;
      merged->allow_custom = s.allow_custom;
    } else {
      // "aspect_ratio" wins over any other name wherever it appears in the list; failing that, the
      // first non-empty name is kept.
      if (merged->parameter != "aspect_ratio" && s.parameter == "aspect_ratio")
        merged->parameter = "aspect_ratio";
      else if (merged->parameter.empty())
        merged->parameter = s.parameter;
      merged->allow_custom = merged->allow_custom || s.allow_custom;
    }
    for (const CapabilityImageSizePreset& p : s.presets) {
      // Presets are equal when tier, ratio and size all agree, and the first one is kept. The key
      // "::" belongs to a preset with all three empty, which is dropped.
      std::string key = p.tier + ":" + p.ratio + ":" + p.size;
      if (key == "::" || !seen.insert(key).second) continue;
      merged->presets.push_back(p);
    }
  }
  return merged;
}

bool OptionValueSupported(std::string_view name, const json::value& value,
                          const std::vector<const OptionConstraint*>& routes) {
  for (const OptionConstraint* c : routes)
    if (IsWildcardOptionConstraint(*c) || MatchOptionConstraint(name, *c, value)) return true;
  return false;
}

// Sweeps from low to high, each round moving to the farthest end of the ranges that contain the
// current point. For 1..10 with routes 1..5 and 5..10 the point goes 1, 5, 10 and the range is
// covered; with 1..4 and 5..10 it stops at 4. Each round has to move strictly forward to another
// range end, so the loop terminates.
bool ContinuousOptionRangeCovered(const std::vector<const OptionConstraint*>& routes, double low,
                                  double high) {
  double current = low;
  while (true) {
    double reach = current;
    bool advanced = false;
    for (const OptionConstraint* c : routes) {
      // A stepped range offers only its grid points and cannot cover a continuous stretch; a range
      // with an open end is not counted either.
      if (!c->min || !c->max || c->step) continue;
      if (*c->min <= current + kEpsilon && *c->max >= current - kEpsilon && *c->max > reach) {
        reach = *c->max;
        advanced = true;
      }
    }
    if (reach >= high - kEpsilon) return true;
    if (!advanced) return false;
    current = reach;
  }
}

bool OptionConstraintCovered(const OptionConstraint& product, std::string_view name,
                             const std::vector<CapabilitySpec>& routes) {
  std::vector<const OptionConstraint*> gathered = RouteConstraints(name, routes);
  // An option that no route declares counts as unsupported, not as unrestricted. A wildcard on one
  // route, by contrast, covers whatever the product lists.
  if (gathered.empty()) return false;
  for (const OptionConstraint* c : gathered)
    if (IsWildcardOptionConstraint(*c)) return true;
  if (!product.values.empty()) {
    for (const json::value& v : product.values)
      if (!OptionValueSupported(name, v, gathered)) return false;
    return true;
  }
  if (!product.min || !product.max) return false;
  double lo = *product.min, hi = *product.max;
  // A single point is checked as a value, so a route with a list or a step can serve it. It must
  // not reach the continuous sweep, which would accept it without looking at a route.
  if (std::abs(hi - lo) < kEpsilon) return OptionValueSupported(name, NumberValue(lo), gathered);
  if (!product.step || *product.step <= 0) return ContinuousOptionRangeCovered(gathered, lo, hi);
  double step = *product.step;
  // Without the tolerance 0.3 / 0.1 = 2.9999999999999996 would lose the last grid point. The count
  // stays a double until it has passed the limit, because a huge one would not fit the integer
  // cast.
  double count = std::floor((hi - lo) / step + kEpsilon) + 1;
  if (count <= double(kMaxGridPoints)) {
    // Each point is computed from lo instead of by repeated addition, so rounding errors do not
    // build up. Different routes may serve different points.
    for (int64_t j = 0; j < int64_t(count); ++j)
      if (!OptionValueSupported(name, NumberValue(lo + double(j) * step), gathered)) return false;
    return true;
  }
  // For large grids one route has to hold the whole range by itself. Its grid fits if lo lies on
  // it and the product's step is a multiple of its step: step 6 on a route step of 3 passes, step
  // 1 does not, as 1/3 is not whole.
  for (const OptionConstraint* c : gathered) {
    if (!c->min || !c->max || *c->min > lo || *c->max < hi) continue;
    if (!c->step || *c->step == 0) return true;
    if (NearWhole((lo - *c->min) / *c->step) && NearWhole(step / *c->step)) return true;
  }
  return false;
}

bool InputConstraintCovered(const InputConstraint& product, std::string_view kind,
                            const std::vector<CapabilitySpec>& routes) {
  std::vector<InputConstraint> ranges;
  for (const CapabilitySpec& r : routes) {
    auto it = r.inputs.find(std::string(kind));
    // A route that does not mention the input accepts exactly zero of it, unlike a missing option,
    // which is simply not gathered.
    ranges.push_back(it == r.inputs.end() ? InputConstraint{0, 0} : it->second);
  }
  // Walks the counts as integers, so neighbouring ranges join without overlapping: 0..4 is covered
  // by 0..2 and 3..4, but with 0..1 and 3..4 no range contains 2.
  int64_t current = product.min;
  while (current <= product.max) {
    bool found = false;
    int64_t farthest = 0;
    for (const InputConstraint& c : ranges) {
      if (c.min <= current && c.max >= current && (!found || c.max > farthest)) {
        farthest = c.max;
        found = true;
      }
    }
    if (!found) return false;
    if (farthest >= product.max) return true;
    // Cannot overflow, since farthest is below product.max here.
    current = farthest + 1;
  }
  return true;
}

Status ValidateProductSpecWithinRoutes(const CapabilitySpec& product,
                                       const std::vector<CapabilitySpec>& routes) {
  std::string capability = NormalizeCapability(product.capability);
  for (const CapabilitySpec& r : routes)
    if (NormalizeCapability(r.capability) != capability)
      return ProductRefuse("供应线路能力类型与前台模型不一致");
  // A product without operations is unrestricted, so it needs at least one route that is
  // unrestricted too. With no routes at all both branches refuse, except that the checks above
  // have nothing to compare.
  if (product.operations.empty()) {
    bool open = std::any_of(routes.begin(), routes.end(),
                            [](const CapabilitySpec& r) { return r.operations.empty(); });
    if (!open) return ProductRefuse("创作端生成方式必须从供应线路支持的选项中选择");
  } else {
    for (const std::string& op : product.operations) {
      bool offered = std::any_of(routes.begin(), routes.end(), [&](const CapabilitySpec& r) {
        return r.operations.empty() || ContainsCapabilityString(r.operations, op);
      });
      if (!offered) return ProductRefuse("创作端生成方式不受任何供应线路支持：" + op);
    }
  }
  for (const auto& [kind, c] : product.inputs)
    if (!InputConstraintCovered(c, kind, routes))
      return ProductRefuse("创作端输入范围超出供应线路能力：" + kind);
  for (const auto& [name, c] : product.options)
    if (!OptionConstraintCovered(c, name, routes))
      return ProductRefuse("创作端参数超出供应线路能力：" + name);
  return Ok();
}

Result<LogicalDefaults> NormalizeLogicalDefaults(const CapabilitySpec& product,
                                                 const json::object& defaults) {
  LogicalDefaults out;
  for (const auto& entry : defaults) {
    std::string name = CanonicalCapabilityOptionName(entry.key());
    // Checked on the canonical name, so two aliases of one option collide: "duration" and
    // "videoSeconds" cannot both be given, even with equal values.
    if (out.contains(name)) return Fail(BadAuthRequest("默认参数存在重复别名：" + name));
    auto it = product.options.find(name);
    if (it == product.options.end() || !MatchOptionConstraint(name, it->second, entry.value()))
      return Fail(BadAuthRequest("默认参数 " + name + " 不在前台模型能力范围内"));
    json::value value = entry.value();
    // A wildcard default is replaced by the first concrete value of the option, so {"*", "720p"}
    // yields "720p". If only "*" is listed, it stays.
    if (NormalizedScalar(value) == "*") {
      for (const json::value& v : it->second.values) {
        if (NormalizedScalar(v) != "*") {
          value = v;
          break;
        }
      }
    }
    out.emplace(std::move(name), std::move(value));
  }
  return out;
}

Result<LogicalDefaults> DecodeLogicalDefaults(std::string_view text,
                                              const CapabilitySpec& product) {
  ZX_ASSIGN_OR_RETURN(json::value root, ParseJson(text));
  // JSON null stands for no defaults; any other value that is not an object is an error.
  if (root.is_null()) return LogicalDefaults{};
  if (!root.is_object()) return Fail("default options: want an object");
  return NormalizeLogicalDefaults(product, root.get_object());
}

std::string CapabilityFingerprint(const CapabilitySpec& spec) {
  // Sorts a copy so that order in operations and option values does not matter. Duplicates are
  // kept and therefore still make a difference.
  CapabilitySpec copy = spec;
  std::sort(copy.operations.begin(), copy.operations.end());
  for (auto& [name, c] : copy.options)
    std::stable_sort(c.values.begin(), c.values.end(),
                     [](const json::value& a, const json::value& b) {
                       return NormalizedScalar(a) < NormalizedScalar(b);
                     });
  return WriteJson(CapabilitySpecToJson(copy));
}

std::vector<std::string> DecodeLegacyModelIDs(std::string_view text) {
  Result<json::value> root = ParseJson(text);
  // All or nothing: unreadable text, a value that is not an array, or a single element that is not
  // a string gives an empty list, not an error or a partial one.
  if (!root || !root->is_array()) return {};
  std::vector<std::string> ids;
  for (const json::value& v : root->get_array()) {
    if (!v.is_string()) return {};
    ids.emplace_back(v.get_string());
  }
  return NormalizeLegacyModelIDs(ids);
}

std::vector<std::string> NormalizeLegacyModelIDs(const std::vector<std::string>& ids) {
  return UniqueNonEmpty(ids);
}

}  // namespace zolvex::modelcatalog
