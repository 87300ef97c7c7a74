#include "providers/modelcatalog/capability_normalize.h"

#include <fmt/format.h>

#include "base/kernel/app_error.h"
#include "base/kernel/text.h"
#include "providers/modelcatalog/image_capability.h"
#include "providers/modelcatalog/video_defaults.h"
#include "store/model/workspace_records.h"

namespace zolvex::modelcatalog {

namespace {

std::unexpected<Error> NormalizeRefuse(std::string message) {
  return Fail(BadAuthRequest(std::move(message)));
}

bool ThinksByDefault(std::string_view protocol) {
  return ToLowerAscii(Trim(protocol)) == "openai-response";
}

}  // namespace

ModelCapabilityConfig DefaultModelCapabilityConfigForModel(std::string_view protocol,
                                                           std::string_view model) {
  ModelCapabilityConfig c;
  c.version = 1;
  TextCapabilityConfig text;
  text.streaming = true;
  text.thinking = ThinksByDefault(protocol);
  text.references.prompt_max_chars = 32000;
  c.text = text;
  c.image = DefaultImageCapabilityConfig(protocol, model);
  c.video = DefaultVideoCapabilityConfig(protocol, model);
  return c;
}

Status ValidateTextCapabilityConfig(const TextCapabilityConfig& t) {
  const TextReferenceConfig& r = t.references;
  if (r.prompt_max_chars < 1 || r.prompt_max_chars > 1000000)
    return NormalizeRefuse("提示词最大字符数必须在 1-1000000 之间");
  if (r.max_images < 0 || r.max_images > 100)
    return NormalizeRefuse("最大图片引用数必须在 0-100 之间");
  if (r.max_videos < 0 || r.max_videos > 100)
    return NormalizeRefuse("最大视频引用数必须在 0-100 之间");
  if (r.max_image_bytes < 0 || r.max_video_bytes < 0)
    return NormalizeRefuse("引用素材大小限制不能小于 0");
  return Ok();
}

Result<std::optional<ModelCapabilityConfig>> NormalizeModelCapabilityConfigForModel(
    std::string_view capability, std::string_view protocol, std::string_view model,
    const std::optional<ModelCapabilityConfig>& document) {
  ModelCapabilityConfig out;
  out.version = 1;
  if (capability == kCapabilityText) {
    if (!document || !document->text) return NormalizeRefuse("请配置文本模型能力参数");
    TextCapabilityConfig text = *document->text;
    if (!text.streaming) text.streaming = true;
    if (!text.thinking) text.thinking = ThinksByDefault(protocol);
    ZX_RETURN_IF_ERROR(ValidateTextCapabilityConfig(text));
    out.text = std::move(text);
    return std::optional<ModelCapabilityConfig>(std::move(out));
  }
  if (capability == kCapabilityImage) {
    if (!document || !document->image) return NormalizeRefuse("请配置图片模型能力参数");
    std::optional<ImageCapabilityConfig> image =
        ApplyModelSpecificImageCapability(document->image, protocol, model);
    if (!image) return NormalizeRefuse("请配置图片模型能力参数");
    ZX_RETURN_IF_ERROR(ValidateImageCapabilityConfig(*image));
    out.image = std::move(image);
    return std::optional<ModelCapabilityConfig>(std::move(out));
  }
  if (capability == kCapabilityVideo) {
    if (!document || !document->video) return NormalizeRefuse("请配置视频模型能力参数");
    std::optional<VideoCapabilityConfig> video =
        ApplyModelSpecificVideoCapability(document->video, protocol, model);
    ZX_RETURN_IF_ERROR(ValidateVideoCapabilityConfig(*video));
    out.video = std::move(video);
    return std::optional<ModelCapabilityConfig>(std::move(out));
  }
  return std::optional<ModelCapabilityConfig>();
}

Result<std::optional<ModelCapabilityConfig>> NormalizedChannelModelCapability(
    const model::ChannelModel* cm) {
  if (!cm) return Fail("渠道模型为空");
  std::string capability = NormalizeCapability(cm->capability);
  if (capability == kCapabilityAudio) return std::optional<ModelCapabilityConfig>();
  if (capability.empty()) return Fail(fmt::format("不支持的渠道模型能力：{}", cm->capability));
  Result<std::optional<ModelCapabilityConfig>> decoded =
      DecodeModelCapabilityConfig(cm->capability_config_json);
  if (!decoded) {
    const Error& cause = decoded.error();
    return Fail(
        Error::WithIdentity(Error::New("解析渠道模型能力配置失败：" + cause.Text()), cause));
  }
  std::string model = FirstNonEmptyOf(cm->provider_model_key, cm->model_key);
  return NormalizeModelCapabilityConfigForModel(capability, cm->protocol, model, *decoded);
}

std::string DefaultCapabilityForProtocol(std::string_view protocol) {
  std::string p = ToLowerAscii(Trim(protocol));
  if (p.ends_with("-image")) return kCapabilityImage;
  if (p.ends_with("-audio") || p == "minimax-speech") return kCapabilityAudio;
  if (p.find("video") != std::string::npos || p == "newapi" || p == "newapi-channel-1" ||
      p == "newapi-channel-2" || p == "gemini-veo" || p == "luma-dream-machine" ||
      p == "autodl-comfyui")
    return kCapabilityVideo;
  return kCapabilityText;
}

}  // namespace zolvex::modelcatalog
