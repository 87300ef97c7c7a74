/*
 * Turns the bytes of a signed feed into a checked Payload and decides which download addresses may
 * be used and in what order. VerifyEnvelope fixes the sequence: strict decoding of the envelope,
 * base64, Ed25519 over the decoded bytes, strict decoding of those same bytes, the rules of
 * ValidatePayload, and last a rewrite of the address lists. The JSON readers fill targets passed
 * by reference and skip null, so a field left out keeps its default and the validators have to
 * catch it. Version rules rest on ParseStableVersion, and host rules on the UpdateHosts passed in.
 */
#include "system/desktopupdate/feed.h"

#include <openssl/evp.h>

#include <boost/json.hpp>
#include <cctype>
#include <ctime>
#include <filesystem>
#include <memory>

#include "base/kernel/base64.h"
#include "base/kernel/environment_names.h"
#include "base/kernel/json.h"
#include "base/kernel/text.h"
#include "system/desktopupdate/errors.h"
#include "system/outbound/url.h"

#ifndef ZOLVEX_UPDATE_MIRROR_HOST
#define ZOLVEX_UPDATE_MIRROR_HOST ""
#endif
#ifndef ZOLVEX_UPDATE_BUCKET_HOST
#define ZOLVEX_UPDATE_BUCKET_HOST ""
#endif
#ifndef ZOLVEX_UPDATE_CODE_HOST
#define ZOLVEX_UPDATE_CODE_HOST ""
#endif
#ifndef ZOLVEX_UPDATE_CODE_ASSET_HOST
#define ZOLVEX_UPDATE_CODE_ASSET_HOST ""
#endif
#ifndef ZOLVEX_UPDATE_CODE_ACCOUNT
#define ZOLVEX_UPDATE_CODE_ACCOUNT ""
#endif
#ifndef ZOLVEX_UPDATE_DOMESTIC_SUFFIX
#define ZOLVEX_UPDATE_DOMESTIC_SUFFIX ""
#endif

