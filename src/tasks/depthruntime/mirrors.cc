/*
 * Sorts download addresses by official host and rewrites the address lists of a manifest into a
 * fixed order of hosts. NormalizeManifestMirrors takes artifacts and their parts to
 * NormalizeOfficialURLs, which classifies the addresses, groups them by kind and puts in canonical
 * ones. In a rewritten list, kind 0 addresses survive only when a VerificationMap confirms size
 * and digest, so a caller obtains that map from FetchVerifiedMirrorAssets first and passes it in.
 * The fetched record, or its absence, is kept for five minutes in one cache shared by the process
 * and guarded by a mutex.
 */
#include "tasks/depthruntime/mirrors.h"

#include <boost/json.hpp>
#include <mutex>

#include "base/kernel/text.h"
#include "system/desktopupdate/watch.h"
#include "system/outbound/url.h"

#ifndef ZOLVEX_DEPTH_MIRROR_HOST
#define ZOLVEX_DEPTH_MIRROR_HOST ""
#endif
#ifndef ZOLVEX_DEPTH_MIRROR_ACCOUNT
#define ZOLVEX_DEPTH_MIRROR_ACCOUNT ""
#endif
#ifndef ZOLVEX_DEPTH_BUCKET_HOST
#define ZOLVEX_DEPTH_BUCKET_HOST ""
#endif
#ifndef ZOLVEX_DEPTH_UPDATE_HOST
#define ZOLVEX_DEPTH_UPDATE_HOST ""
#endif
#ifndef ZOLVEX_DEPTH_CODE_HOST
#define ZOLVEX_DEPTH_CODE_HOST ""
#endif
#ifndef ZOLVEX_DEPTH_CODE_PROJECT
#define ZOLVEX_DEPTH_CODE_PROJECT ""
#endif
#ifndef ZOLVEX_DEPTH_MODEL_HOST
#define ZOLVEX_DEPTH_MODEL_HOST ""
#endif

