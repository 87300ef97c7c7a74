/*
 * Checks an upscale input step by step and returns the first refusal, so an input with several
 * faults reports just one. Mode, model and options come first because later steps read the options
 * and use the mode to pick the source list.
 */
#include "providers/generation/managed/upscale_input_check.h"

#include <string>
#include <string_view>

#include "providers/failure/errors.h"

namespace zolvex::generation {
namespace {

Error UpscaleRefusal(std::string reason, std::string action) {
  return failure::NewPreparationUserError({"invalid_params", std::move(reason), std::move(action)});
}

// "resource:" and 1 to 128 letters, digits, '_' or '-', taken as stored.
bool LibraryStorageKey(std::string_view key) {
  constexpr std::string_view kPrefix = "resource:";
  if (!key.starts_with(kPrefix)) return false;
  const std::string_view id = key.substr(kPrefix.size());
  if (id.empty() || id.size() > 128) return false;
  // Plain byte ranges, independent of locale; a space, slash or non-ASCII byte refuses the key.
  for (char c : id) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

Status ValidateUpscaleInput(const Input& input) {
  if ((input.mode != "image" && input.mode != "video") || input.config.model.empty() ||
      !input.upscale) {
    return Fail(UpscaleRefusal("超分模型、素材类型或参数无效", "请重新选择超分模型和素材后重试"));
  }
  const int64_t factor = input.upscale->factor;
  if (factor < 1 || factor > 4) {
    return Fail(UpscaleRefusal("放大倍数须为 1 至 4 的整数", "请调整放大倍数后重试"));
  }
  const bool image = input.mode == "image";
  // The mode decides the roles: for "video" the videos are the source and any image is one too
  // many.
  const std::vector<Media>& sources = image ? input.reference_images : input.reference_videos;
  const std::vector<Media>& others = image ? input.reference_videos : input.reference_images;
  // Exactly one source is also what makes front() below valid.
  if (sources.size() != 1 || !others.empty() || !input.reference_audios.empty() || input.mask) {
    return Fail(UpscaleRefusal("每个超分任务需要一个同类型素材",
                               "请连接单个对应类型的图片或视频素材后重试"));
  }
  const Media& source = sources.front();
  // A valid key is not enough: a link or inline data beside it is refused too.
  if (!LibraryStorageKey(source.storage_key) || !source.url.empty() || !source.data_url.empty()) {
    return Fail(
        UpscaleRefusal("超分只能使用当前素材库中的图片或视频", "请先将素材导入素材库后重试"));
  }
  const std::string& format = input.upscale->output_format;
  // Case matters, so "JPEG" is refused; empty means no choice. Videos pass through the same check.
  if (!format.empty() && format != "png" && format != "jpeg") {
    return Fail(UpscaleRefusal("图片输出格式须为 PNG 或 JPEG", "请调整输出格式后重试"));
  }
  return Ok();
}

}  // namespace zolvex::generation
