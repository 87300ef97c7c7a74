/*
 * Fetches, verifies and decodes the manifest that names the runtime and model artifacts.
 * FetchManifestSources walks the addresses in order and FetchManifest retries each one; the body
 * then goes through signature verification on signed platforms or plain decoding on others. One
 * set of JSON readers serves every format, with a strict flag deciding whether unknown keys are
 * errors. The address rule is applied to the first request and again to each redirect. Time limits
 * run on the clock in Net and work by cancelling a child context, so the caller's own context
 * stays usable.
 */
#include "tasks/depthruntime/manifest.h"

#include <openssl/evp.h>

#include <boost/json.hpp>

#include "base/kernel/base64.h"
#include "base/kernel/text.h"
#include "system/desktopupdate/watch.h"
#include "system/outbound/transport.h"
#include "system/outbound/url.h"
#include "tasks/depthruntime/mirrors.h"

namespace zolvex::depthruntime {

namespace json = boost::json;

namespace {

constexpr int64_t kManifestLimit = 1048576;
constexpr int kManifestAttempts = 3;
constexpr auto kAttemptTimeout = std::chrono::seconds(15);
constexpr auto kSourceTimeout = std::chrono::seconds(6);
constexpr int kMaxRedirects = 10;
constexpr auto kTlsHandshakeTimeout = std::chrono::seconds(15);

const Error kErrTrailing = Error::New("清单包含多余内容");

// The callbacks hold references to the caller's output, so a table of fields must not outlive the
// call that uses it.
struct Field {
  std::string_view name;
  std::function<Status(const json::value&)> read;
};

// Reads an object by its fields; an unknown key fails when strict.
Status ReadObject(const json::value& v, bool strict, const std::vector<Field>& fields) {
  // Null counts as absent: the target keeps its value and the read succeeds. The scalar readers
  // below do the same.
  if (v.is_null()) return Ok();
  if (!v.is_object()) return Fail(Error::New("expected an object"));
  for (const auto& [key, item] : v.get_object()) {
    const Field* match = nullptr;
    for (const Field& f : fields) {
      if (f.name == key) match = &f;
    }
    if (!match) {
      if (strict) return Fail(Error::New("unknown field " + QuoteText(key)));
      continue;
    }
    // Adds the key at each level, so a nested failure names its path, such as "model: size:
    // expected an integer".
    if (auto r = match->read(item); !r) return Fail(Error::Wrap(std::string(key), r.error()));
  }
  return Ok();
}

Status ReadString(const json::value& v, std::string& out) {
  if (v.is_null()) return Ok();
  if (!v.is_string()) return Fail(Error::New("expected a string"));
  out = std::string(v.get_string());
  return Ok();
}

Status ReadInt(const json::value& v, int64_t& out) {
  if (v.is_null()) return Ok();
  // A number written as 3.0 or 1e3 is parsed as a double and refused, even though its value is
  // whole.
  if (v.is_int64()) {
    out = v.get_int64();
    return Ok();
  }
  if (v.is_uint64() && v.get_uint64() <= static_cast<uint64_t>(INT64_MAX)) {
    out = static_cast<int64_t>(v.get_uint64());
    return Ok();
  }
  return Fail(Error::New("expected an integer"));
}

Status ReadStrings(const json::value& v, std::vector<std::string>& out) {
  out.clear();
  if (v.is_null()) return Ok();
  if (!v.is_array()) return Fail(Error::New("expected a list"));
  for (const json::value& item : v.get_array()) {
    std::string s;
    // A null item leaves s empty and still adds an entry, so the list keeps its length.
    ZX_RETURN_IF_ERROR(ReadString(item, s));
    out.push_back(std::move(s));
  }
  return Ok();
}

Status ReadPart(const json::value& v, bool strict, ArtifactPart& p) {
  return ReadObject(v, strict,
                    {{"urls", [&](const json::value& x) { return ReadStrings(x, p.urls); }},
                     {"size", [&](const json::value& x) { return ReadInt(x, p.size); }},
                     {"sha256", [&](const json::value& x) { return ReadString(x, p.sha256); }}});
}

Status ReadArtifact(const json::value& v, bool strict, Artifact& a) {
  return ReadObject(
      v, strict,
      {{"urls", [&](const json::value& x) { return ReadStrings(x, a.urls); }},
       {"size", [&](const json::value& x) { return ReadInt(x, a.size); }},
       {"sha256", [&](const json::value& x) { return ReadString(x, a.sha256); }},
       {"parts",
        [&](const json::value& x) -> Status {
          // Cleared first, so the list replaces earlier content and is not added to it.
          a.parts.clear();
          if (x.is_null()) return Ok();
          if (!x.is_array()) return Fail(Error::New("expected a list"));
          for (const json::value& item : x.get_array()) {
            ArtifactPart p;
            ZX_RETURN_IF_ERROR(ReadPart(item, strict, p));
            a.parts.push_back(std::move(p));
          }
          return Ok();
        }},
       {"files", [&](const json::value& x) { return ReadInt(x, a.files); }},
       {"expandedSize", [&](const json::value& x) { return ReadInt(x, a.expanded_size); }}});
}

Status ReadManifest(const json::value& v, bool strict, Manifest& m) {
  return ReadObject(
      v, strict,
      {{"version", [&](const json::value& x) { return ReadInt(x, m.version); }},
       {"runtime", [&](const json::value& x) { return ReadArtifact(x, strict, m.runtime); }},
       {"runtimes",
        [&](const json::value& x) -> Status {
          m.runtimes.clear();
          if (x.is_null()) return Ok();
          if (!x.is_object()) return Fail(Error::New("expected an object"));
          for (const auto& [key, item] : x.get_object()) {
            Artifact a;
            ZX_RETURN_IF_ERROR(ReadArtifact(item, strict, a));
            // Keys are platform and variant joined by a slash, for example "linux-amd64/cpu"; they
            // are stored as they come.
            m.runtimes[std::string(key)] = std::move(a);
          }
          return Ok();
        }},
       {"model", [&](const json::value& x) { return ReadArtifact(x, strict, m.model); }}});
}

// The first JSON value of bytes; `used` is how many bytes it took.
Result<json::value> ParseFirst(std::string_view bytes, size_t& used) {
  json::parse_options opts;
  // Bounds the nesting, so a body of nothing but opening brackets fails early.
  opts.max_depth = 32;
  json::stream_parser p(json::storage_ptr(), opts);
  boost::system::error_code ec;
  used = p.write_some(bytes.data(), bytes.size(), ec);
  // A bare number such as "12" is not complete until the parser hears that the input has ended.
  // For a truncated object, finish sets the error instead.
  if (!ec && !p.done() && used == bytes.size()) p.finish(ec);
  if (ec || !p.done()) return Fail(Error::New("invalid JSON: " + ec.message()));
  return p.release();
}

Status DecodeStrict(std::string_view bytes, const std::function<Status(const json::value&)>& read) {
  size_t used = 0;
  ZX_ASSIGN_OR_RETURN(json::value v, ParseFirst(bytes, used));
  // Only JSON whitespace may follow the value: "{} \n" passes, while "{} {}" fails before anything
  // is read into the output.
  for (char c : bytes.substr(used)) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return Fail(kErrTrailing);
  }
  return read(v);
}

bool IsLoopbackName(const outbound::ParsedURL& u) {
  return u.host == "127.0.0.1" || u.host == "::1" || u.host == "localhost";
}

json::value ArtifactValue(const Artifact& a) {
  json::object o;
  if (a.urls.empty()) {
    // An empty list is written as null, which ReadStrings turns back into an empty list.
    o["urls"] = nullptr;
  } else {
    json::array urls;
    for (const auto& u : a.urls) urls.emplace_back(u);
    o["urls"] = std::move(urls);
  }
  o["size"] = a.size;
  o["sha256"] = a.sha256;
  if (!a.parts.empty()) {
    json::array parts;
    for (const auto& p : a.parts) {
      json::array urls;
      for (const auto& u : p.urls) urls.emplace_back(u);
      parts.push_back(json::object{
          {"urls", p.urls.empty() ? json::value(nullptr) : json::value(std::move(urls))},
          {"size", p.size},
          {"sha256", p.sha256}});
    }
    o["parts"] = std::move(parts);
  }
  // Zero is left out. A record with only size and hash therefore encodes as three keys: urls, size
  // and sha256.
  if (a.files != 0) o["files"] = a.files;
  if (a.expanded_size != 0) o["expandedSize"] = a.expanded_size;
  return o;
}

// Ends `call` when the clock passes `limit` (never re-armed).
struct ClockLimit {
  // The callback keeps its own copy of the context and does not depend on the caller's variable.
  ClockLimit(const Clock& clock, Duration limit, const Context& call)
      : watch(clock, limit, 0, Duration::zero(), [call] { call.Cancel(); }) {}
  // Stops the watch when the scope ends, so a call that finished in time is not cancelled later by
  // its limit.
  ~ClockLimit() { watch.Stop(); }
  desktopupdate::IdleWatch watch;
};

// Collects the body of a 200 answer in memory. Other answers keep only their status, so an error
// page is never taken for a manifest.
class ManifestSink final : public outbound::ResponseSink {
 public:
  Status OnResponse(const outbound::HttpResponse& head) override {
    status = head.status;
    return Ok();
  }
  Status OnBody(std::string_view data) override {
    if (status != 200) return Ok();
    // Leaves room for one byte above the limit. A body of exactly 1048576 bytes passes, while a
    // longer one stops at 1048577, which is how FetchManifest recognises it.
    size_t room = static_cast<size_t>(kManifestLimit + 1) - body.size();
    body.append(data.substr(0, std::min(room, data.size())));
    if (static_cast<int64_t>(body.size()) > kManifestLimit) return Fail(Error::New("limit"));
    return Ok();
  }
  int status = 0;
  std::string body;
};

}  // namespace

