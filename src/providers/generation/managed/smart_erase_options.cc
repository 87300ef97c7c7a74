// The smart erase vocabulary and the normalisation of erase options.
#include <algorithm>
#include <array>
#include <cmath>
#include <string>

#include "base/kernel/text.h"
#include "providers/generation/managed/smart_erase.h"

namespace zolvex::generation {
namespace {

constexpr std::array<std::string_view, 3> kEraseTypes = {"subtitle", "watermark", "privacy"};
constexpr std::array<std::string_view, 2> kEraseMethods = {"auto", "custom"};
constexpr std::array<std::string_view, 3> kSubtitleModels = {"standard", "area", "mega"};
constexpr std::array<std::string_view, 2> kWatermarkModels = {"advanced", "basic"};
constexpr std::array<std::string_view, 2> kPrivacyModels = {"blur", "mosaic"};
constexpr std::array<std::string_view, 2> kPrivacyTargets = {"face", "plate"};
constexpr std::array<std::string_view, 2> kSubtitleLangs = {"zh_en", "multi"};
constexpr std::array<std::string_view, 2> kSubtitleFormats = {"srt", "vtt"};
constexpr std::array<std::string_view, 17> kTranslateDstLangs = {"zh", "en", "ja", "ko", "fr", "es",
                                                                 "it", "de", "tr", "ru", "pt", "vi",
                                                                 "id", "ms", "th", "ar", "hi"};

bool BlankText(std::string_view s) { return Trim(s).empty(); }

std::string CanonText(std::string_view s) { return ToLowerAscii(Trim(s)); }

bool AllowedValue(std::span<const std::string_view> list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// The canonical value, its default when blank, or the refusal.
zolvex::Result<std::string> PickAllowed(std::string_view sent,
                                        std::span<const std::string_view> list,
                                        std::string_view fallback, std::string_view refusal) {
  std::string value = CanonText(sent);
  if (value.empty()) value = std::string(fallback);
  if (!AllowedValue(list, value)) return Fail(Error::New(std::string(refusal)));
  return value;
}

bool IsLibraryVideoKey(std::string_view key) {
  constexpr std::string_view kPrefix = "resource:";
  if (!key.starts_with(kPrefix)) return false;
  const std::string_view id = key.substr(kPrefix.size());
  if (id.empty() || id.size() > 128) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  });
}

zolvex::Result<SubtitleEraseOptions> NormalizePrivacy(const SubtitleEraseOptions& in) {
  if (!BlankText(in.erase_method) || !BlankText(in.subtitle_model) ||
      !BlankText(in.watermark_model) || in.region || in.ocr_extract || in.translate) {
    return Fail(Error::New("隐私打码模式仅支持全画面自动识别，不支持手绘框选或字幕参数"));
  }
  SubtitleEraseOptions out;
  out.erase_type = "privacy";
  ZX_ASSIGN_OR_RETURN(out.privacy_model, PickAllowed(in.privacy_model, kPrivacyModels, "blur",
                                                     "隐私打码样式仅支持高斯模糊或马赛克"));
  for (const std::string& sent : in.privacy_targets) {
    std::string target = CanonText(sent);
    if (target == "license_plate") target = "plate";
    if (!AllowedValue(kPrivacyTargets, target)) {
      return Fail(Error::New("隐私保护目标仅支持人脸或车牌"));
    }
    if (std::find(out.privacy_targets.begin(), out.privacy_targets.end(), target) ==
        out.privacy_targets.end()) {
      out.privacy_targets.push_back(std::move(target));
    }
  }
  if (out.privacy_targets.empty()) {
    out.privacy_targets.assign(kPrivacyTargets.begin(), kPrivacyTargets.end());
  }
  out.max_video_bytes = in.max_video_bytes;
  return out;
}

zolvex::Result<SubtitleEraseOptions> NormalizeWatermark(const SubtitleEraseOptions& in) {
  if (!BlankText(in.subtitle_model) || !BlankText(in.privacy_model) ||
      !in.privacy_targets.empty() || in.ocr_extract || in.translate) {
    return Fail(Error::New("去水印模式不支持字幕或隐私打码参数"));
  }
  SubtitleEraseOptions out;
  out.erase_type = "watermark";
  ZX_ASSIGN_OR_RETURN(out.erase_method, PickAllowed(in.erase_method, kEraseMethods, "auto",
                                                    "去水印方式仅支持自动识别或框选区域"));
  ZX_ASSIGN_OR_RETURN(out.watermark_model,
                      PickAllowed(in.watermark_model, kWatermarkModels, "advanced",
                                  "去水印模型仅支持高级版或基础版"));
  const bool custom = out.erase_method == "custom";
  ZX_RETURN_IF_ERROR(ValidateSubtitleEraseRegion(in.region, custom));
  if (custom) out.region = ClampNormalizedSmartEraseRegion(in.region);
  out.max_video_bytes = in.max_video_bytes;
  return out;
}

zolvex::Result<SubtitleEraseOptions> NormalizeSubtitle(const SubtitleEraseOptions& in,
                                                       std::string erase_type) {
  if (!BlankText(in.watermark_model) || !BlankText(in.privacy_model) ||
      !in.privacy_targets.empty()) {
    return Fail(Error::New("去字幕模式不支持水印或隐私打码参数"));
  }
  SubtitleEraseOptions out;
  out.erase_type = std::move(erase_type);
  out.max_video_bytes = in.max_video_bytes;
  ZX_ASSIGN_OR_RETURN(out.subtitle_model,
                      PickAllowed(in.subtitle_model, kSubtitleModels, "standard",
                                  "字幕样式仅支持标准无痕、花字增强或大模型精擦"));
  ZX_ASSIGN_OR_RETURN(out.erase_method, PickAllowed(in.erase_method, kEraseMethods, "auto",
                                                    "去字幕方式仅支持自动识别或框选区域"));
  if (out.subtitle_model == "mega") {
    if (out.erase_method != "auto" || in.region || in.ocr_extract || in.translate ||
        !BlankText(in.subtitle_lang) || !BlankText(in.subtitle_format) ||
        !BlankText(in.translate_dst_lang) || in.subtitle_embed_id) {
      return Fail(Error::New("大模型精擦仅支持全画面自动识别，暂不支持框选区域或字幕提取翻译"));
    }
    return out;
  }
  const bool custom = out.erase_method == "custom";
  ZX_RETURN_IF_ERROR(ValidateSubtitleEraseRegion(in.region, custom));
  const bool text = in.ocr_extract || in.translate;
  if (text && out.erase_method != "auto") {
    return Fail(Error::New("字幕提取与翻译仅在自动识别模式下可用"));
  }
  if (custom) out.region = ClampNormalizedSmartEraseRegion(in.region);
  const bool burn_in = in.subtitle_embed_id || in.use_original_pos || in.use_original_size;
  if (!text) {
    if (!BlankText(in.subtitle_lang) || !BlankText(in.subtitle_format) ||
        !BlankText(in.translate_dst_lang) || burn_in) {
      return Fail(Error::New("请先开启字幕提取或翻译选项"));
    }
    return out;
  }
  ZX_ASSIGN_OR_RETURN(out.subtitle_lang, PickAllowed(in.subtitle_lang, kSubtitleLangs, "zh_en",
                                                     "源字幕语种仅支持中英混合或多语种自动识别"));
  ZX_ASSIGN_OR_RETURN(out.subtitle_format, PickAllowed(in.subtitle_format, kSubtitleFormats, "srt",
                                                       "字幕导出格式仅支持 SRT 或 VTT"));
  out.ocr_extract = true;
  if (!in.translate) {
    if (!BlankText(in.translate_dst_lang) || burn_in) {
      return Fail(Error::New("目标翻译语种与压制模板需要先开启字幕翻译"));
    }
    return out;
  }
  ZX_ASSIGN_OR_RETURN(out.translate_dst_lang, PickAllowed(in.translate_dst_lang, kTranslateDstLangs,
                                                          "en", "不支持该目标翻译语种"));
  out.translate = true;
  if (in.subtitle_embed_id && *in.subtitle_embed_id < 1) {
    return Fail(Error::New("字幕压制模板 ID 必须为正整数"));
  }
  out.subtitle_embed_id = in.subtitle_embed_id;
  if ((in.use_original_pos || in.use_original_size) && !out.subtitle_embed_id) {
    return Fail(Error::New("保留原字幕位置或字号需要先填写字幕压制模板 ID"));
  }
  out.use_original_pos = in.use_original_pos;
  out.use_original_size = in.use_original_size;
  return out;
}

// A side cut to end at `limit`, at a millionth, halves away from zero.
double CutSideTo(double start, double side, double limit) {
  if (start + side <= limit) return side;
  return std::round((limit - start) * 1'000'000) / 1'000'000;
}

}  // namespace