namespace zolvex::desktopupdate {

namespace {

// The largest size an entry may state, inclusive: 2147483648 (2 GiB) passes and one byte more is
// refused. It does not fit a signed 32-bit int, so sizes stay int64_t throughout.
constexpr int64_t kMaxArtifactSize = int64_t{2147483648};

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // The casts matter: std::tolower is undefined for a negative char, which a non-ASCII byte can
    // be.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// The text form of a SHA-256 digest, 32 bytes as 64 digits. Both letter cases pass, so code that
// compares digests as text has to fold case.
bool IsHex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// Decodes in a single pass, so "%2561" becomes "%61" and not "a". An escape with a bad digit is
// copied through unchanged rather than failing.
std::string PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < s.size(); ++i) {
    // Both digits must lie inside the text: for "%2F" at i = 0 the test is 2 < 3, while a trailing
    // "%2" fails it and is kept as written.
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = hex(s[i + 1]);
      int lo = hex(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

Status ReadDelta(const json::value& v, DeltaArtifact& d) {
  return ReadStrictObject(
      v, {{"urls", [&](const json::value& x) { return ReadJsonStringList(x, d.urls); }},
          {"sha256", [&](const json::value& x) { return ReadJsonString(x, d.sha256); }},
          {"size", [&](const json::value& x) { return ReadJsonInt(x, d.size); }}});
}

// Map keys are taken exactly as written, unlike field names, which ReadStrictObject matches
// without regard to case. The first bad entry ends the read and leaves the earlier ones in `out`,
// so a caller must drop the target on failure.
template <class T>
Status ReadMap(const json::value& v, std::map<std::string, T>& out,
               Status (*read)(const json::value&, T&)) {
  if (v.is_null()) return Ok();
  if (!v.is_object()) return Fail(Error::New("expected an object"));
  for (const auto& [key, item] : v.get_object()) {
    T entry;
    ZX_RETURN_IF_ERROR(read(item, entry));
    out[std::string(key)] = std::move(entry);
  }
  return Ok();
}

// Accepts the fields of both schemas, since the schema number is not known here;
// ValidateArtifactForSchema later decides which of url, urls and deltas may be filled.
Status ReadArtifact(const json::value& v, PlatformArtifact& a) {
  return ReadStrictObject(
      v, {{"url", [&](const json::value& x) { return ReadJsonString(x, a.url); }},
          {"urls", [&](const json::value& x) { return ReadJsonStringList(x, a.urls); }},
          {"sha256", [&](const json::value& x) { return ReadJsonString(x, a.sha256); }},
          {"size", [&](const json::value& x) { return ReadJsonInt(x, a.size); }},
          {"deltas",
           [&](const json::value& x) { return ReadMap<DeltaArtifact>(x, a.deltas, ReadDelta); }}});
}

// No key is required at this stage. An empty object reads without error and leaves schema 0, which
// ValidatePayload refuses.
Status ReadPayload(const json::value& v, Payload& p) {
  return ReadStrictObject(
      v, {{"schema", [&](const json::value& x) { return ReadJsonInt(x, p.schema); }},
          {"version", [&](const json::value& x) { return ReadJsonString(x, p.version); }},
          {"commit", [&](const json::value& x) { return ReadJsonString(x, p.commit); }},
          {"notes", [&](const json::value& x) { return ReadJsonString(x, p.notes); }},
          {"platforms", [&](const json::value& x) {
             return ReadMap<PlatformArtifact>(x, p.platforms, ReadArtifact);
           }}});
}

// Takes the raw key and signature bytes, not base64. Ed25519 does its own hashing, so OpenSSL
// wants a null digest and the one-shot EVP_DigestVerify instead of update calls.
Status VerifyEd25519(std::string_view key, std::string_view message, std::string_view signature) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                  reinterpret_cast<const unsigned char*>(key.data()), key.size()),
      &EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // The null checks come first because the calls after them use both pointers; a key of the wrong
  // length already shows as a null pkey. OpenSSL reports failure as 0 or a negative number, so
  // only 1 counts as success.
  if (!pkey || !md || EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, pkey.get()) != 1 ||
      EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                       signature.size(), reinterpret_cast<const unsigned char*>(message.data()),
                       message.size()) != 1) {
    return Fail(Error::New("signature does not verify"));
  }
  return Ok();
}

// Puts the cause into the text but gives the error the identity of kErrFeedUnverified, so decoding
// and signature failures count as one kind.
Error Unverified(const Error& cause) {
  return Error::WithIdentity(Error::Wrap(kErrFeedUnverified.Text(), cause), kErrFeedUnverified);
}

std::string HostOf(const outbound::ParsedURL& u) { return ToLowerAscii(u.host); }

}  // namespace

// The initializers are positional and all strings, so their order must follow the declaration of
// UpdateHosts; a swapped pair would still compile.
UpdateHosts BuiltInUpdateHosts() {
  return UpdateHosts{ZOLVEX_UPDATE_MIRROR_HOST,  ZOLVEX_UPDATE_BUCKET_HOST,
                     ZOLVEX_UPDATE_CODE_HOST,    ZOLVEX_UPDATE_CODE_ASSET_HOST,
                     ZOLVEX_UPDATE_CODE_ACCOUNT, ZOLVEX_UPDATE_DOMESTIC_SUFFIX};
}

// The single url is used only when urls yields nothing: urls {" ", ""} with url " x " gives {"x"}.
// An empty result means the entry has no address at all.
std::vector<std::string> PlatformArtifact::CandidateURLs() const {
  std::vector<std::string> out;
  for (const std::string& u : urls) {
    std::string t = Trim(u);
    if (!t.empty()) out.push_back(std::move(t));
  }
  if (out.empty()) {
    std::string t = Trim(url);
    if (!t.empty()) out.push_back(std::move(t));
  }
  return out;
}