// Decides three things that must agree: the manifest file name, whether a signature is demanded,
// and the extraction limit. An empty or unknown platform counts as unsigned.
bool SignedPlatform(std::string_view platform) {
  return platform == kPlatformLinux || platform == kPlatformWindows;
}

Status DecodeManifestJson(std::string_view bytes, Manifest& out) {
  return DecodeStrict(bytes, [&](const json::value& v) { return ReadManifest(v, true, out); });
}

// Accepts unknown keys and ignores whatever follows the first JSON value, unlike the signed form.
Status DecodePlainManifestJson(std::string_view bytes, Manifest& out) {
  size_t used = 0;
  ZX_ASSIGN_OR_RETURN(json::value v, ParseFirst(bytes, used));
  return ReadManifest(v, false, out);
}

// Ignores unknown keys but still refuses text after the value.
Status DecodeArtifactJson(std::string_view bytes, Artifact& out) {
  return DecodeStrict(bytes, [&](const json::value& v) { return ReadArtifact(v, false, out); });
}

std::string EncodeArtifactJson(const Artifact& a) { return json::serialize(ArtifactValue(a)); }

Result<Manifest> VerifySignedManifest(std::string_view body, std::string_view public_key) {
  // A raw Ed25519 public key has 32 bytes; a missing key ends here, before the body is parsed.
  if (public_key.size() != 32) return Fail(Error::New("缺少可信的深度组件公钥"));
  std::string payload_text, signature_text;
  Status envelope = DecodeStrict(body, [&](const json::value& v) {
    return ReadObject(
        v, true,
        {{"payload", [&](const json::value& x) { return ReadString(x, payload_text); }},
         {"signature", [&](const json::value& x) { return ReadString(x, signature_text); }}});
  });
  if (!envelope) return Fail(Error::Wrap("深度组件签名封装无效", envelope.error()));
  const Error bad_signature = Error::New("深度组件清单签名验证失败");
  // The signature covers the decoded payload bytes, not the base64 text, so trimming space around
  // the text does not affect it.
  auto payload = Base64DecodePadded(Trim(payload_text));
  auto signature = Base64DecodePadded(Trim(signature_text));
  if (!payload || !signature || signature->size() != 64) return Fail(bad_signature);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                  reinterpret_cast<const unsigned char*>(public_key.data()),
                                  public_key.size()),
      &EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // Ed25519 hashes internally, so no digest is named and the whole payload is passed in one call.
  // Failures in key setup and in verification give the same error.
  if (!pkey || !md || EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, pkey.get()) != 1 ||
      EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(signature->data()),
                       signature->size(), reinterpret_cast<const unsigned char*>(payload->data()),
                       payload->size()) != 1) {
    return Fail(bad_signature);
  }
  Manifest m;
  // Decoded only after the signature matched, from the very bytes that were verified.
  if (auto decoded = DecodeManifestJson(*payload, m); !decoded) {
    return Fail(Error::Wrap("深度组件清单内容无效", decoded.error()));
  }
  if (m.version != 2 || m.runtimes.empty()) return Fail(Error::New("深度组件清单版本或运行包为空"));
  return m;
}

