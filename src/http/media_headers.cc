/*
 * Decides whether stored media is shown in the browser or downloaded, and sets the response
 * headers to match.
 */
#include "http/media_headers.h"

#include "kernel/text.h"

namespace zolvex::http {

bool ServesInline(std::string_view mime_type, std::string_view kind) {
  if (ToLowerAscii(Trim(kind)) == "file") return false;
  // Parameters are dropped first, so "Video/MP4; codecs=x" compares as "video/mp4".
  std::string type = ToLowerAscii(Trim(mime_type.substr(0, mime_type.find(';'))));
  static constexpr std::string_view kInlineImages[] = {"image/png", "image/jpeg", "image/gif",
                                                       "image/webp"};
  for (std::string_view t : kInlineImages) {
    if (type == t) return true;
  }
  auto below = [&](std::string_view top) {
    // A bare "video/" without a subtype does not count. Image types outside the list, such as
    // image/svg+xml, become attachments.
    return type.size() > top.size() && type.starts_with(top);
  };
  return below("video/") || below("audio/");
}

void SetStoredMediaHeaders(Headers& headers, std::string_view mime_type, std::string_view kind) {
  headers.Set("X-Content-Type-Options", "nosniff");
  headers.Set("Content-Security-Policy", "sandbox");
  headers.Set("Content-Disposition", ServesInline(mime_type, kind) ? "inline" : "attachment");
}

}  // namespace zolvex::http
