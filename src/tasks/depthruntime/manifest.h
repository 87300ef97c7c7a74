// The depth runtime manifest: which files make up the downloadable depth
// runtime and model, where they are published, and how big they are. On
// linux-amd64 and windows-amd64 the manifest arrives inside an envelope
// signed with Ed25519 and nothing in it counts before the signature over
// the exact payload bytes verifies; Mac manifests are plain JSON.
//
// Every request of the installer goes through one Net: the shared client
// (the outbound policy transport, desktop proxy, redirects followed by hand)
// and the clock that bounds attempts and sources, so tests move a fake
// clock instead of waiting.
//
// Threads: the functions are safe from any thread; a Net is immutable.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/kernel/clock.h"
#include "base/kernel/context.h"
#include "base/kernel/error.h"
#include "system/outbound/client.h"

namespace zolvex::depthruntime {

struct ArtifactPart {
  std::vector<std::string> urls;
  int64_t size = 0;
  std::string sha256;
};

struct Artifact {
  std::vector<std::string> urls;
  int64_t size = 0;
  std::string sha256;
  std::vector<ArtifactPart> parts;
  int64_t files = 0;
  int64_t expanded_size = 0;
};

struct Manifest {
  int64_t version = 0;
  Artifact runtime;
  std::map<std::string, Artifact> runtimes;
  Artifact model;
};

inline constexpr std::string_view kPlatformLinux = "linux-amd64";
inline constexpr std::string_view kPlatformWindows = "windows-amd64";
inline constexpr std::string_view kPlatformMac = "darwin-arm64";

// Platforms whose manifest must be signed and of version 2.
bool SignedPlatform(std::string_view platform);

// The process's real clock.
const Clock& RealClock();

// The network side of the installer.
struct Net {
  outbound::HttpClient client{nullptr, nullptr, Duration::zero()};
  const Clock* clock = &RealClock();
};

// The shared download client: its own outbound transport (the options'
// policy, proxy source and authorities) with TLS handshakes limited to
// 15 s; redirects followed by hand, at most 10, each hop checked by the
// policy and https-only once the first request was https. The options'
// policy must be set.
outbound::HttpClient NewDownloadClient(const outbound::NetworkOptions& options);
// The process-wide Net over the default network and the system clock.
const Net& DefaultNet();

// Strict decoding: unknown keys fail, and after the first value only white
// space may follow ("清单包含多余内容").
Status DecodeManifestJson(std::string_view bytes, Manifest& out);
// Lenient decoding of a plain manifest: unknown keys are ignored and
// nothing after the first value is read.
Status DecodePlainManifestJson(std::string_view bytes, Manifest& out);
std::string EncodeArtifactJson(const Artifact& a);

// Checks an envelope {"payload","signature"} with the 32 key bytes and
// returns the version 2 manifest inside it.
Result<Manifest> VerifySignedManifest(std::string_view body, std::string_view public_key);

// An address the installer may ask: https, or http on a loopback name.
bool AllowedDownloadURL(std::string_view url);

Result<Manifest> FetchManifest(const Context& ctx, const Net& net, std::string_view url,
                               bool is_signed, std::string_view public_key);

struct Plan {
  int64_t download_bytes = 0;
  int64_t required_bytes = 0;
  uint64_t free_bytes = 0;
};

struct Progress {
  int64_t downloaded = 0;
  int64_t total = 0;
  std::string source;
};

using FreeBytesFn = std::function<Result<uint64_t>(const std::string& folder)>;

struct EnsureOptions {
  std::string manifest_url;
  std::vector<std::string> manifest_mirrors;
  std::string data_dir;
  std::string platform;
  std::string variant;
  std::string trusted_public_key;  // 32 raw bytes
  std::function<void(std::string_view stage, const Progress&)> progress;
  std::optional<Manifest> fallback_manifest;
  bool offline = false;
  std::optional<Plan> approved_plan;
};

// ManifestURL, then each mirror; the first manifest obtained wins.
Result<Manifest> FetchManifestSources(const Context& ctx, const Net& net,
                                      const EnsureOptions& options);

// The default sources for a platform: the ZOLVEX_DEPTH_MANIFEST_URL
// override alone when set, else the bucket, the update server and the
// public release page (hosts are settings of the build).
struct ManifestSources {
  std::string url;
  std::vector<std::string> mirrors;
};
ManifestSources DefaultManifestSources(std::string_view platform, std::string_view env_override);

}  // namespace zolvex::depthruntime
