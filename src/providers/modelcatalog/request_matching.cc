/*
 * Turns the input of a task into a normalized request intent, checks that intent against a
 * capability spec and picks the price variant of a channel model that fits it best.
 * ModelRequestIntentFromTaskInput gathers capability, input counts and options under canonical
 * names; MatchCapability then lists the reasons a spec refuses them. For pricing,
 * SkuSelectorForIntent and SkuSelectorForTier reduce request and variant to maps with the same
 * keys, which MatchSKUSelector compares and scores for ChannelModelVariantForIntent. Both paths
 * lean on the same helpers for trimming, lower case and resolution words. Nothing is kept between
 * calls beyond constant tables.
 */
#include <fmt/format.h>

#include <boost/json.hpp>
#include <charconv>
#include <cmath>

#include "base/kernel/json.h"
#include "base/kernel/text.h"
#include "providers/modelcatalog/capability_config.h"
#include "providers/modelcatalog/capability_spec.h"
#include "store/model/workspace_records.h"

namespace zolvex::modelcatalog {

namespace json = boost::json;

namespace {

// name is the canonical option name; capability_b stays empty when the option belongs to a single
// capability.
struct OptionWord {
  std::string_view name;
  std::string_view capability_a;
  std::string_view capability_b;
  std::string_view label;
};

// Names are matched exactly, so aliases such as resolution or duration must pass
// CanonicalCapabilityOptionName before a lookup. An option missing here is dropped from a task's
// config object and has no label of its own.
constexpr OptionWord kOptions[] = {
    {"size", "image", "video", "画面尺寸"},
    {"quality", "image", "", "生成质量"},
    {"count", "image", "", "输出数量"},
    {"transparentBackground", "image", "", "透明背景"},
    {"videoSeconds", "video", "", "视频时长"},
    {"vquality", "video", "", "输出分辨率"},
    {"videoGenerateAudio", "video", "", "同步音频"},
    {"videoWatermark", "video", "", "水印设置"},
    {"audioVoice", "audio", "", "音色"},
    {"audioFormat", "audio", "", "音频格式"},
    {"audioSpeed", "audio", "", "语速"},
    {"audioInstructions", "audio", "", "朗读指令"},
};

// The result points into the constant table, so it stays valid; null means an unknown name.
const OptionWord* FindOption(std::string_view canonical) {
  for (const OptionWord& w : kOptions)
    if (w.name == canonical) return &w;
  return nullptr;
}

// The request words of a resolution and their canonical form.
std::string ResolutionWord(std::string_view lowered) {
  // The caller must trim and lower-case the word first. An unlisted word gives an empty string,
  // which callers take as no mapping.
  static constexpr std::pair<std::string_view, std::string_view> kWords[] = {
      {"480", "480p"},    {"480p", "480p"},  {"low", "480p"},    {"720", "720p"},
      {"720p", "720p"},   {"1080", "1080p"}, {"1080p", "1080p"}, {"1440", "1440p"},
      {"1440p", "1440p"}, {"2k", "1440p"},   {"2160", "2160p"},  {"2160p", "2160p"},
      {"4k", "2160p"},
  };
  for (const auto& [word, canonical] : kWords)
    if (word == lowered) return std::string(canonical);
  return "";
}

std::string ShortestFixed(double d) {
  // Fixed format without a precision writes the fewest digits that read back as the same double,
  // with no exponent, so 1.0 becomes 1 and compares equal to the integer 1. Even the largest and
  // smallest doubles need fewer than 350 characters, so the buffer holds them.
  char buf[512];
  auto [end, ec] = std::to_chars(buf, buf + sizeof(buf), d, std::chars_format::fixed);
  if (ec != std::errc()) return FormatJsonDouble(d);
  return std::string(buf, end);
}

const json::value* Member(const json::object& o, std::string_view key) {
  return o.if_contains(key);
}

// Looks up the exact key; a kind that is absent counts as zero.
int64_t InputCount(const ModelRequestIntent& intent, std::string_view kind) {
  auto it = intent.inputs.find(std::string(kind));
  return it == intent.inputs.end() ? 0 : it->second;
}

}  // namespace

// Aliases are case-sensitive. A name that is no alias comes back trimmed but otherwise unchanged,
// whether it is known or not.
std::string CanonicalCapabilityOptionName(std::string_view name) {
  std::string n = Trim(name);
  if (n == "resolution") return "vquality";
  if (n == "aspectRatio") return "size";
  if (n == "duration") return "videoSeconds";
  return n;
}

bool IsCapabilityOptionFor(std::string_view capability, std::string_view option) {
  std::string c = NormalizeCapability(capability);
  const OptionWord* w = FindOption(option);
  // Rows with one capability hold an empty capability_b, so without the empty check a capability
  // that normalizes to nothing would match options such as quality.
  return w && !c.empty() && (w->capability_a == c || w->capability_b == c);
}

bool IsProviderCapabilityOption(std::string_view option) {
  return IsCapabilityOptionFor("image", option) || IsCapabilityOptionFor("video", option) ||
         IsCapabilityOptionFor("audio", option);
}

std::string CapabilityOptionLabel(std::string_view name) {
  const OptionWord* w = FindOption(CanonicalCapabilityOptionName(name));
  return std::string(w ? w->label : name);
}

std::string CapabilityInputLabel(std::string_view kind) {
  std::string k = ToLowerAscii(Trim(kind));
  if (k == "image") return "参考图片";
  if (k == "video") return "参考视频";
  if (k == "audio") return "参考音频";
  if (k == "mask") return "蒙版";
  return std::string(kind);
}

std::string NormalizeCapabilityValue(std::string_view text) { return ToLowerAscii(Trim(text)); }

// Gives a key for comparison, not text for display: the string "8", the integer 8 and the double
// 8.0 all yield 8. PlainTextOf differs in that it keeps strings as written and turns null into an
// empty string.
std::string NormalizedScalar(const json::value& value) {
  switch (value.kind()) {
    case json::kind::string:
      return NormalizeCapabilityValue(value.get_string());
    case json::kind::bool_:
      return value.get_bool() ? "true" : "false";
    case json::kind::int64:
      return std::to_string(value.get_int64());
    case json::kind::uint64:
      return std::to_string(value.get_uint64());
    case json::kind::double_:
      return ShortestFixed(value.get_double());
    case json::kind::null:
      return "null";
    default:
      return WriteJson(value);
  }
}

std::string PlainTextOf(const json::value& value) {
  switch (value.kind()) {
    case json::kind::string:
      return std::string(value.get_string());
    case json::kind::null:
      return "";
    case json::kind::double_:
      return ShortestFixed(value.get_double());
    case json::kind::int64:
      return std::to_string(value.get_int64());
    case json::kind::uint64:
      return std::to_string(value.get_uint64());
    case json::kind::bool_:
      return value.get_bool() ? "true" : "false";
    default:
      return WriteJson(value);
  }
}

// Reads JSON numbers and strings that are a number from end to end; booleans, null, arrays and
// objects give none.
std::optional<double> NumericScalar(const json::value& value) {
  double d = 0;
  if (value.is_string()) {
    std::string text = Trim(value.get_string());
    std::string_view t = text;
    // from_chars takes no leading plus, so one is stripped. The second sign check keeps +-5 from
    // then being read as -5.
    if (t.starts_with('+')) {
      t.remove_prefix(1);
      if (t.starts_with('+') || t.starts_with('-')) return std::nullopt;
    }
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), d);
    // Demanding that the parse reach the end refuses text such as 5s; an empty string already
    // fails with an error code.
    if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  } else if (value.is_number()) {
    d = value.to_number<double>();
  } else {
    return std::nullopt;
  }
  // NaN passes every bound comparison and infinity is no request value, so
  // neither counts as a number here.
  if (!std::isfinite(d)) return std::nullopt;
  return d;
}

