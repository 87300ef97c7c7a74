#include "media/upscale/modes.h"

#include <algorithm>
#include <boost/json.hpp>
#include <cmath>

#include "base/kernel/text.h"

namespace zolvex::upscale {

namespace json = boost::json;

namespace {

constexpr std::pair<std::string_view, std::string_view> kModelIDs[] = {
    {"Standard V2", "topaz-standard-v2"},
    {"Wonder 3.5", "topaz-wonder-3.5"},
    {"Proteus", "topaz-proteus"},
    {"Starlight Fast 2", "topaz-starlight-fast-2"},
};

std::vector<std::string> FormatsFor(std::string_view media_type) {
  if (media_type == "image") return {"png", "jpeg"};
  return {"mp4"};
}

Mode BuiltinMode(std::string media_type, std::string mode, std::string name) {
  Mode m;
  m.models = {name};
  m.model_options = {ModelOption{ModelID(name), name, "", ""}};
  m.scales = {1, 2, 3, 4};
  m.output_formats = FormatsFor(media_type);
  m.media_type = std::move(media_type);
  m.mode = std::move(mode);
  return m;
}

json::array Texts(const std::vector<std::string>& values) {
  json::array out;
  for (const std::string& v : values) out.emplace_back(v);
  return out;
}

}  // namespace

std::string ModelID(std::string_view name) {
  for (const auto& [model, id] : kModelIDs)
    if (model == name) return std::string(id);
  return std::string(name);
}

std::vector<Mode> Modes() {
  return {BuiltinMode("image", "precision", "Standard V2"),
          BuiltinMode("image", "generative", "Wonder 3.5"),
          BuiltinMode("video", "precision", "Proteus"),
          BuiltinMode("video", "generative", "Starlight Fast 2")};
}

std::vector<Mode> ModesFromUpstream(const std::vector<UpstreamModel>& upstream) {
  if (upstream.empty()) return Modes();
  static constexpr std::pair<std::string_view, std::string_view> kGroups[] = {
      {"image", "precision"},
      {"image", "generative"},
      {"video", "precision"},
      {"video", "generative"}};
  std::vector<ModelOption> groups[4];
  for (const UpstreamModel& entry : upstream) {
    std::string media_type = Trim(entry.media_type);
    std::string mode = Trim(entry.mode);
    std::string id = Trim(entry.id);
    if (id.empty()) continue;
    for (size_t g = 0; g < 4; ++g) {
      if (kGroups[g].first != media_type || kGroups[g].second != mode) continue;
      bool seen = false;
      for (const ModelOption& o : groups[g]) seen = seen || o.id == id;
      if (seen) break;
      std::string label = Trim(entry.label);
      groups[g].push_back(ModelOption{id, label.empty() ? id : label, Trim(entry.billing_mode),
                                      Trim(entry.billing_summary)});
      break;
    }
  }
  std::vector<Mode> modes;
  for (size_t g = 0; g < 4; ++g) {
    if (groups[g].empty()) continue;
    Mode m;
    m.media_type = kGroups[g].first;
    m.mode = kGroups[g].second;
    for (const ModelOption& o : groups[g]) m.models.push_back(o.id);
    m.model_options = groups[g];
    m.scales = {1, 2, 3, 4};
    m.output_formats = FormatsFor(m.media_type);
    modes.push_back(std::move(m));
  }
  return modes;
}

Result<std::string> ResolveModelID(std::string_view media_type,
                                   const std::optional<std::vector<Mode>>& given,
                                   const Request& request) {
  double scale = request.scale;
  if (Trim(request.resource_id).empty() || request.channel_id != "zolvex" ||
      !std::isfinite(scale) || scale < 1 || scale > 4 || scale != std::trunc(scale))
    return Fail("请选择素材、官方算力及 1–4 倍整数倍率");
  std::string model = Trim(request.model);
  if (model.empty()) return Fail("请选择超分模型");
  const std::vector<Mode> modes = given ? *given : Modes();
  for (const Mode& mode : modes) {
    if (mode.media_type != media_type || mode.mode != request.mode) continue;
    std::optional<std::string> id;
    for (const ModelOption& o : mode.model_options)
      if (model == o.id || model == o.label || ModelID(model) == o.id) {
        id = o.id;
        break;
      }
    if (!id)
      for (const std::string& name : mode.models)
        if (name == model) {
          id = ModelID(name);
          break;
        }
    if (!id) continue;
    if (!request.output_format.empty() &&
        std::find(mode.output_formats.begin(), mode.output_formats.end(), request.output_format) ==
            mode.output_formats.end())
      return Fail("输出格式不受支持");
    if (!request.enhancement_strength.empty() && request.enhancement_strength != "low")
      return Fail("当前超分模型仅支持默认增强强度");
    return *id;
  }
  return Fail("此素材的模式或模型不受支持");
}

Status Validate(std::string_view media_type, const Request& request) {
  auto id = ResolveModelID(media_type, std::nullopt, request);
  if (!id) return Fail(id.error());
  return Ok();
}

json::value ModeToJson(const Mode& mode) {
  json::object out{
      {"mediaType", mode.media_type}, {"mode", mode.mode}, {"models", Texts(mode.models)}};
  if (!mode.model_options.empty()) {
    json::array options;
    for (const ModelOption& o : mode.model_options) {
      json::object option{{"id", o.id}, {"label", o.label}};
      if (!o.billing_mode.empty()) option["billingMode"] = o.billing_mode;
      if (!o.billing_summary.empty()) option["billingSummary"] = o.billing_summary;
      options.push_back(std::move(option));
    }
    out["modelOptions"] = std::move(options);
  }
  json::array scales;
  for (int s : mode.scales) scales.emplace_back(s);
  out["scales"] = std::move(scales);
  out["outputFormats"] = Texts(mode.output_formats);
  if (mode.fixed_scale != 0) out["fixedScale"] = mode.fixed_scale;
  return out;
}

json::value RequestToJson(const Request& r) {
  json::object out{{"resourceId", r.resource_id},
                   {"channelId", r.channel_id},
                   {"mode", r.mode},
                   {"model", r.model},
                   {"scale", r.scale}};
  auto optional = [&](const char* key, const std::string& v) {
    if (!v.empty()) out[key] = v;
  };
  optional("outputFormat", r.output_format);
  optional("enhancementStrength", r.enhancement_strength);
  optional("clientOperationId", r.client_operation_id);
  optional("projectId", r.project_id);
  optional("nodeId", r.node_id);
  return out;
}

Result<Request> DecodeRequest(const json::value& value) {
  if (!value.is_object()) return Fail("upscale request: want an object");
  Request r;
  for (const auto& member : value.get_object()) {
    std::string key = ToLowerAscii(member.key());
    const json::value& v = member.value();
    if (v.is_null()) continue;
    if (key == "scale") {
      if (!v.is_number()) return Fail("upscale request: scale: want a number");
      r.scale = v.to_number<double>();
      continue;
    }
    std::string* target = key == "resourceid"            ? &r.resource_id
                          : key == "channelid"           ? &r.channel_id
                          : key == "mode"                ? &r.mode
                          : key == "model"               ? &r.model
                          : key == "outputformat"        ? &r.output_format
                          : key == "enhancementstrength" ? &r.enhancement_strength
                          : key == "clientoperationid"   ? &r.client_operation_id
                          : key == "projectid"           ? &r.project_id
                          : key == "nodeid"              ? &r.node_id
                                                         : nullptr;
    if (!target) continue;
    if (!v.is_string())
      return Fail("upscale request: " + std::string(member.key()) + ": want a string");
    *target = std::string(v.get_string());
  }
  return r;
}

}  // namespace zolvex::upscale
