// The smart erase capability table and the check of a request against it.
#include <algorithm>
#include <boost/json.hpp>
#include <cmath>
#include <string>

#include "base/kernel/app_error.h"
#include "base/kernel/json.h"
#include "base/kernel/text.h"
#include "providers/generation/managed/smart_erase_requests.h"
#include "providers/generation/runtime.h"
#include "providers/generation/transport/provider_request_log.h"

namespace zolvex::generation {
namespace {

namespace json = boost::json;
using Texts = std::vector<std::string>;

constexpr auto kSubtitleEraseCapabilitiesTimeout = std::chrono::milliseconds(2500);

Error RefuseEraseChoice(std::string message) {
  return NewAppError(400, std::move(message)).ToError();
}

bool ListHas(const Texts& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

void AddOnceTo(Texts& list, std::string value) {
  if (!value.empty() && !ListHas(list, value)) list.push_back(std::move(value));
}

json::array EraseArray(const Texts& list) {
  json::array out;
  for (const std::string& s : list) out.emplace_back(s);
  return out;
}

json::array EraseArray(std::span<const std::string_view> list) {
  json::array out;
  for (std::string_view s : list) out.emplace_back(s);
  return out;
}

Texts EraseTexts(std::span<const std::string_view> list) { return Texts(list.begin(), list.end()); }

// The text entries of a member that is a list; other entries are skipped.
Texts AnswerStrings(const json::object& o, std::string_view key) {
  Texts out;
  const json::value* v = o.if_contains(key);
  if (v == nullptr || !v->is_array()) return out;
  for (const json::value& item : v->get_array()) {
    if (item.is_string()) out.emplace_back(item.get_string());
  }
  return out;
}

std::string AnswerTrimmedText(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v != nullptr && v->is_string() ? Trim(std::string_view(v->get_string())) : std::string();
}

const json::value* AnswerMember(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v == nullptr || v->is_null() ? nullptr : v;
}

double AnswerNumber(const json::object& o, std::string_view key) {
  return JsonNumber(o, key).value_or(0);
}

// A byte limit within 1 byte .. 1 GiB; 200 MiB when not positive.
int64_t ClampEraseBytes(double bytes) {
  if (!(bytes > 0)) return kDefaultSmartEraseVideoBytes;
  if (bytes >= static_cast<double>(kMaxSmartEraseVideoBytes)) return kMaxSmartEraseVideoBytes;
  return static_cast<int64_t>(bytes);
}

void RemoveFromList(Texts& list, std::string_view value) {
  list.erase(std::remove(list.begin(), list.end(), value), list.end());
}

}  // namespace

Texts IntersectAllowedStrings(const Texts& offered, std::span<const std::string_view> allowed) {
  Texts out;
  for (const std::string& sent : offered) {
    std::string value = ToLowerAscii(Trim(sent));
    if (std::find(allowed.begin(), allowed.end(), value) == allowed.end()) continue;
    AddOnceTo(out, std::move(value));
  }
  return out;
}

Texts IntersectPrivacyTargets(const Texts& offered) {
  Texts read;
  for (const std::string& sent : offered) {
    std::string value = ToLowerAscii(Trim(sent));
    read.push_back(value == "license_plate" ? std::string("plate") : std::move(value));
  }
  return IntersectAllowedStrings(read, AllowedPrivacyTargets());
}

Texts FilterEraseTypesByModels(const Texts& types, const Texts& models) {
  const bool subtitle =
      ListHas(models, kSubtitleEraseModel) || ListHas(models, kSubtitleEraseMegaModel);
  const bool watermark = ListHas(models, kWatermarkEraseModel);
  const bool privacy = ListHas(models, kPrivacyProtectModel);
  Texts out;
  for (const std::string& t : types) {
    if ((t == "subtitle" && subtitle) || (t == "watermark" && watermark) ||
        (t == "privacy" && privacy)) {
      out.push_back(t);
    }
  }
  return out;
}

Texts FilterSubtitleModelsByAvailable(const Texts& tiers, const Texts& models) {
  if (models.empty()) return tiers;
  Texts out;
  for (const std::string& t : tiers) {
    const bool kept = t == "mega" ? ListHas(models, kSubtitleEraseMegaModel)
                                  : ListHas(models, kSubtitleEraseModel);
    if (kept) out.push_back(t);
  }
  return out;
}

std::pair<Texts, bool> StringSliceFromAny(const json::value* value) {
  if (value == nullptr || !value->is_array()) return {{}, false};
  Texts out;
  for (const json::value& item : value->get_array()) {
    if (!item.is_string()) continue;
    std::string text = Trim(std::string_view(item.get_string()));
    if (!text.empty()) out.push_back(std::move(text));
  }
  return {std::move(out), true};
}

json::object DefaultSubtitleEraseCapabilities() {
  return json::object{
      {"model", kSubtitleEraseModel},
      {"eraseTypes", EraseArray(AllowedEraseTypes())},
      {"eraseMethods", EraseArray(AllowedEraseMethods())},
      {"subtitleModels", json::array{"standard", "area"}},
      {"watermarkModels", EraseArray(AllowedWatermarkModels())},
      {"privacyModels", EraseArray(AllowedPrivacyModels())},
      {"privacyTargets", EraseArray(AllowedPrivacyTargets())},
      {"subtitleLangs", EraseArray(AllowedSubtitleLangs())},
      {"subtitleFormats", EraseArray(AllowedSubtitleFormats())},
      {"translateDstLangs", EraseArray(AllowedTranslateDstLangs())},
      {"maxVideoDurationMs", kDefaultSmartEraseVideoMs},
      {"maxVideoBytes", kDefaultSmartEraseVideoBytes},
      {"cloudProcessing", true},
      {"available", false},
  };
}

json::object SubtitleEraseCapabilitiesFromAnswer(const SubtitleEraseCapabilityAnswer& live) {
  json::object table = DefaultSubtitleEraseCapabilities();
  table["capabilitiesLoaded"] = true;
  const json::object& a = live.answer;
  const Texts flat_methods =
      IntersectAllowedStrings(AnswerStrings(a, "erase_methods"), AllowedEraseMethods());
  const Texts flat_tiers =
      IntersectAllowedStrings(AnswerStrings(a, "subtitle_models"), AllowedSubtitleModels());
  Texts types, methods, tiers, watermark, privacy, targets, langs, formats, dst;
  const json::object empty;
  const json::object& m = live.matrix ? *live.matrix : empty;
  if (live.matrix) {
    types = IntersectAllowedStrings(AnswerStrings(m, "erase_types"), AllowedEraseTypes());
    methods = IntersectAllowedStrings(AnswerStrings(m, "erase_methods"), AllowedEraseMethods());
    tiers = IntersectAllowedStrings(AnswerStrings(m, "subtitle_models"), AllowedSubtitleModels());
    watermark =
        IntersectAllowedStrings(AnswerStrings(m, "watermark_models"), AllowedWatermarkModels());
    privacy = IntersectAllowedStrings(AnswerStrings(m, "privacy_models"), AllowedPrivacyModels());
    targets = IntersectPrivacyTargets(AnswerStrings(m, "privacy_targets"));
    langs = IntersectAllowedStrings(AnswerStrings(m, "subtitle_langs"), AllowedSubtitleLangs());
    formats =
        IntersectAllowedStrings(AnswerStrings(m, "subtitle_formats"), AllowedSubtitleFormats());
    dst = IntersectAllowedStrings(AnswerStrings(m, "translate_dst_langs"),
                                  AllowedTranslateDstLangs());
    if (const json::value* rates = AnswerMember(m, "rates_cny_per_minute")) {
      table["ratesCnyPerMinute"] = *rates;
    }
  }
  const bool listed = live.matrix && AnswerMember(m, "available_models") != nullptr;
  Texts available;
  if (listed) {
    for (const std::string& sent : AnswerStrings(m, "available_models")) {
      std::string model = Trim(sent);
      if (IsSmartEraseModel(model)) AddOnceTo(available, std::move(model));
    }
    table["availableModels"] = EraseArray(available);
  }
  std::string model = AnswerTrimmedText(a, "model");
  if (model.empty()) model = AnswerTrimmedText(a, "default_model");
  const bool named = !model.empty();
  if (named) table["model"] = model;
  model = std::string(table["model"].as_string());

  Texts offered_methods = !methods.empty()        ? methods
                          : !flat_methods.empty() ? flat_methods
                                                  : EraseTexts(AllowedEraseMethods());
  table["eraseMethods"] = EraseArray(offered_methods);

  Texts offered_tiers;
  if (!tiers.empty()) {
    offered_tiers = tiers;
  } else if (!flat_tiers.empty()) {
    offered_tiers = flat_tiers;
  } else if (listed) {
    offered_tiers = EraseTexts(AllowedSubtitleModels());
  } else if (model == kSubtitleEraseMegaModel) {
    offered_tiers = {"mega"};
  } else {
    offered_tiers = {"standard", "area"};
  }
  if (listed) offered_tiers = FilterSubtitleModelsByAvailable(offered_tiers, available);
  if (!ListHas(offered_methods, "auto")) RemoveFromList(offered_tiers, "mega");
  table["subtitleModels"] = EraseArray(offered_tiers);

  for (auto [key, list] : {std::pair<const char*, const Texts*>{"watermarkModels", &watermark},
                           {"privacyModels", &privacy},
                           {"privacyTargets", &targets},
                           {"subtitleLangs", &langs},
                           {"subtitleFormats", &formats},
                           {"translateDstLangs", &dst}}) {
    if (!list->empty()) table[key] = EraseArray(*list);
  }

  const bool subtitle_evidence =
      !tiers.empty() || !flat_tiers.empty() || !langs.empty() || !formats.empty() || !dst.empty();
  Texts offered_types;
  if (!types.empty()) {
    offered_types = types;
  } else if (listed) {
    offered_types = FilterEraseTypesByModels(EraseTexts(AllowedEraseTypes()), available);
  } else {
    if (subtitle_evidence) offered_types.push_back("subtitle");
    if (!watermark.empty()) offered_types.push_back("watermark");
    if (!privacy.empty() || !targets.empty()) offered_types.push_back("privacy");
    if (offered_types.empty()) {
      offered_types.push_back(model == kWatermarkEraseModel   ? "watermark"
                              : model == kPrivacyProtectModel ? "privacy"
                                                              : "subtitle");
    }
  }
  if (listed) offered_types = FilterEraseTypesByModels(offered_types, available);
  if (offered_tiers.empty()) RemoveFromList(offered_types, "subtitle");
  table["eraseTypes"] = EraseArray(offered_types);

  bool is_available = false;
  if (!offered_types.empty()) {
    const json::value* said = a.if_contains("available");
    const json::value* enabled = a.if_contains("enabled");
    if (said != nullptr && said->is_bool()) {
      is_available = said->get_bool();
    } else if (enabled != nullptr && enabled->is_bool()) {
      is_available = enabled->get_bool();
    } else if (listed) {
      is_available = !available.empty();
    } else {
      is_available = !types.empty() || !methods.empty() || !flat_methods.empty() ||
                     subtitle_evidence || !watermark.empty() || !privacy.empty() ||
                     !targets.empty() || named;
    }
  }
  table["available"] = is_available;

  const double seconds = AnswerNumber(a, "max_video_seconds");
  if (seconds > 0) table["maxVideoDurationMs"] = static_cast<int64_t>(seconds * 1000);
  table["maxVideoBytes"] = ClampEraseBytes(AnswerNumber(a, "max_video_bytes"));
  if (std::string mode = AnswerTrimmedText(a, "billing_mode"); !mode.empty()) {
    table["billingMode"] = mode;
  }
  if (std::string summary = AnswerTrimmedText(a, "billing_summary"); !summary.empty()) {
    table["billingSummary"] = summary;
  }
  if (const json::value* billing = AnswerMember(a, "billing")) table["billing"] = *billing;
  return table;
}

json::object SubtitleEraseCapabilities(const Context& ctx, const SmartErasePorts& ports) {
  if (!ports.credentials || !ports.capabilities) return DefaultSubtitleEraseCapabilities();
  auto config = UpscaleConfig(kSubtitleEraseModel, ports.credentials);
  if (!config) return DefaultSubtitleEraseCapabilities();
  Context call = ctx.WithTimeout(kSubtitleEraseCapabilitiesTimeout);
  Context bound = call;
  if (ports.bind) {
    CallMeta meta;
    meta.user_id = CanonicalCallMeta(ctx).user_id;
    meta.request_kind = "capabilities";
    bound = ports.bind->Bind(call, meta);
  }
  bound = WithRequestKind(bound, "capabilities");
  auto live = ports.capabilities->Capabilities(bound, *config);
  // The deadline ends with this call, whatever the client kept.
  call.Cancel();
  if (!live) return DefaultSubtitleEraseCapabilities();
  return SubtitleEraseCapabilitiesFromAnswer(*live);
}

Status ValidateSmartEraseRequestCapabilities(SubtitleEraseRequest* request,
                                             const json::object* table) {
  if (request == nullptr || table == nullptr) return Ok();
  SubtitleEraseOptions& o = request->options;
  const json::value* loaded = table->if_contains("capabilitiesLoaded");
  if (loaded == nullptr || !loaded->is_bool() || !loaded->get_bool()) {
    if (o.max_video_bytes <= 0) o.max_video_bytes = kDefaultSmartEraseVideoBytes;
    return Ok();
  }
  if (const json::value* a = table->if_contains("available"); a && a->is_bool() && !a->get_bool()) {
    return Fail(RefuseEraseChoice("当前官方算力暂未开放视频智能擦除服务"));
  }
  if (const json::value* limit = table->if_contains("maxVideoBytes"); limit != nullptr) {
    std::optional<double> bytes;
    if (limit->is_int64()) bytes = static_cast<double>(limit->get_int64());
    if (limit->is_uint64()) bytes = static_cast<double>(limit->get_uint64());
    if (limit->is_double()) bytes = std::trunc(limit->get_double());
    if (bytes) o.max_video_bytes = ClampEraseBytes(*bytes);
  }
  auto list = [&](std::string_view key) { return StringSliceFromAny(table->if_contains(key)); };
  const Texts types = list("eraseTypes").first;
  const Texts methods = list("eraseMethods").first;
  const Texts tiers = list("subtitleModels").first;
  const Texts watermark = list("watermarkModels").first;
  const Texts privacy = list("privacyModels").first;
  const Texts targets = list("privacyTargets").first;
  const Texts langs = list("subtitleLangs").first;
  const Texts formats = list("subtitleFormats").first;
  const Texts dst = list("translateDstLangs").first;
  const auto [models, models_listed] = list("availableModels");

  auto fill = [](std::string& field, const Texts& from) {
    if (Trim(field).empty() && !from.empty()) field = from.front();
  };
  if (Trim(o.erase_type).empty()) o.erase_type = "subtitle";
  const std::string kind = ToLowerAscii(Trim(o.erase_type));
  if (kind == "privacy") {
    fill(o.privacy_model, privacy);
    if (o.privacy_targets.empty() && !targets.empty()) o.privacy_targets = targets;
  } else if (kind == "watermark") {
    fill(o.erase_method, methods);
    fill(o.watermark_model, watermark);
  } else {
    fill(o.subtitle_model, tiers);
    if (ToLowerAscii(Trim(o.subtitle_model)) != "mega") fill(o.erase_method, methods);
    if (o.ocr_extract || o.translate) {
      fill(o.subtitle_lang, langs);
      fill(o.subtitle_format, formats);
    }
    if (o.translate) fill(o.translate_dst_lang, dst);
  }

  auto normalized = NormalizeSmartEraseOptions(o);
  if (!normalized) return Fail(RefuseEraseChoice(normalized.error().Text()));
  const SubtitleEraseOptions& n = *normalized;
  const SmartEraseSpec spec = ResolveSmartEraseSpec(n, "");
  if (!types.empty() && !ListHas(types, spec.erase_type)) {
    return Fail(RefuseEraseChoice("当前官方算力暂未开放" + spec.prompt));
  }
  if (models_listed && !models.empty() && !ListHas(models, SmartEraseModelForOptions(n))) {
    return Fail(RefuseEraseChoice("当前官方算力暂未开放该擦除模型"));
  }
  auto offered = [](const Texts& list, std::string_view value) {
    return list.empty() || ListHas(list, value);
  };
  if (spec.erase_type == "privacy") {
    if (!offered(privacy, n.privacy_model)) {
      return Fail(RefuseEraseChoice("当前官方算力暂未开放该隐私打码样式"));
    }
    for (const std::string& t : n.privacy_targets) {
      if (!offered(targets, t))
        return Fail(RefuseEraseChoice("当前官方算力暂未开放所选隐私保护目标"));
    }
  } else if (spec.erase_type == "watermark") {
    if (!offered(methods, n.erase_method)) {
      return Fail(RefuseEraseChoice("当前官方算力暂未开放该去水印识别范围"));
    }
    if (!offered(watermark, n.watermark_model)) {
      return Fail(RefuseEraseChoice("当前官方算力暂未开放该去水印模型档位"));
    }
  } else {
    if (!offered(tiers, n.subtitle_model)) {
      return Fail(RefuseEraseChoice("当前官方算力暂未开放该去字幕模型档位"));
    }
    if (!offered(methods, n.erase_method)) {
      return Fail(RefuseEraseChoice("当前官方算力暂未开放该去字幕识别范围"));
    }
    if (n.ocr_extract) {
      if (!offered(langs, n.subtitle_lang))
        return Fail(RefuseEraseChoice("当前官方算力暂未开放该源字幕语种"));
      if (!offered(formats, n.subtitle_format)) {
        return Fail(RefuseEraseChoice("当前官方算力暂未开放该字幕导出格式"));
      }
    }
    if (n.translate && !offered(dst, n.translate_dst_lang)) {
      return Fail(RefuseEraseChoice("当前官方算力暂未开放该目标翻译语种"));
    }
  }
  return Ok();
}

}  // namespace zolvex::generation