bool CapabilityOptionValuesEqual(std::string_view option, const json::value& a,
                                 const json::value& b) {
  std::string x = NormalizedScalar(a);
  std::string y = NormalizedScalar(b);
  // Resolutions are compared without their p, so 2K, 1440p and the number 1440 all end as 1440. A
  // tier outside the word table still matches with or without the suffix, as 540 and 540p do.
  if (CanonicalCapabilityOptionName(option) == "vquality") {
    for (std::string* s : {&x, &y}) {
      if (std::string mapped = ResolutionWord(*s); !mapped.empty()) *s = mapped;
      *s = NormalizeCapabilityValue(*s);
      if (s->ends_with('p')) s->pop_back();
    }
  }
  return x == y;
}

bool MatchOptionConstraint(std::string_view option, const OptionConstraint& constraint,
                           const json::value& value) {
  // A non-empty list decides alone, and min, max and step are then ignored. An entry of * admits
  // any value, numeric or not.
  if (!constraint.values.empty()) {
    for (const json::value& allowed : constraint.values)
      if (NormalizedScalar(allowed) == "*" || CapabilityOptionValuesEqual(option, allowed, value))
        return true;
    return false;
  }
  // Without a list the value has to be numeric, even when no bound is set.
  std::optional<double> n = NumericScalar(value);
  if (!n) return false;
  if (constraint.min && *n < *constraint.min) return false;
  if (constraint.max && *n > *constraint.max) return false;
  // Steps are counted from min, so a step without a min is not checked. The tolerance absorbs
  // binary rounding: min 0.1, step 0.1 and value 0.3 give a quotient just under 2, which passes,
  // while 0.35 gives about 2.5 and is refused.
  if (constraint.step && constraint.min) {
    double q = (*n - *constraint.min) / *constraint.step;
    if (std::fabs(q - std::round(q)) > 1e-9) return false;
  }
  return true;
}

