/*
 * Chooses one address from a medium's two fields and returns it trimmed but otherwise as written;
 * no payload is decoded or fetched. The image and the video function share one selection routine
 * and differ in the data prefix they accept and in the two refusal texts they pass along. The data
 * field is looked at first, then the link.
 */
#include "providers/generation/media_input_url.h"

#include "base/kernel/text.h"

namespace zolvex::generation {
namespace {

bool IsPublicInputAddress(std::string_view url) {
  std::string lower = ToLowerAscii(url);
  return lower.starts_with("http://") || lower.starts_with("https://");
}

struct InputURLRule {
  std::string_view data_prefix;  // "data:image/" or "data:video/"
  std::string_view wrong_type;
  std::string_view unreadable;
};

zolvex::Result<std::string> InputURL(const Media& media, const InputURLRule& rule) {
  const std::string data_url = Trim(media.data_url);
  // Data prefixes are matched in the case given, unlike the http schemes: "DATA:image/png;..." is
  // neither taken nor called a wrong type, and the link field decides.
  if (data_url.starts_with(rule.data_prefix)) return data_url;
  // Ends the search, so a good link does not stand in for inline data of the wrong kind.
  if (data_url.starts_with("data:")) return Fail(std::string(rule.wrong_type));
  const std::string url = Trim(media.url);
  if (url.starts_with(rule.data_prefix) || IsPublicInputAddress(url)) return url;
  if (url.starts_with("data:")) return Fail(std::string(rule.wrong_type));
  return Fail(std::string(rule.unreadable));
}

}  // namespace

zolvex::Result<std::string> OpenAIImageInputURL(const Media& image) {
  return InputURL(image, {"data:image/", "参考图片 MIME 类型无效，请重新读取或上传图片",
                          "OpenAI 文本多模态参考图片需要公网 URL 或 base64 data URL"});
}

zolvex::Result<std::string> OpenAIVideoInputURL(const Media& video) {
  return InputURL(video, {"data:video/", "参考视频 MIME 类型无效，请重新读取或上传视频",
                          "文本多模态参考视频需要公网 URL 或 base64 data URL"});
}

std::string WithSystemPrompt(std::string_view system_prompt, std::string_view prompt) {
  std::string system = Trim(system_prompt);
  if (system.empty()) return std::string(prompt);
  return system + "\n\n" + std::string(prompt);
}

}  // namespace zolvex::generation