std::vector<std::string> DeltaArtifact::CandidateURLs() const {
  std::vector<std::string> out;
  for (const std::string& u : urls) {
    std::string t = Trim(u);
    if (!t.empty()) out.push_back(std::move(t));
  }
  return out;
}

// Gives a delta the shape of a full artifact so that the same digest and size check serves both.
// The deltas of the result stay empty.
PlatformArtifact DeltaArtifact::ToPlatformArtifact() const {
  PlatformArtifact a;
  a.urls = CandidateURLs();
  if (!a.urls.empty()) a.url = a.urls.front();
  a.sha256 = sha256;
  a.size = size;
  return a;
}

bool IsReadPlatformKey(std::string_view key) {
  return key == "windows-amd64" || key == "linux-amd64" || key == "darwin-amd64" ||
         key == "darwin-arm64";
}

// The parser stops after the first complete value and reports how many bytes it took, which lets
// the rest be examined apart. `read` runs only once the whole text has passed, so a malformed
// document never fills a target. The depth limit bounds the nesting of hostile or broken input.
Status DecodeJSONStrict(std::string_view bytes,
                        const std::function<Status(const json::value&)>& read) {
  json::parse_options opts;
  opts.max_depth = kJsonMaxDepth;
  json::stream_parser p(json::storage_ptr(), opts);
  boost::system::error_code ec;
  size_t used = p.write_some(bytes.data(), bytes.size(), ec);
  // A bare number such as 12 could still go on, so the parser is not done until told that the
  // input has ended. The same call turns a document cut off halfway into an error.
  if (!ec && !p.done() && used == bytes.size()) p.finish(ec);
  if (ec || !p.done()) return Fail(Error::New("invalid JSON: " + ec.message()));
  json::value v = p.release();
  for (char c : bytes.substr(used)) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return Fail(Error::New("trailing JSON"));
  }
  return read(v);
}

// Null counts as an object without keys and leaves every target alone. Fields are read in the
// order of the document, so when two spellings such as "url" and "URL" both match one field, the
// later one overwrites the earlier.
Status ReadStrictObject(const json::value& value, const std::vector<StrictField>& fields) {
  if (value.is_null()) return Ok();
  if (!value.is_object()) return Fail(Error::New("expected an object"));
  for (const auto& [key, item] : value.get_object()) {
    const StrictField* match = nullptr;
    // An exact name wins over one that differs in case, so the folded search runs only after this
    // loop finds nothing.
    for (const StrictField& f : fields) {
      if (f.name == key) {
        match = &f;
        break;
      }
    }
    if (!match) {
      for (const StrictField& f : fields) {
        if (EqualFold(f.name, key)) {
          match = &f;
          break;
        }
      }
    }
    if (!match) return Fail(Error::New("unknown field " + QuoteText(key)));
    auto read = match->read(item);
    // The declared field name is added at each level, so an error from deep inside carries the
    // path to it.
    if (!read) return Fail(Error::Wrap(std::string(match->name), read.error()));
  }
  return Ok();
}

Status ReadJsonString(const json::value& value, std::string& out) {
  if (value.is_null()) return Ok();
  if (!value.is_string()) return Fail(Error::New("expected a string"));
  out = std::string(value.get_string());
  return Ok();
}

// Accepts integers only: 1.0 and 1e3 parse as doubles and are refused. An unsigned value is taken
// only up to INT64_MAX, which keeps the cast below from turning it negative.
Status ReadJsonInt(const json::value& value, int64_t& out) {
  if (value.is_null()) return Ok();
  if (value.is_int64()) {
    out = value.get_int64();
    return Ok();
  }
  if (value.is_uint64() && value.get_uint64() <= uint64_t(INT64_MAX)) {
    out = static_cast<int64_t>(value.get_uint64());
    return Ok();
  }
  return Fail(Error::New("expected an integer"));
}