// Expects the canonical option name. A vquality string outside the word table, like any value that
// is not a string, is returned untouched.
json::value NormalizeModelRequestOption(std::string_view option, const json::value& value) {
  if (!value.is_string()) return value;
  if (option == "quality" || option == "size")
    return json::value(NormalizeCapabilityValue(value.get_string()));
  if (option == "vquality") {
    std::string mapped = ResolutionWord(NormalizeCapabilityValue(value.get_string()));
    if (!mapped.empty()) return json::value(mapped);
  }
  return value;
}

ModelRequestIntent ModelRequestIntentFromTaskInput(const json::object& input,
                                                   std::string_view task_type,
                                                   std::string_view operation) {
  ModelRequestIntent intent;
  // An explicit mode wins; the task type is consulted only when mode is missing or normalizes to
  // nothing.
  if (const json::value* mode = Member(input, "mode"))
    intent.capability = NormalizeCapability(PlainTextOf(*mode));
  if (intent.capability.empty()) intent.capability = CapabilityFromTaskType(task_type);
  intent.operation = Trim(operation);
  static constexpr std::pair<std::string_view, std::string_view> kSources[] = {
      {"image", "referenceImages"}, {"video", "referenceVideos"}, {"audio", "referenceAudios"}};
  // An empty list records a count of 0, while a missing or non-array member leaves no entry.
  // MatchCapability accepts or refuses both alike.
  for (const auto& [kind, key] : kSources)
    if (const json::value* list = Member(input, key); list && list->is_array())
      intent.inputs[std::string(kind)] = static_cast<int64_t>(list->get_array().size());
  if (const json::value* mask = Member(input, "mask"); mask && !mask->is_null())
    intent.inputs["mask"] = 1;

  const json::value* options = Member(input, "capabilityOptions");
  // An object here replaces config entirely, even when it is empty; the early return keeps the two
  // sources from mixing. Names are not filtered by capability, so an unsuitable one survives to be
  // refused by MatchCapability.
  if (options && options->is_object()) {
    for (const auto& member : options->get_object()) {
      std::string name = CanonicalCapabilityOptionName(member.key());
      const json::value& v = member.value();
      if (name == "quality" && v.is_string()) {
        std::string q = NormalizeCapabilityValue(v.get_string());
        // Leaving the option out lets a spec that offers no quality setting still accept the
        // request.
        if (q == "auto" || q == "any") continue;
      }
      // An alias and its canonical name share one slot, so the member read last wins when both are
      // present.
      intent.options[name] = NormalizeModelRequestOption(name, v);
    }
    return intent;
  }
  const json::value* config = Member(input, "config");
  if (!config || !config->is_object()) return intent;
  static constexpr std::string_view kProviderKeys[] = {
      "model",     "apiKey",    "baseUrl",       "headers",         "apiFormat",
      "channelId", "secretKey", "interfaceType", "capabilityConfig"};
  for (const auto& member : config->get_object()) {
    std::string_view key = member.key();
    if (std::find(std::begin(kProviderKeys), std::end(kProviderKeys), key) !=
        std::end(kProviderKeys))
      continue;
    std::string name = CanonicalCapabilityOptionName(key);
    // Unlike capabilityOptions, config also holds unrelated settings, so members that are no
    // option of this capability are dropped silently. With an empty capability nothing passes.
    if (!IsCapabilityOptionFor(intent.capability, name)) continue;
    // Null and blank values count as not given; if kept, they would be tested against the
    // constraint and could refuse the request.
    if (member.value().is_null() || Trim(PlainTextOf(member.value())).empty()) continue;
    intent.options[name] = NormalizeModelRequestOption(name, member.value());
  }
  return intent;
}