std::span<const std::string_view> AllowedEraseTypes() { return kEraseTypes; }
std::span<const std::string_view> AllowedEraseMethods() { return kEraseMethods; }
std::span<const std::string_view> AllowedSubtitleModels() { return kSubtitleModels; }
std::span<const std::string_view> AllowedWatermarkModels() { return kWatermarkModels; }
std::span<const std::string_view> AllowedPrivacyModels() { return kPrivacyModels; }
std::span<const std::string_view> AllowedPrivacyTargets() { return kPrivacyTargets; }
std::span<const std::string_view> AllowedSubtitleLangs() { return kSubtitleLangs; }
std::span<const std::string_view> AllowedSubtitleFormats() { return kSubtitleFormats; }
std::span<const std::string_view> AllowedTranslateDstLangs() { return kTranslateDstLangs; }

bool IsSmartEraseModel(std::string_view model) {
  return model == kSubtitleEraseModel || model == kSubtitleEraseMegaModel ||
         model == kWatermarkEraseModel || model == kPrivacyProtectModel;
}

std::string SmartEraseTaskOperation(const Input& input) {
  return SmartEraseTaskOperation(ResolveSmartEraseSpec(
      input.subtitle_erase.value_or(SubtitleEraseOptions{}), input.config.model));
}

std::string SmartEraseModelForOptions(const SubtitleEraseOptions& options) {
  const SmartEraseSpec spec = ResolveSmartEraseSpec(options, "");
  if (spec.erase_type == "subtitle" && options.subtitle_model == "mega") {
    return std::string(kSubtitleEraseMegaModel);
  }
  return spec.default_model;
}