// A list replaces what `out` held, while null keeps it. A null item becomes an empty string,
// because ReadJsonString leaves the fresh `s` untouched.
Status ReadJsonStringList(const json::value& value, std::vector<std::string>& out) {
  if (value.is_null()) return Ok();
  if (!value.is_array()) return Fail(Error::New("expected a list"));
  out.clear();
  for (const json::value& item : value.get_array()) {
    std::string s;
    ZX_RETURN_IF_ERROR(ReadJsonString(item, s));
    out.push_back(std::move(s));
  }
  return Ok();
}

Result<VerifiedFeed> VerifyEnvelope(std::string_view document, std::string_view public_key,
                                    const UpdateHosts& hosts) {
  std::string payload_text, signature_text;
  auto decoded = DecodeJSONStrict(document, [&](const json::value& v) {
    return ReadStrictObject(
        v,
        {{"payload", [&](const json::value& x) { return ReadJsonString(x, payload_text); }},
         {"signature", [&](const json::value& x) { return ReadJsonString(x, signature_text); }}});
  });
  if (!decoded) return Fail(Unverified(decoded.error()));
  auto payload_bytes = Base64DecodePadded(Trim(payload_text));
  if (!payload_bytes || payload_bytes->empty()) {
    return Fail(Unverified(Error::New("payload is not base64")));
  }
  auto signature = Base64DecodePadded(Trim(signature_text));
  // An Ed25519 signature is always 64 bytes, so any other length is refused before OpenSSL is
  // asked.
  if (!signature || signature->size() != 64) {
    return Fail(Unverified(Error::New("signature is not 64 bytes of base64")));
  }
  // The signature covers the decoded bytes, so white space around the base64 text does not matter,
  // but a changed space inside the payload JSON does. This must stay ahead of the payload decoding
  // below.
  if (auto ok = VerifyEd25519(public_key, *payload_bytes, *signature); !ok) {
    return Fail(Unverified(ok.error()));
  }
  VerifiedFeed feed;
  auto payload = DecodeJSONStrict(
      *payload_bytes, [&](const json::value& v) { return ReadPayload(v, feed.payload); });
  if (!payload) return Fail(Unverified(payload.error()));
  // Returned without the Unverified wrapper, so a correctly signed payload that breaks a rule
  // keeps its own message.
  ZX_RETURN_IF_ERROR(ValidatePayload(feed.payload, hosts));
  // This rewrite has to follow validation. Schema 1 requires urls to be empty and schema 2
  // requires url to be blank, and here both get filled so that later code can use either. For the
  // same reason the returned payload would no longer pass ValidatePayload; payload_bytes keeps the
  // signed original.
  for (auto& [key, artifact] : feed.payload.platforms) {
    if (!IsReadPlatformKey(key)) continue;
    artifact.urls = artifact.CandidateURLs();
    if (!artifact.urls.empty()) artifact.url = artifact.urls.front();
    for (auto& [from, delta] : artifact.deltas) delta.urls = delta.CandidateURLs();
  }
  feed.payload_bytes = std::move(*payload_bytes);
  return feed;
}

Status ValidatePayload(const Payload& payload, const UpdateHosts& hosts) {
  if (payload.schema != 1 && payload.schema != 2) return Fail(kErrFeedUnverified);
  if (!ParseStableVersion(payload.version)) return Fail(Error::New("更新版本号无效"));
  std::string commit = Trim(payload.commit);
  // Wants the full 40 digits, so an abbreviated hash fails even if all of it is hex.
  bool hex = commit.size() == 40;
  for (char c : commit) hex = hex && std::isxdigit(static_cast<unsigned char>(c));
  if (!hex) return Fail(Error::New("更新提交信息不完整"));
  if (payload.platforms.empty()) return Fail(Error::New("更新未包含安装包"));
  // Entries under other keys are skipped, so a feed may carry a platform this program does not
  // know without being refused for it.
  for (const auto& [key, artifact] : payload.platforms) {
    if (!IsReadPlatformKey(key)) continue;
    ZX_RETURN_IF_ERROR(ValidateArtifactForSchema(artifact, payload.schema, payload.version, hosts));
  }
  return Ok();
}

