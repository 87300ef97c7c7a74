// The managed service's upscale endpoints and the task addresses and
// cancellation of its subtitle erase endpoints.
#include <boost/json.hpp>

#include "base/kernel/json.h"
#include "providers/failure/errors.h"
#include "tasks/managed/media_client.h"

namespace zolvex::managed {
namespace {

namespace json = boost::json;

bool ValidLegacyTaskID(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  for (char c : id) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string ReceiptText(const json::value& v, std::string_view key) {
  if (!v.is_object()) return {};
  const json::value* m = v.as_object().if_contains(key);
  return (m != nullptr && m->is_string()) ? std::string(m->as_string()) : std::string();
}

std::optional<std::string> ReceiptOptionalText(const json::value& v, std::string_view key) {
  if (!v.is_object()) return std::nullopt;
  const json::value* m = v.as_object().if_contains(key);
  if (m == nullptr || !m->is_string()) return std::nullopt;
  return std::string(m->as_string());
}

Status CancelTask(const MediaClient& c, const Context& ctx, std::string path, std::string_view id,
                  std::string_view refused) {
  json::value answer;
  const json::value empty = json::object();
  ZX_RETURN_IF_ERROR(c.LegacyJSON(ctx, "POST", path + "/cancel", &empty, answer));
  const json::value* requested =
      answer.is_object() ? answer.as_object().if_contains("cancellation_requested") : nullptr;
  if (ReceiptText(answer, "task_id") != id || requested == nullptr || !requested->is_bool() ||
      !requested->as_bool()) {
    return Fail(std::string(refused));
  }
  return Ok();
}

}  // namespace

zolvex::Result<std::string> LegacyUpscaleTaskPath(std::string_view id) {
  if (!ValidLegacyTaskID(id)) return Fail("超分任务 ID 无效");
  return "/media-upscale/tasks/" + std::string(id);
}

zolvex::Result<std::string> SubtitleEraseTaskPath(std::string_view id) {
  if (!ValidLegacyTaskID(id)) return Fail("去字幕任务 ID 无效");
  return "/video-subtitle-erase/tasks/" + std::string(id);
}

json::object LegacyUpscaleBody(const LegacyUpscaleInput& in) {
  json::object body;
  body["model"] = in.model;
  body["upscale_factor"] = in.factor;
  const bool sized = in.width > 0 && in.height > 0;
  if (in.media_type == "image") {
    if (!in.source_url.empty()) body["image_url"] = in.source_url;
    body["output_format"] = in.output_format.empty() ? "png" : in.output_format;
    body["face_enhancement"] = false;
    if (in.estimate_only && sized) {
      body["width"] = in.width;
      body["height"] = in.height;
    }
    return body;
  }
  if (!in.source_url.empty()) body["video_url"] = in.source_url;
  body["H264_output"] = true;
  if (in.estimate_only) {
    if (sized) {
      body["width"] = in.width;
      body["height"] = in.height;
    }
    if (in.duration_seconds > 0) body["duration_seconds"] = in.duration_seconds;
    if (in.frame_rate > 0) body["frame_rate"] = in.frame_rate;
  }
  return body;
}

zolvex::Result<UpscaleEstimate> MediaClient::EstimateLegacyUpscale(const Context& ctx,
                                                                   const LegacyUpscaleInput& input,
                                                                   UpscaleEstimate* decoded) const {
  json::value answer;
  const json::value body = LegacyUpscaleBody(input);
  Status sent = LegacyJSON(ctx, "POST", "/media-upscale/estimate", &body, answer);
  UpscaleEstimate e;
  e.model = ReceiptText(answer, "model");
  e.currency = ReceiptText(answer, "currency");
  e.billing_mode = ReceiptOptionalText(answer, "billing_mode");
  if (answer.is_object()) {
    if (const json::value* r = answer.as_object().if_contains("reservation");
        r != nullptr && r->is_number()) {
      e.reservation = r->to_number<double>();
    }
    if (const json::value* g = answer.as_object().if_contains("generation_submitted");
        g != nullptr && g->is_bool()) {
      e.generation_submitted = g->as_bool();
    }
  }
  if (decoded != nullptr) *decoded = e;
  if (!sent) return Fail(sent.error());
  if (e.model != input.model || e.currency != "CNY" || !(e.reservation > 0) ||
      e.generation_submitted) {
    return Fail("超分预估费用无效，请重新获取");
  }
  return e;
}

zolvex::Result<std::string> MediaClient::CreateLegacyUpscale(
    const Context& ctx, std::string_view idempotency_key, const LegacyUpscaleInput& input) const {
  json::value answer;
  ZX_RETURN_IF_ERROR(
      LegacyCreate(ctx, "/media-upscale/tasks", idempotency_key, LegacyUpscaleBody(input), answer));
  return LegacyCreatedJobID("/media-upscale/tasks", answer);
}

zolvex::Result<LegacyUpscaleTask> MediaClient::QueryLegacyUpscale(
    const Context& ctx, std::string_view id, std::string_view expected_model,
    std::string_view expected_media_type, LegacyUpscaleTask* decoded) const {
  ZX_ASSIGN_OR_RETURN(std::string path, LegacyUpscaleTaskPath(id));
  json::value answer;
  Status got = LegacyJSON(ctx, "GET", path, nullptr, answer);
  LegacyUpscaleTask t;
  t.task_id = ReceiptText(answer, "task_id");
  t.model = ReceiptText(answer, "model");
  t.status = ReceiptText(answer, "status");
  t.media_type = ReceiptText(answer, "media_type");
  t.billing_status = ReceiptOptionalText(answer, "billing_status");
  if (decoded != nullptr) *decoded = t;
  if (!got) return Fail(got.error());
  if (t.task_id != id || t.model != expected_model ||
      (t.media_type != "image" && t.media_type != "video") ||
      (!expected_media_type.empty() && t.media_type != expected_media_type)) {
    return Fail("超分回执与原任务不一致");
  }
  return t;
}

Status MediaClient::CancelLegacyUpscale(const Context& ctx, std::string_view id) const {
  ZX_ASSIGN_OR_RETURN(std::string path, LegacyUpscaleTaskPath(id));
  return CancelTask(*this, ctx, std::move(path), id, "超分取消请求尚未确认");
}

Status MediaClient::CancelSubtitleErase(const Context& ctx, std::string_view id) const {
  ZX_ASSIGN_OR_RETURN(std::string path, SubtitleEraseTaskPath(id));
  return CancelTask(*this, ctx, std::move(path), id, "去字幕取消请求尚未确认");
}

LegacyBinaryAnswer MediaClient::TaskContent(const Context& ctx,
                                            zolvex::Result<std::string> task_path,
                                            std::string_view redirect_message,
                                            int64_t limit) const {
  if (!task_path) {
    LegacyBinaryAnswer refused;
    refused.error = task_path.error();
    return refused;
  }
  return StorageContent(ctx, *task_path + "/content", redirect_message, limit);
}

LegacyBinaryAnswer MediaClient::LegacyUpscaleContent(const Context& ctx, std::string_view id,
                                                     int64_t max_bytes) const {
  return TaskContent(ctx, LegacyUpscaleTaskPath(id), "超分结果重定向次数过多", max_bytes);
}

LegacyBinaryAnswer MediaClient::SubtitleEraseContent(const Context& ctx, std::string_view id,
                                                     int64_t max_bytes) const {
  return TaskContent(ctx, SubtitleEraseTaskPath(id), "去字幕结果重定向次数过多", max_bytes);
}

zolvex::Result<DownloadedFile> MediaClient::LegacyUpscaleContentToFile(const Context& ctx,
                                                                       std::string_view id,
                                                                       std::string_view folder,
                                                                       int64_t max_bytes) const {
  ZX_ASSIGN_OR_RETURN(std::string path, LegacyUpscaleTaskPath(id));
  return DownloadStorageToFile(ctx, path, "超分结果重定向次数过多", folder, max_bytes);
}

zolvex::Result<DownloadedFile> MediaClient::SubtitleEraseContentToFile(const Context& ctx,
                                                                       std::string_view id,
                                                                       std::string_view folder,
                                                                       int64_t max_bytes) const {
  ZX_ASSIGN_OR_RETURN(std::string path, SubtitleEraseTaskPath(id));
  return DownloadStorageToFile(ctx, path, "去字幕结果重定向次数过多", folder, max_bytes);
}

}  // namespace zolvex::managed

namespace zolvex::managed {
namespace {

namespace json = boost::json;

constexpr std::string_view kMatrixLists[] = {
    "available_models", "erase_types",        "erase_methods",   "subtitle_models",
    "watermark_models", "privacy_models",     "privacy_targets", "subtitle_langs",
    "subtitle_formats", "translate_dst_langs"};

}  // namespace

Status MediaClient::GetSubtitleEraseCapabilities(const Context& ctx,
                                                 json::object& capabilities) const {
  json::value answer;
  Status got = LegacyJSON(ctx, "GET", "/video-smart-erase/capabilities", nullptr, answer);
  if (!got) {
    if (const auto* h = got.error().As<failure::MediaHTTPError>();
        h != nullptr && (h->status_code == 404 || h->status_code == 405)) {
      answer = json::value();
      got = LegacyJSON(ctx, "GET", "/video-subtitle-erase/capabilities", nullptr, answer);
    }
  }
  capabilities = answer.is_object() ? answer.as_object() : json::object();
  return got;
}

std::optional<json::object> ResolvedEraseMatrix(const json::object& capabilities) {
  if (const json::value* m = capabilities.if_contains("smart_erase");
      m != nullptr && m->is_object()) {
    return m->as_object();
  }
  json::object matrix;
  bool any = false;
  for (std::string_view key : kMatrixLists) {
    const json::value* v = capabilities.if_contains(key);
    if (v == nullptr || !v->is_array()) continue;
    matrix[key] = *v;
    any = any || !v->as_array().empty();
  }
  if (!any) return std::nullopt;
  if (const json::value* r = capabilities.if_contains("rates_cny_per_minute")) {
    matrix["rates_cny_per_minute"] = *r;
  }
  return matrix;
}

json::object SubtitleEraseBody(const SubtitleEraseInput& in) {
  json::object body;
  auto region = [&] {
    if (!in.region) return;
    json::object r;
    if (in.region->x) r["x"] = *in.region->x;
    if (in.region->y) r["y"] = *in.region->y;
    if (in.region->width) r["width"] = *in.region->width;
    if (in.region->height) r["height"] = *in.region->height;
    body["region"] = std::move(r);
  };
  const std::string method = in.erase_method.empty() ? "auto" : in.erase_method;
  if (in.erase_type == "watermark") {
    body["erase_type"] = "watermark";
    body["erase_method"] = method;
    body["watermark_model"] = in.watermark_model.empty() ? "advanced" : in.watermark_model;
    region();
  } else if (in.erase_type == "privacy") {
    body["erase_type"] = "privacy";
    body["privacy_model"] = in.privacy_model.empty() ? "blur" : in.privacy_model;
    if (!in.privacy_targets.empty()) {
      json::array targets;
      for (const auto& t : in.privacy_targets) targets.push_back(json::string(t));
      body["privacy_targets"] = std::move(targets);
    }
  } else {
    const std::string model = in.subtitle_model.empty() ? "standard" : in.subtitle_model;
    if (in.erase_type == "subtitle") body["erase_type"] = "subtitle";
    if (model == "mega") {
      body["erase_method"] = "auto";
      body["subtitle_model"] = "mega";
    } else {
      body["erase_method"] = method;
      body["subtitle_model"] = model;
      region();
      if (in.ocr_extract || in.translate) {
        body["ocr_extract"] = true;
        if (!in.subtitle_lang.empty()) body["subtitle_lang"] = in.subtitle_lang;
        if (!in.subtitle_format.empty()) body["subtitle_format"] = in.subtitle_format;
      }
      if (in.translate) {
        body["translate"] = true;
        if (!in.translate_dst_lang.empty()) body["translate_dst_lang"] = in.translate_dst_lang;
        if (in.subtitle_embed_id) body["subtitle_embed_id"] = *in.subtitle_embed_id;
        if (in.use_original_pos) body["use_original_pos"] = *in.use_original_pos;
        if (in.use_original_size) body["use_original_size"] = *in.use_original_size;
      }
    }
  }
  if (!in.model.empty()) body["model"] = in.model;
  if (!in.source_url.empty()) body["video_url"] = in.source_url;
  if (in.estimate_only) {
    if (in.width > 0 && in.height > 0) {
      body["width"] = in.width;
      body["height"] = in.height;
    }
    if (in.duration_seconds > 0) body["duration_seconds"] = in.duration_seconds;
  }
  return body;
}

Status MediaClient::EstimateSubtitleErase(const Context& ctx, const SubtitleEraseInput& input,
                                          json::object& estimate) const {
  SubtitleEraseInput copy = input;
  copy.estimate_only = true;
  json::value answer;
  const json::value body = SubtitleEraseBody(copy);
  Status got = LegacyJSON(ctx, "POST", "/video-subtitle-erase/estimate", &body, answer);
  estimate = answer.is_object() ? answer.as_object() : json::object();
  ZX_RETURN_IF_ERROR(got);
  const json::value* currency = estimate.if_contains("currency");
  const json::value* reservation = estimate.if_contains("reservation");
  const json::value* submitted = estimate.if_contains("generation_submitted");
  if (currency == nullptr || !currency->is_string() || currency->as_string() != "CNY" ||
      reservation == nullptr || !reservation->is_number() ||
      !(reservation->to_number<double>() > 0) ||
      (submitted != nullptr && (!submitted->is_bool() || submitted->as_bool()))) {
    return Fail("视频擦除预估费用无效，请重新获取");
  }
  return Ok();
}

zolvex::Result<std::string> MediaClient::CreateSubtitleErase(
    const Context& ctx, std::string_view idempotency_key, const SubtitleEraseInput& input) const {
  json::value answer;
  ZX_RETURN_IF_ERROR(LegacyCreate(ctx, "/video-subtitle-erase/tasks", idempotency_key,
                                  SubtitleEraseBody(input), answer));
  return LegacyCreatedJobID("/video-subtitle-erase/tasks", answer);
}

Status MediaClient::QuerySubtitleErase(const Context& ctx, std::string_view id,
                                       std::string_view expected_model, json::object& task) const {
  ZX_ASSIGN_OR_RETURN(std::string path, SubtitleEraseTaskPath(id));
  json::value answer;
  Status got = LegacyJSON(ctx, "GET", path, nullptr, answer);
  task = answer.is_object() ? answer.as_object() : json::object();
  ZX_RETURN_IF_ERROR(got);
  auto text = [&](std::string_view key) {
    const json::value* v = task.if_contains(key);
    return (v != nullptr && v->is_string()) ? std::string(v->as_string()) : std::string();
  };
  const std::string model = text("model");
  const std::string media_type = text("media_type");
  if (text("task_id") != id ||
      (!expected_model.empty() && !model.empty() && model != expected_model) ||
      (!media_type.empty() && media_type != "video")) {
    return Fail("去字幕回执与原任务不一致");
  }
  return Ok();
}

Status MediaClient::GetSubtitleEraseSubtitles(const Context& ctx, std::string_view id,
                                              json::object& subtitles) const {
  ZX_ASSIGN_OR_RETURN(std::string path, SubtitleEraseTaskPath(id));
  json::value answer;
  Status got = LegacyJSON(ctx, "GET", path + "/subtitles", nullptr, answer);
  subtitles = answer.is_object() ? answer.as_object() : json::object();
  return got;
}

}  // namespace zolvex::managed

namespace zolvex::managed {

Status MediaClient::GetUpscaleCapabilities(const Context& ctx,
                                           boost::json::object& capabilities) const {
  boost::json::value answer;
  Status got = LegacyJSON(ctx, "GET", "/media-upscale/capabilities", nullptr, answer);
  capabilities = answer.is_object() ? answer.as_object() : boost::json::object();
  return got;
}

}  // namespace zolvex::managed
