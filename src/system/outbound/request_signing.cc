#include "system/outbound/request_signing.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <ctime>
#include <map>
#include <vector>

#include "base/kernel/random.h"
#include "base/kernel/text.h"

namespace zolvex::outbound {
namespace {

int SignatureHexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%XX" becomes its byte; everything else (a "+" included) stays.
std::string SignaturePathUnescape(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && SignatureHexDigit(text[i + 1]) >= 0 &&
        SignatureHexDigit(text[i + 2]) >= 0) {
      out += char(SignatureHexDigit(text[i + 1]) * 16 + SignatureHexDigit(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace

std::string SignedUrlParts::Join() const {
  std::string out = before_query;
  if (!query.empty()) out += "?" + query;
  return out + fragment;
}

SignedUrlParts SplitSignedUrl(std::string_view url) {
  SignedUrlParts p;
  size_t hash = url.find('#');
  if (hash != std::string_view::npos) {
    p.fragment = std::string(url.substr(hash));
    url = url.substr(0, hash);
  }
  size_t q = url.find('?');
  if (q != std::string_view::npos) p.query = std::string(url.substr(q + 1));
  p.before_query = std::string(url.substr(0, q));
  std::string_view rest = p.before_query;
  size_t scheme = rest.find("://");
  if (scheme != std::string_view::npos) rest = rest.substr(scheme + 3);
  size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority = authority.substr(at + 1);
  }
  p.host = std::string(authority);
  p.path = slash == std::string_view::npos ? "" : std::string(rest.substr(slash));
  return p;
}

SignatureStamp StampOf(TimePoint time) {
  auto now = std::chrono::floor<std::chrono::seconds>(time);
  SignatureStamp s;
  s.unix_seconds = now.time_since_epoch().count();
  std::time_t t = static_cast<std::time_t>(s.unix_seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  s.date = fmt::format("{:04}{:02}{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  s.compact = s.date + fmt::format("T{:02}{:02}{:02}Z", tm.tm_hour, tm.tm_min, tm.tm_sec);
  s.dashed = fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  return s;
}

std::string SignatureUriEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out += char(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

CanonicalHeaders SignatureCanonicalHeaders(const HttpRequest& request) {
  std::map<std::string, std::string> entries;
  entries["host"] = ToLowerAscii(SplitSignedUrl(request.url).host);
  std::map<std::string, std::vector<std::string>> values;
  for (const auto& [name, value] : request.headers.entries()) {
    std::string key = ToLowerAscii(Trim(name));
    if (key == "authorization" || key == "user-agent" || key == "content-length" ||
        key == "expect") {
      continue;
    }
    // Runs of white space fold to one blank, the ends are trimmed.
    std::string folded;
    bool blank = false;
    for (char c : Trim(value)) {
      bool space = c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
      if (space) {
        blank = true;
        continue;
      }
      if (blank && !folded.empty()) folded += ' ';
      blank = false;
      folded += c;
    }
    values[key].push_back(std::move(folded));
  }
  for (auto& [key, list] : values) {
    std::string joined;
    for (size_t i = 0; i < list.size(); ++i) joined += (i ? "," : "") + list[i];
    entries[key] = std::move(joined);
  }
  CanonicalHeaders out;
  for (const auto& [key, value] : entries) {
    out.block += key + ":" + value + "\n";
    if (!out.signed_headers.empty()) out.signed_headers += ';';
    out.signed_headers += key;
  }
  return out;
}

std::string HmacSha256(std::string_view key, std::string_view message) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), out, &len);
  return std::string(reinterpret_cast<const char*>(out), len);
}

std::string Sha256Hex(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  return HexEncode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

std::string AWSV4SigningKey(std::string_view secret, std::string_view date, std::string_view region,
                            std::string_view service) {
  std::string key = HmacSha256("AWS4" + std::string(secret), date);
  key = HmacSha256(key, region);
  key = HmacSha256(key, service);
  return HmacSha256(key, "aws4_request");
}

std::string AWSV4CanonicalPath(std::string_view escaped_path, std::string_view service) {
  if (escaped_path.empty()) return "/";
  // S3 signs the path encoded once: what is sent is decoded first.
  const bool once = service == "s3";
  std::string out;
  size_t start = 0;
  while (true) {
    size_t end = escaped_path.find('/', start);
    std::string_view segment = escaped_path.substr(start, end - start);
    out += SignatureUriEncode(once ? SignaturePathUnescape(segment) : std::string(segment));
    if (end == std::string_view::npos) break;
    out += '/';
    start = end + 1;
  }
  return out;
}

void SignAWSV4(HttpRequest& request, const AWSV4Signing& signing) {
  SignatureStamp now = StampOf(signing.time);
  request.headers.Set("X-Amz-Date", now.compact);
  request.headers.Set("X-Amz-Content-Sha256", signing.payload_hash);
  SignedUrlParts url = SplitSignedUrl(request.url);
  std::string path = signing.escape_path ? AWSV4CanonicalPath(url.path, signing.service)
                                         : (url.path.empty() ? std::string("/") : url.path);
  CanonicalHeaders headers = SignatureCanonicalHeaders(request);
  std::string canonical = request.method + "\n" + path + "\n" + url.query + "\n" + headers.block +
                          "\n" + headers.signed_headers + "\n" + signing.payload_hash;
  std::string scope = now.date + "/" + signing.region + "/" + signing.service + "/aws4_request";
  std::string to_sign =
      "AWS4-HMAC-SHA256\n" + now.compact + "\n" + scope + "\n" + Sha256Hex(canonical);
  std::string signature = HexEncode(HmacSha256(
      AWSV4SigningKey(signing.secret_access_key, now.date, signing.region, signing.service),
      to_sign));
  request.headers.Set(
      "Authorization",
      fmt::format("AWS4-HMAC-SHA256 Credential={}/{}, SignedHeaders={}, Signature={}",
                  signing.access_key_id, scope, headers.signed_headers, signature));
}

}  // namespace zolvex::outbound