// The two schemas exclude each other's fields. Schema 1 has one url, no deltas and no host list;
// schema 2 has urls, possibly deltas, and each address must be on the allow-list. Both end with
// the digest and size check.
Status ValidateArtifactForSchema(const PlatformArtifact& artifact, int64_t schema,
                                 std::string_view payload_version, const UpdateHosts& hosts) {
  const Error bad_address = Error::New("更新包地址无效");
  if (schema == 1) {
    if (!artifact.urls.empty() || !artifact.deltas.empty() || Trim(artifact.url).empty()) {
      return Fail(bad_address);
    }
    ZX_RETURN_IF_ERROR(ValidateArtifactURL(artifact.url, false, hosts));
    return ValidateArtifactDigestAndSize(artifact);
  }
  if (schema != 2) return Fail(kErrFeedUnverified);
  if (!Trim(artifact.url).empty() || artifact.urls.empty()) return Fail(bad_address);
  ZX_RETURN_IF_ERROR(ValidateURLList(artifact.urls, true, hosts));
  for (const auto& [from, delta] : artifact.deltas) {
    // The key is compared with the payload's version and must give -1. Against v0.2.0, v0.1.9
    // passes, while v0.2.0 gives 0 and v0.3.0 gives 1, and both are refused.
    auto cmp = CompareStable(from, payload_version);
    if (!cmp || *cmp != -1) return Fail(Error::New("更新版本号无效"));
    if (delta.urls.empty()) return Fail(bad_address);
    ZX_RETURN_IF_ERROR(ValidateURLList(delta.urls, true, hosts));
    ZX_RETURN_IF_ERROR(ValidateArtifactDigestAndSize(delta.ToPlatformArtifact()));
  }
  return ValidateArtifactDigestAndSize(artifact);
}

// Duplicates are found after trimming but otherwise by exact text. A blank item is not skipped as
// in CandidateURLs; it fails the address check and with it the list.
Status ValidateURLList(const std::vector<std::string>& urls, bool strict,
                       const UpdateHosts& hosts) {
  std::vector<std::string> seen;
  for (const std::string& raw : urls) {
    std::string u = Trim(raw);
    for (const std::string& s : seen) {
      if (s == u) return Fail(Error::New("更新包地址重复"));
    }
    seen.push_back(u);
    ZX_RETURN_IF_ERROR(ValidateArtifactURL(u, strict, hosts));
  }
  return Ok();
}

// Works on either schema because it looks at CandidateURLs, which suits entries already rewritten
// by VerifyEnvelope. It does not repeat the host check, which belongs to the strict path of schema
// 2.
Status ValidateArtifact(const PlatformArtifact& artifact, const UpdateHosts& hosts) {
  std::vector<std::string> urls = artifact.CandidateURLs();
  if (urls.empty()) return Fail(Error::New("更新包地址无效"));
  for (const std::string& u : urls) ZX_RETURN_IF_ERROR(ValidateArtifactURL(u, false, hosts));
  return ValidateArtifactDigestAndSize(artifact);
}

// A size left out of the feed is 0 and fails here. The digest is trimmed only for the test; the
// stored text keeps any white space around it.
Status ValidateArtifactDigestAndSize(const PlatformArtifact& artifact) {
  if (!IsHex64(Trim(artifact.sha256)) || artifact.size < 1 || artifact.size > kMaxArtifactSize) {
    return Fail(kErrCorrupted);
  }
  return Ok();
}

