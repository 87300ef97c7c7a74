/*
 * Puts a provider's credentials on an outgoing request in the way its manifest names.
 * ApplyProtocolAuth takes the key and secret from the config, then sets a header or query
 * parameter itself or hands over to a signer. The AWS, Volcengine and TC3 signers share one
 * course: hash the body, set their headers, rewrite the query, build a canonical text and sign its
 * hash with a key derived by chained HMACs. Signing has to come last, since a later change to the
 * body, the URL or a signed header breaks the signature. Time comes from the passed clock.
 */
#include "generation/protocol_auth.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <algorithm>
#include <ctime>
#include <map>
#include <vector>

#include "generation/auth.h"
#include "generation/form_query.h"
#include "generation/video_delivery.h"
#include "kernel/base64.h"
#include "kernel/json.h"
#include "kernel/random.h"
#include "kernel/text.h"

namespace zolvex::generation {
namespace {

// The parts of a request URL the drivers and signers touch. The URL is
// split on text, so what is signed is exactly what is sent.
struct UrlParts {
  std::string before_query;  // scheme, authority and escaped path
  std::string query;         // raw, without "?"
  std::string fragment;      // with "#", or ""
  std::string host;          // authority without user information, as written
  std::string path;          // escaped

  std::string Join() const {
    std::string out = before_query;
    if (!query.empty()) out += "?" + query;
    return out + fragment;
  }
};

UrlParts SplitUrl(std::string_view url) {
  UrlParts p;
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

// An IPv6 literal keeps its brackets, because its own colons would otherwise pass for the port
// separator: "[::1]:8080" gives "[::1]", and "h:443" gives "h".
std::string HostWithoutPort(std::string_view host) {
  if (host.starts_with("[")) {
    size_t end = host.find(']');
    return std::string(host.substr(0, end == std::string_view::npos ? host.size() : end + 1));
  }
  return std::string(host.substr(0, host.find(':')));
}

struct UtcStamp {
  std::string compact;  // 20150830T123600Z
  std::string date;     // 20150830
  std::string dashed;   // 2015-08-30
  int64_t unix_seconds = 0;
};

// Reads the clock once and derives each form from that second, so the date in a scope and the time
// in a header cannot fall on different days around midnight.
UtcStamp Stamp(const Clock& clock) {
  auto now = std::chrono::floor<std::chrono::seconds>(clock.Now());
  UtcStamp s;
  s.unix_seconds = now.time_since_epoch().count();
  std::time_t t = static_cast<std::time_t>(s.unix_seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  s.date = fmt::format("{:04}{:02}{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  s.compact = s.date + fmt::format("T{:02}{:02}{:02}Z", tm.tm_hour, tm.tm_min, tm.tm_sec);
  s.dashed = fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  return s;
}

// The URI encoding of the signature schemes: unreserved bytes stay, every
// other byte is "%XX" in upper case, a blank is "%20".
std::string UriEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The unsigned type matters: a byte above 127 held in a signed char would give a negative index
  // into kHex. The two bytes C3 A9 become "%C3%A9".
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

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%XX" becomes its byte; everything else (a "+" included) stays.
std::string PathUnescape(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // A "%" without two hex digits after it is kept as it stands, so "a%2" stays "a%2"; the size
    // test keeps both lookups inside the text.
    if (text[i] == '%' && i + 2 < text.size() && HexDigit(text[i + 1]) >= 0 &&
        HexDigit(text[i + 2]) >= 0) {
      out += char(HexDigit(text[i + 1]) * 16 + HexDigit(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string HexOf(std::string_view bytes) { return HexEncode(bytes); }

void SetHeader(outbound::HttpRequest& request, std::string_view name, std::string value) {
  request.headers.Set(outbound::CanonicalHeaderKey(name), std::move(value));
}

// An empty prefix means "Bearer ". Any other prefix is joined as it is, so it must bring its own
// blank if the header needs one.
std::string SignedToken(std::string_view prefix, std::string_view token) {
  return (prefix.empty() ? std::string("Bearer ") : std::string(prefix)) + std::string(token);
}

std::string Base64Url(std::string_view bytes) { return Base64Encode(bytes, Base64Alphabet::kUrl); }

}  // namespace

// The three secret names select the secret key; any other name, the empty one included, selects
// the API key. Both come back trimmed, so later tests for emptiness also catch values of blanks
// alone.
std::string ProtocolCredentialField(std::string_view field, const Config& config) {
  std::string f = ToLowerAscii(Trim(field));
  if (f == "secret" || f == "secret_key" || f == "secretkey") return Trim(config.secret_key);
  return Trim(config.api_key);
}

// The result is a view into the request's body and holds only as long as that body is neither
// changed nor destroyed.
std::string_view ProtocolRequestPayload(const outbound::HttpRequest& request) {
  return request.body;
}

// Builds the header part of a canonical request. Host comes from the URL, since it need not be
// among the headers, but an explicit Host header replaces it below.
CanonicalHeaders ProtocolCanonicalHeaders(const outbound::HttpRequest& request) {
  std::map<std::string, std::string> entries;
  entries["host"] = ToLowerAscii(SplitUrl(request.url).host);
  std::map<std::string, std::vector<std::string>> values;
  for (const auto& [name, value] : request.headers.entries()) {
    std::string key = ToLowerAscii(Trim(name));
    // The signature cannot cover the header that will carry it. The other three are left unsigned
    // as well, so changing them after signing does no harm.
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
      // A blank is written only once a further character follows, so "a \t b" becomes "a b".
      if (blank && !folded.empty()) folded += ' ';
      blank = false;
      folded += c;
    }
    values[key].push_back(std::move(folded));
  }
  for (auto& [key, list] : values) {
    std::string joined;
    // Values whose names differ only in case share one key and are joined in their order in the
    // request: "a" and "b" give "a,b".
    for (size_t i = 0; i < list.size(); ++i) joined += (i ? "," : "") + list[i];
    entries[key] = std::move(joined);
  }
  CanonicalHeaders out;
  // The map yields sorted names, and one loop writes both texts, so the list of signed names
  // always matches the block, for example "host;x-amz-date".
  for (const auto& [key, value] : entries) {
    out.block += key + ":" + value + "\n";
    if (!out.signed_headers.empty()) out.signed_headers += ';';
    out.signed_headers += key;
  }
  return out;
}

// Returns the 32 raw bytes and not hex, because the key derivations feed each result in as the
// next key. The length is passed on explicitly since the bytes may include zeros.
std::string ProtocolHMAC(std::string_view key, std::string_view message) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), out, &len);
  return std::string(reinterpret_cast<const char*>(out), len);
}

std::string Sha256Hex(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  return HexOf(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

// Each HMAC is the key of the next, in the order date, region, service, so the result serves only
// that day, region and service. They must equal the ones in the credential scope.
std::string AWSV4SigningKey(std::string_view secret, std::string_view date, std::string_view region,
                            std::string_view service) {
  std::string key = ProtocolHMAC("AWS4" + std::string(secret), date);
  key = ProtocolHMAC(key, region);
  key = ProtocolHMAC(key, service);
  return ProtocolHMAC(key, "aws4_request");
}

std::string AWSV4CanonicalQuery(std::string_view raw_query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  // Names and values are encoded before the sort, because the order has to be that of the encoded
  // text. "b=2&a=1" becomes "a=1&b=2"; pairs with the same name are ordered by value.
  for (auto& [k, v] : ParseQuery(raw_query)) pairs.emplace_back(UriEncode(k), UriEncode(v));
  std::sort(pairs.begin(), pairs.end());
  std::string out;
  for (const auto& [k, v] : pairs) {
    if (!out.empty()) out += '&';
    out += k + "=" + v;
  }
  return out;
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
    // The split at "/" comes before any decoding, so an escaped slash stays within its segment.
    // For S3 "/a%3Ab" stays "/a%3Ab"; for other services the "%" is itself encoded and gives
    // "/a%253Ab".
    out += UriEncode(once ? PathUnescape(segment) : std::string(segment));
    if (end == std::string_view::npos) break;
    out += '/';
    start = end + 1;
  }
  return out;
}
// The checks and the search for a region come before the first change, so a failed call leaves the
// request as it was.
Status SignProtocolAWSV4(outbound::HttpRequest& request, std::string_view access_key_id,
                         std::string_view secret_access_key, const protocol::ManifestAuth& auth,
                         const Clock& clock) {
  if (Trim(access_key_id).empty() || Trim(secret_access_key).empty()) {
    return Fail("AWS SigV4 鉴权需要 Access Key ID 和 Secret Access Key");
  }
  std::string service = DefaultString(Trim(auth.service), "bedrock");
  std::string region = Trim(auth.region);
  UrlParts url = SplitUrl(request.url);
  if (region.empty()) {
    std::string host = ToLowerAscii(HostWithoutPort(url.host));
    std::vector<std::string> labels;
    size_t start = 0;
    while (true) {
      size_t dot = host.find('.', start);
      labels.push_back(host.substr(start, dot - start));
      if (dot == std::string::npos) break;
      start = dot + 1;
    }
    // Takes the label after the first one that begins with the service name: in
    // "bedrock-runtime.us-east-1.amazonaws.com", "bedrock" matches label 0 and the region is
    // "us-east-1". The last label is not tried, as nothing follows it.
    for (size_t i = 0; i + 1 < labels.size(); ++i) {
      if (labels[i].starts_with(service)) {
        region = labels[i + 1];
        break;
      }
    }
    if (region.empty()) {
      return Fail(
          "AWS SigV4 鉴权无法从 Base URL 推断 region，请使用包含区域的 Bedrock Runtime 地址");
    }
  }
  std::string payload_hash = Sha256Hex(ProtocolRequestPayload(request));
  UtcStamp now = Stamp(clock);
  // Both headers must be set before ProtocolCanonicalHeaders runs, or they would go out unsigned.
  SetHeader(request, "X-Amz-Date", now.compact);
  SetHeader(request, "X-Amz-Content-Sha256", payload_hash);

  // The query goes out in the form it was signed in.
  url.query = AWSV4CanonicalQuery(url.query);
  request.url = url.Join();
  CanonicalHeaders headers = ProtocolCanonicalHeaders(request);
  // The header block already ends in a line break, so the one added after it makes the empty line
  // the scheme requires. The path is encoded for signing only; the URL keeps its own form.
  std::string canonical = request.method + "\n" + AWSV4CanonicalPath(url.path, service) + "\n" +
                          url.query + "\n" + headers.block + "\n" + headers.signed_headers + "\n" +
                          payload_hash;
  std::string scope = now.date + "/" + region + "/" + service + "/aws4_request";
  std::string to_sign =
      "AWS4-HMAC-SHA256\n" + now.compact + "\n" + scope + "\n" + Sha256Hex(canonical);
  std::string signature =
      HexOf(ProtocolHMAC(AWSV4SigningKey(secret_access_key, now.date, region, service), to_sign));
  SetHeader(request, "Authorization",
            fmt::format("AWS4-HMAC-SHA256 Credential={}/{}, SignedHeaders={}, Signature={}",
                        access_key_id, scope, headers.signed_headers, signature));
  return Ok();
}

Status SignProtocolTC3(outbound::HttpRequest& request, std::string_view secret_id,
                       std::string_view secret_key, const protocol::ManifestAuth& auth,
                       const Clock& clock) {
  if (Trim(secret_id).empty() || Trim(secret_key).empty()) {
    return Fail("腾讯云 TC3 鉴权需要 SecretId 和 SecretKey");
  }
  std::string service = DefaultString(Trim(auth.service), "hunyuan");
  std::string payload_hash = Sha256Hex(ProtocolRequestPayload(request));
  UtcStamp now = Stamp(clock);
  std::string content_type = request.headers.Get("Content-Type");
  // Content-Type is one of the two signed headers, so it needs a definite value here and is
  // written back, to make the request carry what was signed.
  if (Trim(content_type).empty()) content_type = "application/json";
  SetHeader(request, "Content-Type", content_type);
  SetHeader(request, "X-TC-Timestamp", std::to_string(now.unix_seconds));
  if (std::string region = Trim(auth.region); !region.empty()) {
    SetHeader(request, "X-TC-Region", region);
  }
  UrlParts url = SplitUrl(request.url);
  url.query = FormEncode(ParseQuery(url.query));
  request.url = url.Join();
  // Only these two headers are signed. The region header is not covered, and the timestamp is
  // bound through the text to sign. Lower case applies to the signed copy; the header sent keeps
  // its spelling.
  std::string block = "content-type:" + ToLowerAscii(Trim(content_type)) +
                      "\nhost:" + ToLowerAscii(url.host) + "\n";
  std::string canonical = request.method + "\n" + (url.path.empty() ? "/" : url.path) + "\n" +
                          url.query + "\n" + block + "\ncontent-type;host\n" + payload_hash;
  std::string scope = now.dashed + "/" + service + "/tc3_request";
  std::string to_sign = "TC3-HMAC-SHA256\n" + std::to_string(now.unix_seconds) + "\n" + scope +
                        "\n" + Sha256Hex(canonical);
  std::string key = ProtocolHMAC("TC3" + std::string(secret_key), now.dashed);
  key = ProtocolHMAC(key, service);
  key = ProtocolHMAC(key, "tc3_request");
  std::string signature = HexOf(ProtocolHMAC(key, to_sign));
  SetHeader(request, "Authorization",
            fmt::format("TC3-HMAC-SHA256 Credential={}/{}, SignedHeaders=content-type;host, "
                        "Signature={}",
                        secret_id, scope, signature));
  return Ok();
}

// Makes a token that does not depend on the request's method, URL or body, so unlike the other
// signers it leaves the URL alone and sets one header.
Status SignProtocolJWTHS256(outbound::HttpRequest& request, std::string_view access_key,
                            std::string_view secret_key, const protocol::ManifestAuth& auth,
                            const Clock& clock) {
  std::string ak = Trim(access_key);
  std::string sk = Trim(secret_key);
  if (ak.empty() || sk.empty()) return Fail("JWT HS256 鉴权需要 Access Key 和 Secret Key");
  int64_t now = Stamp(clock).unix_seconds;
  // The token is valid from 5 seconds before now, which tolerates a provider clock slightly
  // behind, until 30 minutes after: at 10000 nbf is 9995 and exp 11800.
  std::string claims = "{\"exp\":" + std::to_string(now + 1800) + ",\"iss\":";
  AppendJsonString(claims, ak);
  claims += ",\"nbf\":" + std::to_string(now - 5) + "}";
  std::string token = Base64Url(R"({"alg":"HS256","typ":"JWT"})") + "." + Base64Url(claims);
  // The HMAC is taken over "header.claims" before the dot and signature are appended.
  token += "." + Base64Url(ProtocolHMAC(sk, token));
  SetHeader(request, DefaultString(Trim(auth.header), "Authorization"),
            SignedToken(auth.prefix, token));
  return Ok();
}

// Follows the AWS course with its own header names, a scope ending in "request" and the path
// signed as written. It does not check for empty credentials or service; ApplyProtocolAuth does so
// before calling.
Status SignVolcengineV4(outbound::HttpRequest& request, std::string_view access_key_id,
                        std::string_view secret_access_key, std::string_view service,
                        std::string_view region, const Clock& clock) {
  std::string payload_hash = Sha256Hex(ProtocolRequestPayload(request));
  UtcStamp now = Stamp(clock);
  SetHeader(request, "X-Date", now.compact);
  SetHeader(request, "X-Content-Sha256", payload_hash);
  UrlParts url = SplitUrl(request.url);
  url.query = AWSV4CanonicalQuery(url.query);
  request.url = url.Join();
  CanonicalHeaders headers = ProtocolCanonicalHeaders(request);
  std::string canonical = request.method + "\n" + (url.path.empty() ? "/" : url.path) + "\n" +
                          url.query + "\n" + headers.block + "\n" + headers.signed_headers + "\n" +
                          payload_hash;
  std::string scope =
      now.date + "/" + std::string(region) + "/" + std::string(service) + "/request";
  std::string to_sign = "HMAC-SHA256\n" + now.compact + "\n" + scope + "\n" + Sha256Hex(canonical);
  // The chain starts from the bare secret, without a prefix such as "AWS4" or "TC3".
  std::string key = ProtocolHMAC(secret_access_key, now.date);
  key = ProtocolHMAC(key, region);
  key = ProtocolHMAC(key, service);
  key = ProtocolHMAC(key, "request");
  SetHeader(
      request, "Authorization",
      fmt::format("HMAC-SHA256 Credential={}/{}, SignedHeaders={}, Signature={}", access_key_id,
                  scope, headers.signed_headers, HexOf(ProtocolHMAC(key, to_sign))));
  return Ok();
}

// An empty type falls back to ApplyAuth; an unknown one is an error, so a request is not reported
// as authorised without a driver having run. On success the request may have a changed context,
// URL and headers.
Status ApplyProtocolAuth(ProviderRequest& request, const Config& config,
                         const protocol::ManifestAuth& auth, const Clock& clock) {
  outbound::HttpRequest& http = request.http;
  const std::string driver = ToLowerAscii(Trim(auth.type));
  if (driver.empty()) {
    ApplyAuth(&http, config);
    return Ok();
  }
  const std::string primary = ProtocolCredentialField(auth.field, config);
  const std::string secret = ProtocolCredentialField(auth.secret_field, config);
  const bool video_delivery = VideoDeliveryIdle(request.ctx) > std::chrono::nanoseconds{0};
  // This has to precede the driver branches, since each of them returns. The key is recorded both
  // bare and with its prefix, the form some drivers send, and is added to the values already in
  // the context; "none" records them too.
  if (video_delivery) {
    VideoProviderCredentials set = VideoCredentialsFromContext(request.ctx);
    set.origin = config.base_url;
    set.values.push_back(primary);
    set.values.push_back(auth.prefix + primary);
    set.values.push_back(secret);
    request.ctx = WithVideoCredentials(request.ctx, std::move(set));
  }

  if (driver == "none") return Ok();
  if (driver == "basic") {
    std::string user = auth.username.empty() ? primary : auth.username;
    SetHeader(http, "Authorization", "Basic " + Base64Encode(user + ":" + secret));
    return Ok();
  }
  if (driver == "query") {
    std::string name = DefaultString(Trim(auth.query), Trim(auth.field));
    name = Trim(name);
    if (name.empty()) return Fail("插件 query 鉴权缺少参数名");
    std::string value = auth.prefix + primary;
    if (video_delivery) {
      http.url = SetVideoCredentialQuery(http.url, name, value);
      return Ok();
    }
    UrlParts url = SplitUrl(http.url);
    QueryPairs pairs;
    // Existing pairs of that name are dropped, so the parameter goes out once: with name "key", an
    // old "key=a" gives way to the configured value, while "x=1" is kept.
    for (auto& pair : ParseQuery(url.query)) {
      if (pair.first != name) pairs.push_back(std::move(pair));
    }
    pairs.emplace_back(name, value);
    url.query = FormEncode(std::move(pairs));
    http.url = url.Join();
    return Ok();
  }
  if (driver == "header" || driver == "apikey" || driver == "api-key") {
    std::string name = Trim(auth.header);
    if (name.empty()) return Fail("插件 header 鉴权缺少 header 名称");
    SetHeader(http, name, auth.prefix + primary);
    return Ok();
  }
  if (driver == "bearer") {
    SetHeader(http, DefaultString(Trim(auth.header), "Authorization"),
              SignedToken(auth.prefix, primary));
    return Ok();
  }
  if (driver == "gemini" || driver == "google-api-key") {
    // This driver and "anthropic" send the bare key; the prefix is not applied.
    SetHeader(http, Trim(auth.header).empty() ? "x-goog-api-key" : auth.header, primary);
    return Ok();
  }
  if (driver == "anthropic") {
    SetHeader(http, Trim(auth.header).empty() ? "x-api-key" : auth.header, primary);
    // A version already set on the request wins over this default.
    if (!http.headers.Has("Anthropic-Version")) SetHeader(http, "anthropic-version", "2023-06-01");
    return Ok();
  }
  if (driver == "jwt-hs256" || driver == "kling-jwt") {
    // With a secret a fresh token is signed; without one the key itself is taken for a finished
    // token and sent as it is.
    if (!secret.empty()) return SignProtocolJWTHS256(http, primary, secret, auth, clock);
    if (primary.empty()) {
      return Fail("JWT HS256 鉴权需要 Access Key 和 Secret Key（或已签名的 Bearer Token）");
    }
    SetHeader(http, DefaultString(Trim(auth.header), "Authorization"),
              SignedToken(auth.prefix, primary));
    return Ok();
  }
  // Empty credentials are refused inside this signer, as they are in the TC3 one, while the
  // Volcengine branch checks them here.
  if (driver == "aws-sigv4") return SignProtocolAWSV4(http, primary, secret, auth, clock);
  if (driver == "volcengine-v4") {
    if (primary.empty() || secret.empty())
      return Fail("火山引擎 V4 鉴权需要 Access Key 和 Secret Key");
    std::string service = Trim(auth.service);
    if (service.empty()) return Fail("火山引擎 V4 鉴权缺少 service");
    return SignVolcengineV4(http, primary, secret, service,
                            DefaultString(Trim(auth.region), "cn-north-1"), clock);
  }
  if (driver == "tc3") return SignProtocolTC3(http, primary, secret, auth, clock);
  return Fail("插件声明了尚未启用的鉴权驱动 " + auth.type);
}

}  // namespace zolvex::generation