// Gathers the grounds for refusal instead of stopping at the first, and accepts exactly when the
// list stays empty.
CapabilityMatch MatchCapability(const CapabilitySpec& spec, const ModelRequestIntent& intent) {
  CapabilityMatch match;
  auto& reasons = match.reasons;
  if (NormalizeCapability(spec.capability) != NormalizeCapability(intent.capability))
    reasons.push_back("能力类型不匹配");
  std::string operation = ToLowerAscii(Trim(intent.operation));
  // A spec without operations is open to any, and a request without an operation is not tested.
  if (!operation.empty() && !spec.operations.empty()) {
    bool listed = false;
    for (const std::string& op : spec.operations)
      listed = listed || ToLowerAscii(Trim(op)) == operation;
    if (!listed) reasons.push_back("不支持操作 " + intent.operation);
  }
  for (const auto& [kind, count] : intent.inputs) {
    std::string label = CapabilityInputLabel(kind);
    if (count < 0) {
      reasons.push_back("输入数量不能小于 0");
      continue;
    }
    // Only the request's kind is normalized, so spec keys must already be trimmed and lower-case.
    // A count of 0 for a kind the spec lacks is no ground for refusal.
    auto it = spec.inputs.find(ToLowerAscii(Trim(kind)));
    if (it != spec.inputs.end()) {
      if (count < it->second.min || count > it->second.max)
        reasons.push_back(
            fmt::format("{}数量需在 {}-{} 之间", label, it->second.min, it->second.max));
    } else if (count > 0) {
      reasons.push_back("不支持 " + label + "输入");
    }
  }
  // The loop above sees only the kinds the request names; this one catches required kinds it
  // omits. If the spec wants at least one image and the request has no image entry, count stays 0
  // and a reason is added. A named count below the minimum is reported by both loops.
  for (const auto& [kind, c] : spec.inputs) {
    int64_t count = 0;
    for (const auto& [k, n] : intent.inputs)
      if (ToLowerAscii(Trim(k)) == kind) count = n;
    if (count < c.min)
      reasons.push_back(fmt::format("至少需要 {} 个{}", c.min, CapabilityInputLabel(kind)));
  }
  for (const auto& [name, value] : intent.options) {
    std::string canonical = CanonicalCapabilityOptionName(name);
    std::string label = CapabilityOptionLabel(name);
    auto it = spec.options.find(canonical);
    if (it == spec.options.end()) {
      reasons.push_back("不支持参数 " + label);
    } else if (!MatchOptionConstraint(canonical, it->second, value)) {
      reasons.push_back("参数 " + label + "超出支持范围");
    }
  }
  match.accepted = reasons.empty();
  return match;
}

std::string NormalizeImagePriceQuality(std::string_view quality, std::string_view size) {
  std::string q = NormalizeCapabilityValue(quality);
  // A concrete quality wins outright and the size is not read.
  if (!q.empty() && q != "auto" && q != "any") return q;
  std::string s = NormalizeCapabilityValue(size);
  size_t at = s.find('x');
  // Exactly one x may separate the two sides, so 1024x1024x1 yields no tier, and neither does a
  // word such as auto.
  if (at == std::string::npos || s.find('x', at + 1) != std::string::npos) return "";
  auto width = ParseDecimalInt(std::string_view(s).substr(0, at));
  auto height = ParseDecimalInt(std::string_view(s).substr(at + 1));
  if (!width || !height || *width <= 0 || *height <= 0) return "";
  // Bounding the width first keeps the area inside 64 bits.
  if (*width > 4294967296LL / *height) return "";
  int64_t area = *width * *height;
  // The limits are inclusive: 1024x1024 is 1048576 pixels and gives 1k, 2048x2048 is 4194304 and
  // gives 2k, and 3840x2160 is exactly 8294400 and gives 4k. A larger area has no tier.
  if (area <= 2000000) return "1k";
  if (area <= 4300000) return "2k";
  if (area <= 8294400) return "4k";
  return "";
}

std::string NormalizeChannelModelTierResolution(std::string_view text) {
  std::string t = Trim(text);
  std::string lowered = ToLowerAscii(t);
  // The star stands for no restriction; both selector builders leave the key out when they get it.
  if (t.empty() || t == "*" || lowered == "any") return "*";
  if (std::string mapped = ResolutionWord(lowered); !mapped.empty()) return mapped;
  return lowered;
}