// The https, host, userinfo, query and fragment rules hold in both modes; `strict` adds the
// allow-list on top.
Status ValidateArtifactURL(std::string_view url, bool strict, const UpdateHosts& hosts) {
  auto parsed = outbound::ParseURL(Trim(url));
  if (!parsed || parsed->scheme != "https" || parsed->host.empty() || parsed->has_userinfo ||
      parsed->has_query || parsed->has_fragment) {
    return Fail(Error::New("更新包地址无效"));
  }
  if (strict && !IsKnownArtifactURL(*parsed, hosts)) {
    return Fail(Error::New("更新包域名不受信任"));
  }
  return Ok();
}

// Returns a copy, so the result does not depend on the life of the payload. The platform must
// match its key exactly.
Result<PlatformArtifact> SelectPlatformArtifact(const Payload& payload, std::string_view platform,
                                                const UpdateHosts& hosts) {
  auto it = payload.platforms.find(std::string(platform));
  if (it == payload.platforms.end()) return Fail(kErrNoPlatformArtifact);
  ZX_RETURN_IF_ERROR(ValidateArtifact(it->second, hosts));
  return it->second;
}

bool IsKnownArtifactURL(const outbound::ParsedURL& url, const UpdateHosts& hosts) {
  std::string host = HostOf(url);
  // The path is decoded before the prefix test, so escaped and plain spellings of a path are
  // judged alike.
  std::string path = PercentDecode(url.path);
  // Hosts must be equal as a whole, so a subdomain does not match. The closing slash of each
  // prefix matters too: "/zolvex/a" passes and "/zolvex-old/a" does not.
  auto on = [&](const std::string& want, const std::string& prefix) {
    return !want.empty() && host == ToLowerAscii(Trim(want)) && path.starts_with(prefix);
  };
  return on(hosts.update_mirror, "/zolvex/") || on(hosts.bucket, "/zolvex/") ||
         (!hosts.code_account.empty() &&
          on(hosts.code_host, "/" + hosts.code_account + "/desktop/-/releases/download/"));
}

// Judges a host without its path, so it is a weaker test than IsKnownArtifactURL and does not
// replace it for an address from the feed.
bool IsKnownDownloadHost(std::string_view host, const UpdateHosts& hosts) {
  std::string h = ToLowerAscii(Trim(host));
  if (h.empty()) return false;
  for (const std::string* want : {&hosts.update_mirror, &hosts.bucket, &hosts.code_host}) {
    if (!want->empty() && h == ToLowerAscii(Trim(*want))) return true;
  }
  return false;
}

// Adds the asset host to the download hosts. That host is accepted only here, as the goal of a
// redirect; a schema 2 feed that names it directly is refused.
bool IsKnownRedirectHost(std::string_view host, const UpdateHosts& hosts) {
  if (IsKnownDownloadHost(host, hosts)) return true;
  return !hosts.code_asset_host.empty() && EqualFold(Trim(host), Trim(hosts.code_asset_host));
}

// Takes bare names as well as paths into a zone database: "Asia/Shanghai" matches the exact list
// and "/usr/share/zoneinfo/Asia/Shanghai" a suffix. Each suffix starts with a slash so that it
// matches only whole path parts.
bool IsMainlandChinaZone(std::string_view zone) {
  std::string z = Trim(zone);
  for (char& c : z) {
    if (c == '\\') c = '/';
  }
  z = ToLowerAscii(z);
  static const char* const kExact[] = {
      "prc",         "asia/shanghai", "asia/chongqing", "asia/chungking",
      "asia/harbin", "asia/urumqi",   "asia/kashgar",   "china standard time"};
  for (const char* e : kExact) {
    if (z == e) return true;
  }
  static const char* const kSuffix[] = {"/asia/shanghai",
                                        "/asia/chongqing",
                                        "/asia/chungking",
                                        "/asia/harbin",
                                        "/asia/urumqi",
                                        "/asia/kashgar",
                                        "/prc"};
  for (const char* s : kSuffix) {
    if (z.ends_with(s)) return true;
  }
  return false;
}