// HTTPS is accepted for every host name, plain HTTP only for loopback. User info in the address is
// refused with either scheme.
bool AllowedDownloadURL(std::string_view url) {
  auto parsed = outbound::ParseURL(Trim(url));
  if (!parsed || parsed->host.empty() || parsed->has_userinfo) return false;
  if (parsed->scheme == "https") return true;
  return parsed->scheme == "http" && IsLoopbackName(*parsed);
}

outbound::HttpClient NewDownloadClient(const outbound::NetworkOptions& options) {
  std::shared_ptr<const outbound::TargetPolicy> policy = options.policy;
  // Captures the policy by shared pointer, so it lives as long as the client's redirect rule.
  outbound::RedirectRule rule = [policy](const Context& ctx, outbound::HttpRequest& next,
                                         const std::vector<outbound::HttpRequest>& via) -> Status {
    if (static_cast<int>(via.size()) > kMaxRedirects) {
      return Fail(Error::New("深度组件下载重定向次数过多"));
    }
    auto first = outbound::ParseURL(via.front().url);
    auto to = outbound::ParseURL(next.url);
    // A chain that began with https may not drop to http, not even to loopback, which
    // AllowedDownloadURL alone would accept.
    if (!to || (first && first->scheme == "https" && to->scheme != "https") ||
        !AllowedDownloadURL(next.url)) {
      return Fail(Error::New("深度组件下载描述无效"));
    }
    ZX_RETURN_IF_ERROR(policy->ValidateOutboundURLContext(ctx, next.url));
    return Ok();
  };
  outbound::TransportOptions t;
  t.kind = outbound::TargetKind::kOutbound;
  t.policy = policy;
  t.proxy = options.proxy;
  t.own_ports = options.own_ports;
  t.test_ca_file = options.test_ca_file;
  t.tls_handshake_timeout = kTlsHandshakeTimeout;
  return outbound::HttpClient(std::make_shared<const outbound::Transport>(std::move(t)),
                              std::move(rule), Duration::zero());
}