SKUSelector SkuSelectorForIntent(const ModelRequestIntent& intent) {
  SKUSelector selector;
  if (std::string op = ToLowerAscii(Trim(intent.operation)); !op.empty())
    selector["operation"] = op;
  std::string capability = NormalizeCapability(intent.capability);
  // Only string options are read here; a numeric quality or size counts as not given.
  auto text_option = [&](std::string_view name) -> std::string {
    auto it = intent.options.find(std::string(name));
    return it != intent.options.end() && it->second.is_string()
               ? std::string(it->second.get_string())
               : std::string();
  };
  if (capability == "image") {
    // For images the operation stated by the intent is overwritten, since the presence of
    // reference images alone decides it.
    selector["operation"] = InputCount(intent, "image") > 0 ? "image_to_image" : "text_to_image";
    if (std::string q = NormalizeImagePriceQuality(text_option("quality"), text_option("size"));
        !q.empty())
      selector["quality"] = q;
    std::string size = NormalizeCapabilityValue(text_option("size"));
    if (!size.empty() && size != "auto" && size != "any") selector["size"] = size;
  } else if (capability == "video") {
    // Reference videos outrank reference images, and with neither the stated operation stands.
    // imageCount is set even when both kinds are present.
    if (InputCount(intent, "video") > 0) {
      selector["operation"] = "video_to_video";
    } else if (InputCount(intent, "image") > 0) {
      selector["operation"] = "image_to_video";
    }
    if (int64_t images = InputCount(intent, "image"); images > 0)
      selector["imageCount"] = std::to_string(images);
    if (auto it = intent.options.find("vquality"); it != intent.options.end()) {
      // PlainTextOf lets numbers through as well, so 720 and 720P both become 720p.
      std::string tier = NormalizeChannelModelTierResolution(PlainTextOf(it->second));
      if (tier != "*") selector["vquality"] = tier;
    }
    if (auto it = intent.options.find("videoSeconds"); it != intent.options.end()) {
      std::string text = Trim(PlainTextOf(it->second));
      // Writing the parsed integer back gives the same form SkuSelectorForTier produces, which the
      // exact comparison in MatchSKUSelector needs.
      if (auto seconds = ParseDecimalInt(text); seconds && *seconds > 0)
        selector["videoSeconds"] = std::to_string(*seconds);
    }
  }
  return selector;
}

SKUSelector SkuSelectorForTier(const model::ChannelModelVariant& variant) {
  // A stored selector replaces the resolution and seconds columns completely; they are read only
  // when it decodes to nothing.
  SKUSelector stored = model::DecodeSKUSelector(variant.selector_json);
  if (!stored.empty()) return stored;
  SKUSelector selector;
  if (std::string tier = NormalizeChannelModelTierResolution(variant.resolution); tier != "*")
    selector["vquality"] = tier;
  if (variant.video_seconds > 0) selector["videoSeconds"] = std::to_string(variant.video_seconds);
  return selector;
}

SKUMatch MatchSKUSelector(const SKUSelector& variant_selector,
                          const SKUSelector& request_selector) {
  SKUMatch match{true, 0};
  for (const auto& [key, value] : variant_selector) {
    std::string v = Trim(value);
    // An empty or * entry fits any request and adds no score. A variant of 720p with videoSeconds
    // * therefore scores 1 for a request of 720p and 8 seconds, while one that names 8 scores 2.
    // Keys found only in the request are ignored.
    if (v.empty() || v == "*") continue;
    auto it = request_selector.find(key);
    if (it == request_selector.end() || it->second != v) return SKUMatch{};
    ++match.score;
  }
  return match;
}

const model::ChannelModelVariant* ChannelModelVariantForIntent(const ModelRequestIntent& intent,
                                                               const model::ChannelModel& model) {
  SKUSelector request = SkuSelectorForIntent(intent);
  const model::ChannelModelVariant* best = nullptr;
  // Starting at -1 lets a variant without concrete entries, which scores 0, serve as the fallback.
  // The strict comparison below keeps the earlier variant on a tie. The result points into
  // model.variants and must not outlive the model.
  int best_score = -1;
  for (const model::ChannelModelVariant& variant : model.variants) {
    if (!variant.enabled) continue;
    SKUMatch m = MatchSKUSelector(SkuSelectorForTier(variant), request);
    if (m.matched && m.score > best_score) {
      best = &variant;
      best_score = m.score;
    }
  }
  return best;
}

}  // namespace zolvex::modelcatalog
