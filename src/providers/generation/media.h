// Inline media of provider requests and replies: data URLs read and
// written, media types normalised, and the test for a public media
// address. Pure; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/kernel/error.h"
#include "providers/generation/types.h"

namespace zolvex::generation {

inline constexpr int64_t kInlineMediaMaxBytes = int64_t{256} << 20;

struct InlineMedia {
  std::string media_type;
  std::string bytes;
};

// Only "data:<type>;base64,<payload>" (the header compared in lower case).
// "data URL 格式无效" for anything else, "内联媒体数据超过 256 MiB 上限"
// for a payload above that size.
Result<InlineMedia> DecodeProviderDataURL(std::string_view text);
// The declared type without parameters, lower case; sniffed from the bytes
// when it is missing or generic.
std::string NormalizedMediaMIMEType(std::string_view declared, std::string_view bytes);
// "data:<type>;base64,<payload>", application/octet-stream for no type.
std::string DataURL(std::string_view mime_type, std::string_view bytes);
// The bytes and normalised type of a medium's data URL (its link when the
// data field is empty): "后端任务队列需要 data URL 形式的本地参考素材" for
// anything not starting with "data:", "data URL 格式错误" without a comma.
Result<InlineMedia> MediaBytes(const Media& media);
bool IsPublicMediaURL(std::string_view url);

}  // namespace zolvex::generation