zolvex::Result<SubtitleEraseOptions> NormalizeSmartEraseOptions(
    const SubtitleEraseOptions& options) {
  std::string type = CanonText(options.erase_type);
  if (!type.empty() && !AllowedValue(kEraseTypes, type)) {
    return Fail(Error::New("智能擦除类型仅支持去字幕、去水印或隐私打码"));
  }
  if (type == "privacy") return NormalizePrivacy(options);
  if (type == "watermark") return NormalizeWatermark(options);
  return NormalizeSubtitle(options, std::move(type));
}

Status ValidateSubtitleEraseRegion(const std::optional<SubtitleEraseRegion>& region,
                                   bool required) {
  if (!region) {
    if (required) return Fail(Error::New("框选区域模式必须指定区域坐标"));
    return Ok();
  }
  if (!region->x || !region->y || !region->width || !region->height) {
    return Fail(Error::New("擦除区域坐标不完整"));
  }
  const double x = *region->x, y = *region->y, w = *region->width, h = *region->height;
  if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(w) || !std::isfinite(h)) {
    return Fail(Error::New("擦除区域坐标无效"));
  }
  if (x < 0 || y < 0 || w <= 0 || h <= 0 || x >= 0.9999 || y >= 0.9999 || x + w > 1.000001 ||
      y + h > 1.000001) {
    return Fail(Error::New("擦除区域超出视频画面范围"));
  }
  return Ok();
}

std::optional<SubtitleEraseRegion> ClampNormalizedSmartEraseRegion(
    const std::optional<SubtitleEraseRegion>& region) {
  if (!region || !region->x || !region->y || !region->width || !region->height) {
    return std::nullopt;
  }
  SubtitleEraseRegion out;
  const double x = std::max(0.0, std::min(*region->x, 0.9998));
  const double y = std::max(0.0, std::min(*region->y, 0.9998));
  out.x = x;
  out.y = y;
  out.width = CutSideTo(x, *region->width, 0.9999);
  out.height = CutSideTo(y, *region->height, 0.9999);
  return out;
}

Status ValidateSubtitleEraseInput(const Input& input) {
  const SmartEraseSpec spec = ResolveSmartEraseSpec(
      input.subtitle_erase.value_or(SubtitleEraseOptions{}), input.config.model);
  if (input.mode != "video" || BlankText(input.config.model) || !input.subtitle_erase) {
    return Fail(Error::New(spec.prompt + "任务参数无效"));
  }
  if (input.reference_videos.size() != 1 || !input.reference_images.empty() ||
      !input.reference_audios.empty() || input.mask) {
    return Fail(Error::New(spec.prompt + "需要且仅需要一个源视频"));
  }
  const Media& video = input.reference_videos.front();
  if (!IsLibraryVideoKey(video.storage_key) || !video.data_url.empty() || !video.url.empty()) {
    return Fail(Error::New(spec.prompt + "只能使用当前素材库中的视频"));
  }
  ZX_RETURN_IF_ERROR(NormalizeSmartEraseOptions(*input.subtitle_erase));
  return Ok();
}

int64_t EffectiveSmartEraseVideoLimit(int64_t max_video_bytes) {
  if (max_video_bytes < 1) return kDefaultSmartEraseVideoBytes;
  return std::min(max_video_bytes, kMaxSmartEraseVideoBytes);
}

}  // namespace zolvex::generation
