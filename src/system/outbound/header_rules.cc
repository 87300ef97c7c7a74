/*
 * Turns header text from two sources into one checked list. The stored JSON and the relay's base64
 * both go through DecodeHeaderList, which judges the shape alone, and then through
 * NormalizeOutboundHeaders, which trims, renames and refuses. Unreadable stored text gives a plain
 * error, unreadable relay text a BadRequestError. The Apply functions write to a request without
 * checking names or values, so a list should be normalised before it reaches them.
 */
#include "system/outbound/header_rules.h"

#include <fmt/format.h>

#include <array>
#include <set>

#include "base/kernel/base64.h"
#include "base/kernel/json.h"
#include "base/kernel/text.h"
#include "base/kernel/utf8.h"
#include "system/outbound/errors.h"

namespace zolvex::outbound {
namespace {

constexpr size_t kMaxHeaders = 32;
constexpr size_t kMaxNameBytes = 128;
constexpr size_t kMaxValueBytes = 4096;
constexpr size_t kMaxTotalBytes = 16384;
// Compared with the encoded text, line breaks included, before any decoding.
constexpr size_t kMaxRelayText = 33792;

constexpr std::array<std::string_view, 17> kReservedNames = {
    "te",
    "host",
    "accept",
    "cookie",
    "trailer",
    "upgrade",
    "forwarded",
    "connection",
    "keep-alive",
    "set-cookie",
    "content-type",
    "authorization",
    "content-length",
    "x-goog-api-key",
    "proxy-connection",
    "transfer-encoding",
    "proxy-authorization",
};
// The system's own headers and the forwarding family.
constexpr std::array<std::string_view, 3> kReservedPrefixes = {"x-canvas-", "x-forwarded-",
                                                               "x-doride-"};

// Expects a lower-cased name: the tables are lower case and compared byte for byte, so "Cookie"
// would not match "cookie". New table entries must be lower case too.
bool BlockedOutboundHeader(std::string_view lower) {
  for (std::string_view n : kReservedNames) {
    if (lower == n) return true;
  }
  for (std::string_view p : kReservedPrefixes) {
    if (lower.starts_with(p)) return true;
  }
  return false;
}

bool ValidOutboundHeaderValue(std::string_view value) {
  // Reading bytes as unsigned lets UTF-8 text through; as negative signed chars, bytes from 128 up
  // would count as below 32 and be refused.
  for (unsigned char c : value) {
    if ((c < 32 && c != '\t') || c == 127) return false;
  }
  return true;
}

Error DamagedConfig() { return Error::New("渠道自定义请求头配置损坏"); }

// Reads the JSON form: an array (or null) of objects whose "name" and
// "value" keys match without regard to case; other keys are ignored.
Result<std::vector<OutboundHeader>> DecodeHeaderList(std::string_view text) {
  auto parsed = ParseJson(text);
  if (!parsed) return Fail(parsed.error());
  std::vector<OutboundHeader> out;
  if (parsed->is_null()) return out;
  if (!parsed->is_array()) return Fail(Error::New("headers are not a JSON array"));
  for (const json::value& item : parsed->as_array()) {
    OutboundHeader h;
    // A null entry becomes a blank header, which normalisation drops, though it still counts
    // towards the entry limit.
    if (item.is_null()) {
      out.push_back(h);
      continue;
    }
    if (!item.is_object()) return Fail(Error::New("header entry is not an object"));
    for (const auto& member : item.as_object()) {
      std::string key = ToLowerAscii(std::string_view(member.key()));
      std::string* field = key == "name" ? &h.name : key == "value" ? &h.value : nullptr;
      // A null field is treated like a missing one and stays empty.
      if (field == nullptr || member.value().is_null()) continue;
      if (!member.value().is_string()) return Fail(Error::New("header field is not a string"));
      *field = std::string(member.value().as_string());
    }
    out.push_back(std::move(h));
  }
  return out;
}

// Standard base64 with padding; line breaks are skipped as encoders insert
// them.
Result<std::string> DecodePaddedBase64(std::string_view text) {
  std::string compact;
  compact.reserve(text.size());
  for (char c : text) {
    if (c != '\r' && c != '\n') compact.push_back(c);
  }
  // The length is checked while the padding is still there, since Base64Decode gets the text
  // without it: "QUI=" has four characters, loses one "=" and goes on as "QUI".
  if (compact.size() % 4 != 0) return Fail(Error::New("bad base64 length"));
  size_t pad = 0;
  while (pad < 2 && pad < compact.size() && compact[compact.size() - 1 - pad] == '=') ++pad;
  compact.resize(compact.size() - pad);
  return Base64Decode(compact, Base64Alphabet::kStandard);
}

}  // namespace

Result<std::vector<OutboundHeader>> NormalizeOutboundHeaders(
    const std::vector<OutboundHeader>& headers) {
  // Counted before blank entries are dropped, so 33 blank ones are refused.
  if (headers.size() > kMaxHeaders) {
    return Fail(BadAuthRequest(fmt::format("自定义请求头最多支持 {} 项", kMaxHeaders)));
  }
  std::vector<OutboundHeader> out;
  std::set<std::string> seen;
  size_t total = 0;
  for (const OutboundHeader& h : headers) {
    std::string name = Trim(h.name);
    std::string value = Trim(h.value);
    // Both must be blank to be skipped. A value without a name falls through to the token check
    // and is refused; a name without a value is kept.
    if (name.empty() && value.empty()) continue;
    if (!IsHttpToken(name)) {
      return Fail(BadAuthRequest("自定义请求头名称无效，请使用标准 HTTP Header 名称"));
    }
    // Done before the checks below so that their messages show the canonical name, whatever case
    // the user typed.
    name = CanonicalHeaderKey(name);
    std::string lower = ToLowerAscii(name);
    if (BlockedOutboundHeader(lower)) {
      return Fail(BadAuthRequest("请求头 " + name + " 由系统管理，不允许自定义"));
    }
    // The set holds lower-cased names, so "x-foo" and "X-Foo" collide.
    if (!seen.insert(lower).second) {
      return Fail(BadAuthRequest("自定义请求头不能重复：" + name));
    }
    if (!ValidOutboundHeaderValue(value)) {
      return Fail(BadAuthRequest("请求头 " + name + " 的值包含非法控制字符"));
    }
    if (name.size() > kMaxNameBytes || value.size() > kMaxValueBytes) {
      return Fail(BadAuthRequest("单个自定义请求头名称或值过长"));
    }
    // Counts trimmed names and values, without separators. Four entries of 4096 bytes make exactly
    // 16384 and pass; one more byte is refused.
    total += name.size() + value.size();
    if (total > kMaxTotalBytes) return Fail(BadAuthRequest("自定义请求头总大小不能超过 16KB"));
    out.push_back({std::move(name), std::move(value)});
  }
  return out;
}

Result<std::vector<OutboundHeader>> ParseOutboundHeadersJSON(std::string_view text) {
  if (TrimSpace(text).empty()) return std::vector<OutboundHeader>{};
  auto list = DecodeHeaderList(text);
  // The decoder's own error is replaced here, but refusals from NormalizeOutboundHeaders below
  // reach the caller unchanged.
  if (!list) return Fail(DamagedConfig());
  return NormalizeOutboundHeaders(*list);
}

Result<std::vector<OutboundHeader>> DecodeRelayOutboundHeaders(std::string_view text) {
  if (TrimSpace(text).empty()) return std::vector<OutboundHeader>{};
  // Placed before decoding so that oversized text costs no decoding or parsing.
  if (text.size() > kMaxRelayText) return Fail(BadAuthRequest("自定义请求头配置过大"));
  auto bytes = DecodePaddedBase64(text);
  if (!bytes) return Fail(BadAuthRequest("自定义请求头编码无效"));
  auto list = DecodeHeaderList(*bytes);
  if (!list) return Fail(BadAuthRequest("自定义请求头格式无效"));
  return NormalizeOutboundHeaders(*list);
}

void ApplyOutboundHeaders(HttpRequest* request, const std::vector<OutboundHeader>& headers) {
  if (request == nullptr) return;
  // Names are made canonical again because the list may not have been normalised. Since Set
  // replaces, the last of several entries with one name wins.
  for (const OutboundHeader& h : headers) request->headers.Set(CanonicalHeaderKey(h.name), h.value);
}

void ApplyDefaultOutboundHeaders(HttpRequest* request) {
  if (request == nullptr) return;
  if (!TrimSpace(request->headers.Get("User-Agent")).empty()) return;
  request->headers.Set("User-Agent", kDefaultUserAgent);
}

}  // namespace zolvex::outbound
