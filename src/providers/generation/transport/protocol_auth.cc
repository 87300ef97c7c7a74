/*
 * Turns the authentication a manifest declares into headers or query changes on an outgoing
 * request. ApplyProtocolAuth picks the two credential values from the channel's config, records
 * them in the context when a finished video is being fetched, and then runs the branch for the
 * named driver. The signing drivers hash the body as it stands and rewrite the URL's query into
 * the form they signed, so method, URL, body and signed headers must be final before the call. Any
 * later change to them invalidates the signature.
 */
#include "providers/generation/transport/protocol_auth.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "base/kernel/base64.h"
#include "base/kernel/json_writer.h"
#include "base/kernel/random.h"
#include "base/kernel/text.h"
#include "providers/generation/transport/auth.h"
#include "providers/generation/transport/form_query.h"
#include "providers/generation/transport/video_delivery.h"
#include "providers/protocol/adapter.h"
#include "system/outbound/request_signing.h"

namespace zolvex::generation {
namespace {

// An IPv6 literal holds colons of its own, so the cut is made after the bracket: "[::1]:443" gives
// "[::1]". With no closing bracket the whole text is returned.
std::string HostWithoutPort(std::string_view host) {
  if (host.starts_with("[")) {
    size_t end = host.find(']');
    return std::string(host.substr(0, end == std::string_view::npos ? host.size() : end + 1));
  }
  return std::string(host.substr(0, host.find(':')));
}

outbound::SignatureStamp Stamp(const Clock& clock) { return outbound::StampOf(clock.Now()); }

std::string HexOf(std::string_view bytes) { return HexEncode(bytes); }

void SetHeader(outbound::HttpRequest& request, std::string_view name, std::string value) {
  request.headers.Set(outbound::CanonicalHeaderKey(name), std::move(value));
}

// The prefix must bring its own separator: "Token " and "ak" give "Token ak". An empty one stands
// for "Bearer ".
std::string SignedToken(std::string_view prefix, std::string_view token) {
  return (prefix.empty() ? std::string("Bearer ") : std::string(prefix)) + std::string(token);
}

std::string Base64Url(std::string_view bytes) { return Base64Encode(bytes, Base64Alphabet::kUrl); }

}  // namespace

// An empty field name also selects the API key, so a manifest that leaves secret_field unset gets
// the API key in the secret's place too.
std::string ProtocolCredentialField(std::string_view field, const Config& config) {
  std::string f = ToLowerAscii(Trim(field));
  if (f == "secret" || f == "secret_key" || f == "secretkey") return Trim(config.secret_key);
  return Trim(config.api_key);
}

std::string_view ProtocolRequestPayload(const outbound::HttpRequest& request) {
  return request.body;
}

std::string AWSV4CanonicalQuery(std::string_view raw_query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (auto& [k, v] : ParseQuery(raw_query))
    pairs.emplace_back(outbound::SignatureUriEncode(k), outbound::SignatureUriEncode(v));
  // Sorting comes after encoding because the canonical order is that of the encoded names and
  // values.
  std::sort(pairs.begin(), pairs.end());
  std::string out;
  for (const auto& [k, v] : pairs) {
    if (!out.empty()) out += '&';
    out += k + "=" + v;
  }
  return out;
}

Status SignProtocolAWSV4(outbound::HttpRequest& request, std::string_view access_key_id,
                         std::string_view secret_access_key, const protocol::ManifestAuth& auth,
                         const Clock& clock) {
  if (Trim(access_key_id).empty() || Trim(secret_access_key).empty()) {
    return Fail("AWS SigV4 鉴权需要 Access Key ID 和 Secret Access Key");
  }
  // The default matters twice: it goes into the credential scope, and it is the label prefix
  // looked for when the region has to be inferred.
  std::string service = DefaultString(Trim(auth.service), "bedrock");
  std::string region = Trim(auth.region);
  outbound::SignedUrlParts url = outbound::SplitSignedUrl(request.url);
  if (region.empty()) {
    std::string host = ToLowerAscii(HostWithoutPort(url.host));
    std::vector<std::string> labels;
    size_t start = 0;
    while (true) {
      // On the last label `dot` is npos, and substr clamps the oversized length to the end of the
      // host.
      size_t dot = host.find('.', start);
      labels.push_back(host.substr(start, dot - start));
      if (dot == std::string::npos) break;
      start = dot + 1;
    }
    // The region is the label after the first one that starts with the service:
    // "bedrock-runtime.eu-west-3.amazonaws.com" with "bedrock" matches label 0 and gives
    // "eu-west-3". The bound keeps labels[i + 1] in range, so a match on the last label, as in
    // "api.bedrock", finds no region.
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
  // The query goes out in the form it was signed in.
  url.query = AWSV4CanonicalQuery(url.query);
  // Has to precede the signing call, which takes its URL from the request.
  request.url = url.Join();
  outbound::SignAWSV4(request,
                      outbound::AWSV4Signing{
                          .access_key_id = std::string(access_key_id),
                          .secret_access_key = std::string(secret_access_key),
                          .region = region,
                          .service = service,
                          .payload_hash = outbound::Sha256Hex(ProtocolRequestPayload(request)),
                          .time = clock.Now(),
                      });
  return Ok();
}

// The signature covers two headers, content-type and host, plus method, path, query and body hash.
// Timestamp and scope date come from a single clock reading, so they cannot fall on different
// days.
Status SignProtocolTC3(outbound::HttpRequest& request, std::string_view secret_id,
                       std::string_view secret_key, const protocol::ManifestAuth& auth,
                       const Clock& clock) {
  if (Trim(secret_id).empty() || Trim(secret_key).empty()) {
    return Fail("腾讯云 TC3 鉴权需要 SecretId 和 SecretKey");
  }
  std::string service = DefaultString(Trim(auth.service), "hunyuan");
  std::string payload_hash = outbound::Sha256Hex(ProtocolRequestPayload(request));
  outbound::SignatureStamp now = Stamp(clock);
  std::string content_type = request.headers.Get("Content-Type");
  // Content-Type is part of the signed text, so a missing one is filled in and set on the request
  // before the canonical form is built.
  if (Trim(content_type).empty()) content_type = "application/json";
  SetHeader(request, "Content-Type", content_type);
  SetHeader(request, "X-TC-Timestamp", std::to_string(now.unix_seconds));
  if (std::string region = Trim(auth.region); !region.empty()) {
    SetHeader(request, "X-TC-Region", region);
  }
  outbound::SignedUrlParts url = outbound::SplitSignedUrl(request.url);
  // Parsed and re-encoded once, then used both for the URL and for the canonical text, so the two
  // agree byte for byte.
  url.query = FormEncode(ParseQuery(url.query));
  request.url = url.Join();
  std::string block = "content-type:" + ToLowerAscii(Trim(content_type)) +
                      "\nhost:" + ToLowerAscii(url.host) + "\n";
  // `block` already ends in a line feed; the one that follows it makes the empty line that
  // separates the headers from the list of their names.
  std::string canonical = request.method + "\n" + (url.path.empty() ? "/" : url.path) + "\n" +
                          url.query + "\n" + block + "\ncontent-type;host\n" + payload_hash;
  std::string scope = now.dashed + "/" + service + "/tc3_request";
  std::string to_sign = "TC3-HMAC-SHA256\n" + std::to_string(now.unix_seconds) + "\n" + scope +
                        "\n" + outbound::Sha256Hex(canonical);
  // The key is narrowed step by step to date, service and the fixed terminator. Each step passes
  // on the raw digest bytes; hex is used just for the final signature.
  std::string key = outbound::HmacSha256("TC3" + std::string(secret_key), now.dashed);
  key = outbound::HmacSha256(key, service);
  key = outbound::HmacSha256(key, "tc3_request");
  std::string signature = HexOf(outbound::HmacSha256(key, to_sign));
  SetHeader(request, "Authorization",
            fmt::format("TC3-HMAC-SHA256 Credential={}/{}, SignedHeaders=content-type;host, "
                        "Signature={}",
                        secret_id, scope, signature));
  return Ok();
}

Status SignProtocolJWTHS256(outbound::HttpRequest& request, std::string_view access_key,
                            std::string_view secret_key, const protocol::ManifestAuth& auth,
                            const Clock& clock) {
  std::string ak = Trim(access_key);
  std::string sk = Trim(secret_key);
  if (ak.empty() || sk.empty()) return Fail("JWT HS256 鉴权需要 Access Key 和 Secret Key");
  // The token is valid from five seconds before now until 1800 seconds after it. The early start
  // lets a verifier whose clock lags by up to five seconds accept it.
  int64_t now = Stamp(clock).unix_seconds;
  const std::string claims = JsonWriter()
                                 .BeginObject()
                                 .Int("exp", now + 1800)
                                 .Text("iss", ak)
                                 .Int("nbf", now - 5)
                                 .EndObject()
                                 .Done();
  std::string token = Base64Url(R"({"alg":"HS256","typ":"JWT"})") + "." + Base64Url(claims);
  // The right side is evaluated first, so the HMAC covers exactly "header.claims", without the dot
  // that joins the signature.
  token += "." + Base64Url(outbound::HmacSha256(sk, token));
  SetHeader(request, DefaultString(Trim(auth.header), "Authorization"),
            SignedToken(auth.prefix, token));
  return Ok();
}

// Does not check for blank credentials or service itself; ApplyProtocolAuth refuses those before
// calling.
Status SignVolcengineV4(outbound::HttpRequest& request, std::string_view access_key_id,
                        std::string_view secret_access_key, std::string_view service,
                        std::string_view region, const Clock& clock) {
  std::string payload_hash = outbound::Sha256Hex(ProtocolRequestPayload(request));
  outbound::SignatureStamp now = Stamp(clock);
  // Both headers must be set before SignatureCanonicalHeaders reads the request, as they are among
  // the signed ones.
  SetHeader(request, "X-Date", now.compact);
  SetHeader(request, "X-Content-Sha256", payload_hash);
  outbound::SignedUrlParts url = outbound::SplitSignedUrl(request.url);
  url.query = AWSV4CanonicalQuery(url.query);
  request.url = url.Join();
  outbound::CanonicalHeaders headers = outbound::SignatureCanonicalHeaders(request);
  std::string canonical = request.method + "\n" + (url.path.empty() ? "/" : url.path) + "\n" +
                          url.query + "\n" + headers.block + "\n" + headers.signed_headers + "\n" +
                          payload_hash;
  std::string scope =
      now.date + "/" + std::string(region) + "/" + std::string(service) + "/request";
  std::string to_sign =
      "HMAC-SHA256\n" + now.compact + "\n" + scope + "\n" + outbound::Sha256Hex(canonical);
  // The chain starts from the bare secret, with no text put before it as TC3 does, and runs date,
  // region, service, "request". The order must match the scope above.
  std::string key = outbound::HmacSha256(secret_access_key, now.date);
  key = outbound::HmacSha256(key, region);
  key = outbound::HmacSha256(key, service);
  key = outbound::HmacSha256(key, "request");
  SetHeader(
      request, "Authorization",
      fmt::format("HMAC-SHA256 Credential={}/{}, SignedHeaders={}, Signature={}", access_key_id,
                  scope, headers.signed_headers, HexOf(outbound::HmacSha256(key, to_sign))));
  return Ok();
}

std::optional<protocol::ManifestAuth> DeclaredMediaAuth(const protocol::Adapter* adapter) {
  if (adapter == nullptr) return std::nullopt;
  const auto* media_auth = adapter->Capabilities().media_auth;
  if (media_auth == nullptr) return std::nullopt;
  return media_auth->MediaAuth();
}

// A refusal returns before request.http is changed, though on a video fetch the context has by
// then gained the credentials.
Status ApplyProtocolAuth(ProviderRequest& request, const Config& config,
                         const protocol::ManifestAuth& auth, const Clock& clock) {
  outbound::HttpRequest& http = request.http;
  const std::string driver = ToLowerAscii(Trim(auth.type));
  // This return comes before the recording step, so the built-in authentication leaves the context
  // as it was.
  if (driver.empty()) {
    ApplyAuth(&http, config);
    return Ok();
  }
  const std::string primary = ProtocolCredentialField(auth.field, config);
  const std::string secret = ProtocolCredentialField(auth.secret_field, config);
  // A positive idle limit in the context is what marks the request as a video fetch.
  const bool video_delivery = VideoDeliveryIdle(request.ctx) > std::chrono::nanoseconds{0};
  if (video_delivery) {
    // Starts from the set already in the context, so values recorded earlier are kept while the
    // origin is replaced. The prefixed form is listed as well because the header and query drivers
    // send exactly that text.
    VideoProviderCredentials set = VideoCredentialsFromContext(request.ctx);
    set.origin = config.base_url;
    set.values.push_back(primary);
    set.values.push_back(auth.prefix + primary);
    set.values.push_back(secret);
    request.ctx = WithVideoCredentials(request.ctx, std::move(set));
  }

  // Placed after the recording: a manifest that sends no credential still has the values listed
  // for a video fetch.
  if (driver == "none") return Ok();
  if (driver == "basic") {
    // A username in the manifest is used as written; without one the primary credential is the
    // user name.
    std::string user = auth.username.empty() ? primary : auth.username;
    SetHeader(http, "Authorization", "Basic " + Base64Encode(user + ":" + secret));
    return Ok();
  }
  if (driver == "query") {
    // The parameter name falls back from `query` to `field`, so a manifest may name it in either.
    std::string name = DefaultString(Trim(auth.query), Trim(auth.field));
    name = Trim(name);
    if (name.empty()) return Fail("插件 query 鉴权缺少参数名");
    std::string value = auth.prefix + primary;
    // A media URL may carry a signature over its own query, so just the credential's pair is
    // replaced and the other bytes stay. The general path below would decode, sort and re-encode
    // them: "sig=a%2Fb&x=1" must survive unchanged.
    if (video_delivery) {
      http.url = SetVideoCredentialQuery(http.url, name, value);
      return Ok();
    }
    outbound::SignedUrlParts url = outbound::SplitSignedUrl(http.url);
    QueryPairs pairs;
    for (auto& pair : ParseQuery(url.query)) {
      // Drops every pair of that name, so the request carries one value even if the URL had
      // several.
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
    // The key goes out bare here; a manifest prefix has no effect on this driver or on
    // "anthropic".
    SetHeader(http, Trim(auth.header).empty() ? "x-goog-api-key" : auth.header, primary);
    return Ok();
  }
  if (driver == "anthropic") {
    SetHeader(http, Trim(auth.header).empty() ? "x-api-key" : auth.header, primary);
    // A version already on the request is kept; the constant is a fallback.
    if (!http.headers.Has("Anthropic-Version")) SetHeader(http, "anthropic-version", "2023-06-01");
    return Ok();
  }
  if (driver == "jwt-hs256" || driver == "kling-jwt") {
    // With no secret the primary value is taken to be a finished token and sent as a bearer. That
    // path needs a secret_field naming the secret key, as an unset one yields the API key and the
    // token is signed with it.
    if (!secret.empty()) return SignProtocolJWTHS256(http, primary, secret, auth, clock);
    if (primary.empty()) {
      return Fail("JWT HS256 鉴权需要 Access Key 和 Secret Key（或已签名的 Bearer Token）");
    }
    SetHeader(http, DefaultString(Trim(auth.header), "Authorization"),
              SignedToken(auth.prefix, primary));
    return Ok();
  }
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
  // Shows the type as the manifest spells it, not the lower-cased form that was compared.
  return Fail("插件声明了尚未启用的鉴权驱动 " + auth.type);
}

}  // namespace zolvex::generation
