#include "providers/generation/media.h"

#include <openssl/evp.h>

#include <algorithm>

#include "base/kernel/base64.h"
#include "base/kernel/mime_sniff.h"
#include "base/kernel/text.h"

namespace zolvex::generation {
namespace {

std::string BareType(std::string_view type) {
  return ToLowerAscii(Trim(type.substr(0, type.find(';'))));
}

// The type an ISO media file's major brand names; empty for other bytes.
std::string IsoBrandType(std::string_view bytes) {
  if (bytes.size() < 12 || bytes.substr(4, 4) != "ftyp") return {};
  const std::string_view brand = bytes.substr(8, 4);
  if (brand == "qt  ") return "video/quicktime";
  static constexpr std::string_view kMp4Brands[] = {"isom", "iso2", "iso3", "iso4", "iso5",
                                                    "iso6", "mp41", "mp42", "M4V ", "avc1",
                                                    "MSNV", "hev1", "hvc1", "dash", "f4v "};
  for (std::string_view b : kMp4Brands) {
    if (brand == b) return "video/mp4";
  }
  return {};
}

}  // namespace

Result<InlineMedia> DecodeProviderDataURL(std::string_view text) {
  size_t comma = text.find(',');
  if (comma == std::string_view::npos) return Fail("data URL 格式无效");
  std::string header = ToLowerAscii(text.substr(0, comma));
  if (!header.starts_with("data:") || !header.ends_with(";base64")) {
    return Fail("data URL 格式无效");
  }
  std::string_view payload = text.substr(comma + 1);
  // Every four characters decode to at most three bytes.
  if (static_cast<int64_t>(payload.size() / 4) * 3 > kInlineMediaMaxBytes) {
    return Fail("内联媒体数据超过 256 MiB 上限");
  }
  std::string_view raw_header = text.substr(0, comma);
  InlineMedia out;
  out.media_type = std::string(raw_header.substr(5, raw_header.size() - 5 - 7));
  ZX_ASSIGN_OR_RETURN(out.bytes, Base64DecodePadded(payload));
  if (static_cast<int64_t>(out.bytes.size()) > kInlineMediaMaxBytes) {
    return Fail("内联媒体数据超过 256 MiB 上限");
  }
  return out;
}

std::string NormalizedMediaMIMEType(std::string_view declared, std::string_view bytes) {
  std::string type = BareType(declared);
  if (type.empty() || type == "application/octet-stream" || type == "binary/octet-stream") {
    std::string sniffed = BareType(DetectContentType(bytes));
    if (sniffed == "application/octet-stream") {
      if (std::string brand = IsoBrandType(bytes); !brand.empty()) return brand;
    }
    return sniffed;
  }
  return type;
}

std::string DataURL(std::string_view mime_type, std::string_view bytes) {
  std::string type = Trim(mime_type.substr(0, mime_type.find(';')));
  if (type.empty()) type = "application/octet-stream";
  // Padded base64 written straight behind the header: a large medium is
  // held once as bytes and once as its link, never as a third copy.
  std::string out = "data:" + type + ";base64,";
  size_t at = out.size();
  out.resize(at + (bytes.size() + 2) / 3 * 4 + 1);
  constexpr size_t kBlock = size_t{3} << 20;  // whole groups, well inside an int
  for (size_t done = 0; done < bytes.size(); done += kBlock) {
    const size_t n = std::min(kBlock, bytes.size() - done);
    at += static_cast<size_t>(EVP_EncodeBlock(
        reinterpret_cast<unsigned char*>(out.data() + at),
        reinterpret_cast<const unsigned char*>(bytes.data() + done), static_cast<int>(n)));
  }
  out.resize(at);
  return out;
}

Result<InlineMedia> MediaBytes(const Media& media) {
  // Pages and older tasks carry inline data in the link field as well.
  std::string url = Trim(media.data_url.empty() ? media.url : media.data_url);
  // Only bytes held in the task travel through the queue; a link here means
  // hydration did not run or the medium was never local.
  if (url.size() < 5 || !url.starts_with("data:")) {
    return Fail("后端任务队列需要 data URL 形式的本地参考素材");
  }
  if (url.find(',') == std::string::npos) return Fail("data URL 格式错误");
  ZX_ASSIGN_OR_RETURN(InlineMedia decoded, DecodeProviderDataURL(url));
  decoded.media_type =
      NormalizedMediaMIMEType(FirstNonEmpty({decoded.media_type, media.mime_type}), decoded.bytes);
  return decoded;
}

bool IsPublicMediaURL(std::string_view url) {
  std::string lower = ToLowerAscii(url);
  return lower.starts_with("http://") || lower.starts_with("https://");
}

}  // namespace zolvex::generation