const Clock& RealClock() {
  // A function static, because Net stores its address and needs it for the rest of the process.
  static const SystemClock clock;
  return clock;
}

const Net& DefaultNet() {
  static const Net net = [] {
    outbound::NetworkOptions o = outbound::DefaultNetworkOptions();
    o.policy = outbound::Network::Default().shared_policy();
    o.proxy = outbound::Network::Default().proxy_source();
    return Net{NewDownloadClient(o), &RealClock()};
  }();
  return net;
}

// Makes up to three attempts without a pause between them and reports the last failure. A body
// that does not verify or decode is tried again like a network error.
Result<Manifest> FetchManifest(const Context& ctx, const Net& net, std::string_view url,
                               bool is_signed, std::string_view public_key) {
  std::string address(Trim(url));
  if (address.empty()) return Fail(Error::New("未配置深度组件下载清单"));
  if (!AllowedDownloadURL(address)) return Fail(Error::New("深度组件下载描述无效"));
  std::optional<Error> last;
  for (int attempt = 0; attempt < kManifestAttempts; ++attempt) {
    if (ctx.Done()) {
      last = ctx.Err().error();
      break;
    }
    // A child context, so the 15 second limit ends this attempt and leaves the caller's context
    // open for the next.
    Context call = ctx.WithCancel();
    ClockLimit limit(*net.clock, kAttemptTimeout, call);
    outbound::HttpRequest req;
    req.url = address;
    ManifestSink sink;
    Status sent = net.client.Do(call, req, sink);
    call.Cancel();
    // Status zero means that no response head arrived; that case is handled below through the
    // transport error.
    if (sink.status != 0 && sink.status != 200) {
      last = Error::New("深度组件清单返回 HTTP " + std::to_string(sink.status));
      // These say the manifest is not there, so another try is pointless. An answer such as 503
      // uses up an attempt and goes on.
      if (sink.status == 404 || sink.status == 410) break;
      continue;
    }
    Result<Manifest> got;
    // Tested before the transfer status, because the sink itself fails the transfer at the limit
    // and the caller should see the size as the reason.
    if (static_cast<int64_t>(sink.body.size()) > kManifestLimit) {
      got = Fail(Error::New("深度组件清单超过大小限制"));
    } else if (!sent) {
      last = sent.error();
      continue;
    } else if (is_signed) {
      got = VerifySignedManifest(sink.body, public_key);
    } else {
      Manifest m;
      Status decoded = DecodePlainManifestJson(sink.body, m);
      if (decoded) {
        got = std::move(m);
      } else {
        got = Fail(decoded.error());
      }
    }
    if (got) return got;
    last = Error::Wrap("解析深度组件清单失败", got.error());
  }
  return Fail(Error::Wrap("获取深度组件清单失败", last.value_or(Error::New("no attempt"))));
}