namespace zolvex::depthruntime {

namespace json = boost::json;

namespace {

constexpr std::string_view kRelease = "depth-runtime-v2";
constexpr std::string_view kModelFile = "video_depth_anything_vits.pth";
// Bytes of the record that RecordSink keeps. The rest of a longer body is dropped, and the cut
// JSON then normally fails to parse.
constexpr size_t kRecordLimit = 524288;
constexpr auto kRecordTimeout = std::chrono::milliseconds(1500);
// Applies to failures as well, so an unreachable record does not cost its wait of up to 1.5 s on
// each call.
constexpr auto kRecordCacheLife = std::chrono::minutes(5);

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Returns nothing for a cut or non-hex escape, and the address then counts as unofficial. For %2F
// the digits are 2 and 15, and 2 * 16 + 15 = 47 is the slash.
std::optional<std::string> PercentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

// An empty prefix matches nothing here, unlike the usual rule. Callers end the prefix with a
// slash, so account ab does not match /abc/x.
bool StartsWith(std::string_view s, std::string_view prefix) {
  return !prefix.empty() && s.substr(0, prefix.size()) == prefix;
}

std::string MirrorRepository(const OfficialHosts& h) {
  return "https://" + h.mirror_host + "/" + h.mirror_account + "/desktop";
}

// Builds the address for kinds 0 to 3. Kind 4 has no canonical form and yields an empty string. At
// kind 3 the model file sits under a release tag of its own instead of kRelease.
std::string Canonical(int kind, const std::string& file, const OfficialHosts& h) {
  switch (kind) {
    case 0:
      return MirrorRepository(h) + "/-/releases/download/" + std::string(kRelease) + "/" + file;
    case 1:
      return "https://" + h.bucket + "/" + std::string(kRelease) + "/" + file;
    case 2:
      return "https://" + h.update_server + "/zolvex/components/" + std::string(kRelease) + "/" +
             file;
    case 3:
      if (file == kModelFile) {
        return "https://" + h.code_host + "/" + h.code_project + "/releases/download/v1.5.5/" +
               file;
      }
      return "https://" + h.code_host + "/" + h.code_project + "/releases/download/" +
             std::string(kRelease) + "/" + file;
    default:
      return {};
  }
}

// mu guards the other fields. A set expiry with an empty map is a remembered failure; no expiry
// means that nothing is remembered.
struct RecordCache {
  std::mutex mu;
  std::string address;
  std::optional<TimePoint> expiry;
  std::optional<VerificationMap> map;
};

RecordCache& Cache() {
  static RecordCache cache;
  return cache;
}

class RecordSink final : public outbound::ResponseSink {
 public:
  Status OnResponse(const outbound::HttpResponse& head) override {
    status = head.status;
    if (status != 200) return Fail(Error::New("status"));
    return Ok();
  }
  Status OnBody(std::string_view data) override {
    // body does not grow past the limit, so the subtraction cannot wrap. With 524000 bytes held, a
    // chunk of 1000 adds 288; later chunks add nothing, yet the sink reports no error.
    body.append(data.substr(0, std::min(kRecordLimit - body.size(), data.size())));
    return Ok();
  }
  int status = 0;
  std::string body;
};

// Refuses the whole record when the schema is not 1 or the repository, release or verification
// method differs, while a faulty asset entry is skipped alone. A record without assets gives an
// empty map, which vouches for nothing, just like no record.
std::optional<VerificationMap> ParseRecord(std::string_view body, const OfficialHosts& h) {
  boost::system::error_code ec;
  json::value v = json::parse(body, ec);
  if (ec || !v.is_object()) return std::nullopt;
  const json::object& o = v.get_object();
  auto text = [&](std::string_view key) -> std::string {
    const json::value* x = o.if_contains(key);
    return x && x->is_string() ? std::string(x->get_string()) : std::string();
  };
  const json::value* schema = o.if_contains("schema");
  if (!schema || !schema->is_int64() || schema->get_int64() != 1) return std::nullopt;
  if (text("repository") != h.mirror_account + "/desktop" || text("version") != kRelease ||
      text("verification") != "anonymous-resume-sha256") {
    return std::nullopt;
  }
  VerificationMap map;
  const json::value* assets = o.if_contains("assets");
  if (assets && assets->is_array()) {
    for (const json::value& a : assets->get_array()) {
      if (!a.is_object()) continue;
      const json::object& ao = a.get_object();
      const json::value* name = ao.if_contains("name");
      const json::value* size = ao.if_contains("size");
      const json::value* sha = ao.if_contains("sha256");
      if (!name || !name->is_string() || !size || !size->is_int64() || !sha || !sha->is_string()) {
        continue;
      }
      std::string n = Trim(name->get_string());
      std::string d = ToLowerAscii(Trim(sha->get_string()));
      if (n.empty() || size->get_int64() <= 0 || d.size() != 64) continue;
      // The digest is stored in lower case because NormalizeOfficialURLs compares it with a
      // lowered one. When a name occurs twice, the later valid entry wins.
      map[n] = VerifiedMirrorAsset{size->get_int64(), d};
    }
  }
  return map;
}

}  // namespace

const OfficialHosts& BuiltInOfficialHosts() {
  // Values go in by position, so they must follow the field order of OfficialHosts.
  static const OfficialHosts hosts{ZOLVEX_DEPTH_MIRROR_HOST, ZOLVEX_DEPTH_MIRROR_ACCOUNT,
                                   ZOLVEX_DEPTH_BUCKET_HOST, ZOLVEX_DEPTH_UPDATE_HOST,
                                   ZOLVEX_DEPTH_CODE_HOST,   ZOLVEX_DEPTH_CODE_PROJECT,
                                   ZOLVEX_DEPTH_MODEL_HOST,  std::string()};
  return hosts;
}

std::optional<OfficialURL> ClassifyOfficialDepthURL(std::string_view url, const OfficialHosts& h) {
  auto parsed = outbound::ParseURL(Trim(url));
  if (!parsed || parsed->scheme != "https" || parsed->has_userinfo || parsed->has_query ||
      parsed->has_fragment || !parsed->port.empty()) {
    return std::nullopt;
  }
  // Decoding comes before the split, so /a%2Fb.zip gives the file b.zip and an encoded slash
  // cannot stay in a name.
  auto path = PercentDecode(parsed->path);
  if (!path) return std::nullopt;
  std::string_view p = *path;
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  size_t slash = p.rfind('/');
  std::string file(slash == std::string_view::npos ? p : p.substr(slash + 1));
  if (file.empty() || file.find('\\') != std::string::npos) return std::nullopt;
  const std::string& host = parsed->host;
  // The host alone is not enough here: the path must also start with the account, and for kind 3
  // with the project. A setting left empty matches nothing, and when two settings name the same
  // host the earlier branch wins.
  if (!h.mirror_host.empty() && host == h.mirror_host && !h.mirror_account.empty() &&
      StartsWith(*path, "/" + h.mirror_account + "/")) {
    return OfficialURL{0, file};
  }
  if (!h.bucket.empty() && host == h.bucket) return OfficialURL{1, file};
  if (!h.update_server.empty() && host == h.update_server) return OfficialURL{2, file};
  if (!h.code_host.empty() && host == h.code_host && !h.code_project.empty() &&
      StartsWith(*path, "/" + h.code_project + "/")) {
    return OfficialURL{3, file};
  }
  if (!h.model_host.empty() && host == h.model_host) return OfficialURL{4, file};
  return std::nullopt;
}

// One official address is enough, be it in an artifact or in one of its parts. A null manifest has
// none.
bool ManifestHasOfficialDepthURLs(const Manifest* m, const OfficialHosts& h) {
  if (!m) return false;
  auto any = [&](const Artifact& a) {
    for (const auto& u : a.urls) {
      if (ClassifyOfficialDepthURL(u, h)) return true;
    }
    for (const auto& part : a.parts) {
      for (const auto& u : part.urls) {
        if (ClassifyOfficialDepthURL(u, h)) return true;
      }
    }
    return false;
  };
  if (any(m->runtime) || any(m->model)) return true;
  for (const auto& [key, a] : m->runtimes) {
    if (any(a)) return true;
  }
  return false;
}

// Gives the list back unchanged unless all addresses are official and share one file name, so a
// list with a custom source is neither reordered nor extended. Otherwise the kinds come out in the
// order 0 to 4.
std::vector<std::string> NormalizeOfficialURLs(const std::vector<std::string>& urls, int64_t size,
                                               std::string_view sha256,
                                               const std::optional<VerificationMap>& verified,
                                               const OfficialHosts& h) {
  if (urls.empty()) return urls;
  std::vector<std::string> groups[5];
  std::string file;
  for (const auto& u : urls) {
    auto c = ClassifyOfficialDepthURL(u, h);
    if (!c) return urls;
    if (!file.empty() && c->file_name != file) return urls;
    file = c->file_name;
    // The kind is the array index, so a new kind in ClassifyOfficialDepthURL needs a larger groups
    // array.
    groups[c->kind].push_back(Trim(u));
  }
  bool vouched = false;
  if (verified) {
    auto it = verified->find(file);
    vouched = it != verified->end() && it->second.size == size &&
              it->second.sha256 == ToLowerAscii(Trim(sha256));
  }
  if (vouched) {
    groups[0].insert(groups[0].begin(), Canonical(0, file, h));
  } else {
    // Also drops kind 0 addresses that the manifest itself listed.
    groups[0].clear();
  }
  groups[1].insert(groups[1].begin(), Canonical(1, file, h));
  groups[2].insert(groups[2].begin(), Canonical(2, file, h));
  // Kinds 1 and 2 get their canonical address in front regardless; kind 3 gets one when the list
  // had none, and kind 4 is kept but not added.
  if (groups[3].empty()) groups[3].push_back(Canonical(3, file, h));
  std::vector<std::string> out;
  for (const auto& g : groups) {
    for (const auto& u : g) {
      // The canonical address may have been in the list already. A list with just the canonical
      // kind 1 address and no vouching holds it twice by now, and comes out as three entries:
      // kinds 1, 2 and 3.
      if (std::find(out.begin(), out.end(), u) == out.end()) out.push_back(u);
    }
  }
  return out;
}

Artifact NormalizeArtifactMirrors(const std::optional<VerificationMap>& verified, Artifact a,
                                  const OfficialHosts& h) {
  a.urls = NormalizeOfficialURLs(a.urls, a.size, a.sha256, verified, h);
  for (auto& part : a.parts) {
    // A part is looked up by its own file name, size and digest, so the record must list the part
    // itself for its kind 0 address to stay.
    part.urls = NormalizeOfficialURLs(part.urls, part.size, part.sha256, verified, h);
  }
  return a;
}

void NormalizeManifestMirrors(Manifest* m, const std::optional<VerificationMap>& verified,
                              const OfficialHosts& h) {
  if (!m) return;
  m->runtime = NormalizeArtifactMirrors(verified, std::move(m->runtime), h);
  m->model = NormalizeArtifactMirrors(verified, std::move(m->model), h);
  std::map<std::string, Artifact> rebuilt;
  for (auto& [key, a] : m->runtimes) {
    rebuilt[key] = NormalizeArtifactMirrors(verified, std::move(a), h);
  }
  m->runtimes = std::move(rebuilt);
}

// Failures of the fetch or the parse come back as an empty result, not as an error, and callers
// then go on without kind 0.
std::optional<VerificationMap> FetchVerifiedMirrorAssets(const Context& ctx, const Net& net,
                                                         const OfficialHosts& h) {
  std::string base = h.mirror_base.empty() ? MirrorRepository(h)
                                           : h.mirror_base + "/" + h.mirror_account + "/desktop";
  std::string address =
      base + "/-/releases/download/" + std::string(kRelease) + "/zolvex-depth-mirror.json";
  RecordCache& cache = Cache();
  {
    // The lock is not held during the fetch, so a slow server does not block other threads. Two
    // threads may therefore fetch at once, and the later one to finish sets the cache.
    std::lock_guard lock(cache.mu);
    if (cache.address == address && cache.expiry && net.clock->Now() < *cache.expiry) {
      return cache.map;
    }
  }
  std::optional<VerificationMap> outcome;
  {
    // A child context lets the time limit cancel this request without cancelling the caller's ctx.
    Context call = ctx.WithCancel();
    desktopupdate::IdleWatch limit(*net.clock, kRecordTimeout, 0, Duration::zero(),
                                   [call] { call.Cancel(); });
    outbound::HttpRequest req;
    req.url = address;
    req.headers.Set("Accept", "application/json");
    req.headers.Set("User-Agent", "Zolvex-DepthRuntime");
    RecordSink sink;
    Status sent = net.client.Do(call, req, sink);
    limit.Stop();
    call.Cancel();
    if (sent && sink.status == 200) outcome = ParseRecord(sink.body, h);
  }
  // A cancelled caller leaves the cache untouched, or its empty result would count as a failure
  // for five minutes. The time limit cancels call and not ctx, so a timeout is remembered.
  if (ctx.Done()) return outcome;
  std::lock_guard lock(cache.mu);
  cache.address = address;
  cache.expiry = net.clock->Now() + kRecordCacheLife;
  cache.map = outcome;
  return outcome;
}

// Makes the next fetch ask the server again; without it a record outlives the Net that fetched it,
// as the cache belongs to the process.
void ResetMirrorRecordCache() {
  RecordCache& cache = Cache();
  std::lock_guard lock(cache.mu);
  cache.address.clear();
  cache.expiry.reset();
  cache.map.reset();
}

}  // namespace zolvex::depthruntime