// Reads a list of locales, and the first field that decides wins. "en_US:zh_CN" passes over en-us
// and returns true at zh-cn; "zh_TW:zh_CN" returns false at once. "zh_CN.UTF-8" loses its encoding
// first and then matches as zh-cn.
bool IsMainlandChinaLocale(std::string_view locale) {
  std::string l = ToLowerAscii(Trim(locale));
  size_t start = 0;
  while (start <= l.size()) {
    size_t end = l.find_first_of(" \t,:;", start);
    if (end == std::string::npos) end = l.size();
    std::string field = l.substr(start, end - start);
    // Moves on before the `continue` below, so empty fields cannot stall the loop. At the last
    // field end is l.size(), which puts start past it and ends the loop.
    start = end + 1;
    size_t cut = field.find_first_of(".@");
    if (cut != std::string::npos) field.resize(cut);
    field = Trim(field);
    for (char& c : field) {
      if (c == '_') c = '-';
    }
    if (field.empty()) continue;
    for (const char* p : {"zh-tw", "zh-hk", "zh-mo", "zh-hant", "zh-sg"}) {
      if (field.starts_with(p)) return false;
    }
    if (field == "zh-cn" || field == "zh-hans" || field == "zh" || field.starts_with("zh-cn-") ||
        field.starts_with("zh-hans-") || field.find("simplified") != std::string::npos ||
        field.find("china") != std::string::npos) {
      return true;
    }
  }
  return false;
}

namespace {

std::string SystemTimeZone(const EnvLookup& env) {
  std::string tz = Trim(env(kEnvTZ));
  if (!tz.empty()) return tz;
  std::error_code ec;
  // The whole link target is returned, since IsMainlandChinaZone also matches by suffix. If the
  // file is a plain copy instead of a link, this sets ec and the next source is tried.
  auto target = std::filesystem::read_symlink("/etc/localtime", ec);
  if (!ec && !target.empty()) return target.string();
  auto file = std::filesystem::path("/etc/timezone");
  if (FILE* f = std::fopen(file.c_str(), "re")) {
    char buf[256] = {};
    size_t n = std::fread(buf, 1, sizeof(buf) - 1, f);
    std::fclose(f);
    std::string text = Trim(std::string_view(buf, n));
    if (!text.empty()) return text;
  }
  std::time_t now = std::time(nullptr);
  std::tm local{};
  // "CST" also names Central Standard Time in North America, so the offset decides: 28800 seconds
  // is 8 hours east of UTC.
  if (localtime_r(&now, &local) && local.tm_zone && std::string_view(local.tm_zone) == "CST" &&
      local.tm_gmtoff == 28800) {
    return "Asia/Shanghai";
  }
  return "";
}

}  // namespace

bool PreferDomesticSource(std::string_view locale, std::string_view timezone,
                          const EnvLookup& env) {
  std::string loc(locale), tz(timezone);
  // The system is asked only when both hints are blank. With one given, the other stays blank and
  // counts as no match, so a caller's hint is not mixed with system settings.
  if (Trim(loc).empty() && Trim(tz).empty()) {
    loc = FirstNonEmpty({env(kEnvLCAll), env(kEnvLCMessages), env(kEnvLang), env(kEnvLanguage)});
    tz = SystemTimeZone(env);
  }
  return IsMainlandChinaZone(tz) || IsMainlandChinaLocale(loc);
}

// An address that does not parse counts as not domestic. The dot before the suffix keeps a host
// that merely ends in the same letters from matching.
bool IsDomesticArtifactURL(std::string_view url, const UpdateHosts& hosts) {
  auto parsed = outbound::ParseURL(Trim(url));
  if (!parsed) return false;
  std::string host = HostOf(*parsed);
  if (host.empty()) return false;
  auto is = [&](const std::string& want) {
    return !want.empty() && host == ToLowerAscii(Trim(want));
  };
  std::string suffix = ToLowerAscii(Trim(hosts.domestic_suffix));
  return is(hosts.code_host) || is(hosts.code_asset_host) ||
         (!suffix.empty() && host.ends_with("." + suffix));
}