Result<Manifest> FetchManifestSources(const Context& ctx, const Net& net,
                                      const EnsureOptions& options) {
  std::vector<std::string> sources{options.manifest_url};
  for (const auto& m : options.manifest_mirrors) sources.push_back(m);
  bool is_signed = SignedPlatform(options.platform);
  std::optional<Error> last;
  for (const std::string& source : sources) {
    Result<Manifest> got;
    // With mirrors, each source gets six seconds for all its attempts together, so a silent host
    // cannot use up three times 15 seconds before the next one is asked. A single source keeps the
    // full attempts.
    if (sources.size() > 1) {
      Context bounded = ctx.WithCancel();
      ClockLimit limit(*net.clock, kSourceTimeout, bounded);
      got = FetchManifest(bounded, net, source, is_signed, options.trusted_public_key);
      bounded.Cancel();
    } else {
      got = FetchManifest(ctx, net, source, is_signed, options.trusted_public_key);
    }
    if (got) return got;
    last = got.error();
    // Separates the two contexts: an expired source limit moves on to the next source, while a
    // cancelled caller ends the loop with its own error.
    if (ctx.Done()) return Fail(ctx.Err().error());
  }
  return Fail(last.value_or(Error::New("未配置深度组件下载清单")));
}

ManifestSources DefaultManifestSources(std::string_view platform, std::string_view env_override) {
  std::string override_url(Trim(env_override));
  // An override stands alone, without mirrors, so the official hosts are not a fallback for it.
  if (!override_url.empty()) return {override_url, {}};
  std::string file =
      SignedPlatform(platform) ? "depth-runtime-manifest.v2.json" : "depth-runtime-manifest.json";
  const OfficialHosts& h = BuiltInOfficialHosts();
  ManifestSources s;
  s.url = "https://" + h.bucket + "/depth-runtime-v2/" + file;
  s.mirrors.push_back("https://" + h.update_server + "/zolvex/components/depth-runtime-v2/" + file);
  s.mirrors.push_back("https://" + h.code_host + "/" + h.code_project +
                      "/releases/download/depth-runtime-mirrors-v1/" + file);
  return s;
}

}  // namespace zolvex::depthruntime