// Drops nothing, so the other group remains as a fallback. With a and c foreign and b domestic,
// {a, b, c} becomes {b, a, c} when domestic is preferred and {a, c, b} when not.
std::vector<std::string> OrderArtifactURLs(const std::vector<std::string>& urls,
                                           bool prefer_domestic, const UpdateHosts& hosts) {
  if (urls.size() < 2) return urls;
  std::vector<std::string> first, rest;
  for (const std::string& u : urls) {
    (IsDomesticArtifactURL(u, hosts) == prefer_domestic ? first : rest).push_back(u);
  }
  first.insert(first.end(), rest.begin(), rest.end());
  return first;
}

Result<std::string> ParsePublicKey(std::string_view text) {
  auto key = Base64DecodePadded(Trim(text));
  if (!key || key->size() != 32) return Fail(kErrConfigIncomplete);
  return key;
}

Result<std::string> NormalizeFeedURL(std::string_view text) {
  auto parsed = outbound::ParseURL(Trim(text));
  if (!parsed || parsed->scheme != "https" || parsed->host.empty()) {
    return Fail(kErrConfigIncomplete);
  }
  return parsed->Href();
}

Result<StableVersion> ParseStableVersion(std::string_view text) {
  std::string t = Trim(text);
  const Error bad = Error::New("版本号无效");
  // The shortest valid form, "v0.0.0", has six characters; this also makes t[0] valid to read.
  if (t.size() < 6 || t[0] != 'v') return Fail(bad);
  int64_t parts[3] = {};
  size_t pos = 1;
  for (int i = 0; i < 3; ++i) {
    size_t end = pos;
    while (end < t.size() && std::isdigit(static_cast<unsigned char>(t[end]))) ++end;
    // Refuses an empty number and a leading zero, but lets a lone 0 through: "v1.0.3" passes and
    // "v1.02.3" does not.
    if (end == pos || (t[pos] == '0' && end - pos > 1)) return Fail(bad);
    auto n = ParseDecimalInt(std::string_view(t).substr(pos, end - pos));
    if (!n) return Fail(bad);
    parts[i] = *n;
    if (i < 2) {
      if (end >= t.size() || t[end] != '.') return Fail(bad);
      pos = end + 1;
    } else if (end != t.size()) {
      return Fail(bad);
    }
  }
  return StableVersion{parts[0], parts[1], parts[2]};
}

// The name is cut at the first "+" and given a "v" if it has none. If that does not parse, as with
// "0.4.0-rc1", the trimmed name comes back without the added "v".
std::string ComparableRunningVersion(std::string_view running) {
  std::string name = Trim(running);
  std::string core = name.substr(0, name.find('+'));
  if (!core.starts_with('v')) core.insert(0, "v");
  return ParseStableVersion(core) ? core : name;
}

// `b` is parsed first, so two unreadable versions give an error and not -1. Parts compare as
// numbers: v0.10.0 against v0.9.5 gives 1, where comparing text would give the opposite.
Result<int> CompareStable(std::string_view a, std::string_view b) {
  auto vb = ParseStableVersion(b);
  if (!vb) return Fail(vb.error());
  auto va = ParseStableVersion(a);
  if (!va) return -1;
  auto cmp = [](int64_t x, int64_t y) { return x < y ? -1 : (x > y ? 1 : 0); };
  if (int c = cmp(va->major, vb->major)) return c;
  if (int c = cmp(va->minor, vb->minor)) return c;
  return cmp(va->patch, vb->patch);
}

}  // namespace zolvex::desktopupdate
