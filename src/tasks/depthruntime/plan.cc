/*
 * Turns a data folder, platform and variant into fixed paths, then judges from the files there
 * what is installed and what a download would still cost. DownloadPlan works out the layout first,
 * so an unsupported platform fails before any network use; then it loads the manifest, reads the
 * facts from disk and adds up the sizes. Inspect goes another way, without the network, and checks
 * the model against the record saved in the runtime folder or the built-in size and digest. Both
 * rely on InstalledRuntime and VerifyFileContext, and no result of a check is kept between calls.
 */
#include "tasks/depthruntime/plan.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "base/kernel/files.h"
#include "base/kernel/text.h"
#include "system/desktopstorage/storage.h"

#ifndef ZOLVEX_DEPTH_MODEL_SHA256
#define ZOLVEX_DEPTH_MODEL_SHA256 "0000000000000000000000000000000000000000000000000000000000000000"
#endif

namespace zolvex::depthruntime {

namespace fs = std::filesystem;

const Error kErrNotInstalled = Error::New("深度捕捉组件尚未安装，请在设置的存储页面下载后再使用");
const std::string_view kBuiltInModelSha256 = ZOLVEX_DEPTH_MODEL_SHA256;

// Declared by hand, so the signature has to be kept equal to the definition; a mismatch shows only
// at link time.
Status DecodeArtifactJson(std::string_view bytes, Artifact& out);  // manifest.cc

namespace {

// Also the most that is read between two looks at the context. The built-in model of 116440756
// bytes takes at least 445 reads, each a chance to stop.
constexpr size_t kHashBuffer = 262144;

// High half of each byte first: 0xAF gives "af". The output is lower case, which is why
// VerifyFileContext lowers the wanted digest before comparing.
std::string Hex(const unsigned char* d, unsigned n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    out.push_back(digits[d[i] >> 4]);
    out.push_back(digits[d[i] & 15]);
  }
  return out;
}

}  // namespace

// An empty platform means the Mac, and only there may the variant be empty. Elsewhere just "cpu"
// and "cuda" are accepted before either text becomes part of a path. The variant is in both the
// folder and the archive name, so the two can lie side by side.
Result<RuntimeLayout> MakeRuntimeLayout(const fs::path& data_dir, std::string_view platform,
                                        std::string_view variant) {
  if (platform.empty()) platform = kPlatformMac;
  fs::path depth = data_dir / "runtimes" / "depth" / "v1";
  RuntimeLayout l;
  if ((platform == kPlatformLinux || platform == kPlatformWindows) &&
      (variant == "cpu" || variant == "cuda")) {
    l.runtime_dir = depth / std::string(platform) / std::string(variant);
    l.python = platform == kPlatformLinux ? l.runtime_dir / ".python" / "bin" / "python3"
                                          : l.runtime_dir / ".python" / "python.exe";
    // These packages have no separate environment, so both fields name one file; on the Mac they
    // differ.
    l.base_python = l.python;
    l.worker_dir = l.runtime_dir / "worker";
    l.archive = data_dir / "downloads" /
                ("depth-runtime-v1-" + std::string(platform) + "-" + std::string(variant) + ".zip");
    return l;
  }
  if (platform == kPlatformMac && (variant == "mps" || variant.empty())) {
    l.runtime_dir = depth / "darwin-arm64";
    l.python = l.runtime_dir / ".venv" / "bin" / "python";
    l.base_python = l.runtime_dir / ".python" / "bin" / "python3.11";
    l.worker_dir = l.runtime_dir / "worker";
    l.archive = data_dir / "downloads" / "depth-runtime-v1-darwin-arm64.zip";
    return l;
  }
  return Fail(Error::New(fmt::format("不支持的深度运行包平台或设备: {}/{}", platform, variant)));
}

fs::path ModelDir(const fs::path& data_dir) {
  return data_dir / "models" / "video-depth-anything-small" / "v1";
}

fs::path ModelFile(const fs::path& data_dir) {
  return ModelDir(data_dir) / "checkpoints" / "video_depth_anything_vits.pth";
}

// stat follows symbolic links, so a link to a regular file counts, and a dangling one does not.
bool PathRegular(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// An execute bit for owner, group or others is enough; whether this process may run the file is
// not asked.
bool PathExecutable(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
}

Status VerifyFileContext(const Context& ctx, const fs::path& path, const Artifact& a) {
  ZX_RETURN_IF_ERROR(ctx.Err());
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Error::Errno(path.string()));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // Asked of the open descriptor, not the path, so the size belongs to the same file that is read
  // below even if the path is replaced meanwhile.
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(Error::Errno(path.string()));
  // Comparing sizes first spares hashing a file that cannot match, such as a download cut short.
  if (st.st_size != a.size) {
    return Fail(Error::New(fmt::format("下载大小不匹配: got {} want {}", st.st_size, a.size)));
  }
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) {
    return Fail(Error::New("sha256 unavailable"));
  }
  std::unique_ptr<char[]> buf(new char[kHashBuffer]);
  while (true) {
    ZX_RETURN_IF_ERROR(ctx.Err());
    ssize_t n = ::read(fd, buf.get(), kHashBuffer);
    // A signal interrupted the read before it gave any data; trying again loses nothing.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(Error::Errno(path.string()));
    if (n == 0) break;
    EVP_DigestUpdate(md.get(), buf.get(), static_cast<size_t>(n));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_DigestFinal_ex(md.get(), digest, &len);
  if (Hex(digest, len) != ToLowerAscii(Trim(a.sha256))) return Fail(Error::New("SHA-256 校验失败"));
  return Ok();
}

bool InstalledRuntime(std::string_view platform, const RuntimeLayout& l) {
  bool interpreters = platform == kPlatformWindows
                          ? PathRegular(l.python) && PathRegular(l.base_python)
                          : PathExecutable(l.python) && PathExecutable(l.base_python);
  // With an error code the call does not throw; a missing or unreadable folder simply counts as
  // not installed.
  std::error_code ec;
  return interpreters && fs::is_directory(l.worker_dir / "depth_capture", ec);
}

Result<LoadedArtifacts> LoadArtifacts(const Context& ctx, const Env& env, const EnsureOptions& o) {
  std::string_view platform = o.platform.empty() ? kPlatformMac : std::string_view(o.platform);
  bool is_signed = SignedPlatform(platform);
  LoadedArtifacts out;
  auto fetched = FetchManifestSources(ctx, *env.net, o);
  if (fetched) {
    out.manifest = std::move(*fetched);
  } else {
    // A cancelled caller gets the cancellation and not the fallback, which would otherwise hide
    // it.
    if (ctx.Done()) return Fail(ctx.Err().error());
    if (is_signed || !o.fallback_manifest) return Fail(fetched.error());
    out.manifest = *o.fallback_manifest;
  }
  // Signed platforms need version 2 and the others version 1. The fallback manifest goes through
  // the same check.
  int64_t want = is_signed ? 2 : 1;
  if (out.manifest.version != want) {
    return Fail(Error::New(fmt::format("不支持的深度组件清单版本 {}", out.manifest.version)));
  }
  std::optional<VerificationMap> verified;
  // The record can only help official addresses, so other manifests cost no extra request.
  if (ManifestHasOfficialDepthURLs(&out.manifest, *env.hosts)) {
    verified = FetchVerifiedMirrorAssets(ctx, *env.net, *env.hosts);
  }
  // Must come before out.runtime is copied below, or the copy would keep the old addresses.
  NormalizeManifestMirrors(&out.manifest, verified, *env.hosts);
  if (!is_signed) {
    out.runtime = out.manifest.runtime;
  } else {
    std::string os = platform == kPlatformLinux ? "Linux" : "Windows";
    auto it = out.manifest.runtimes.find(std::string(platform) + "/" + o.variant);
    if (it == out.manifest.runtimes.end()) {
      return Fail(Error::New("深度组件清单缺少对应的 " + os + " 运行包"));
    }
    // Asked only of signed platforms. InstallationPlan adds expanded_size to the space needed, so
    // a missing value would make the plan too small.
    if (it->second.files < 1 || it->second.expanded_size < 1) {
      return Fail(Error::New(os + " 深度组件清单缺少解压体积或文件数"));
    }
    out.runtime = it->second;
  }
  if (out.runtime.size <= 0 || out.manifest.model.size <= 0) {
    return Fail(Error::New("深度组件清单缺少下载大小"));
  }
  return out;
}

PlanResult InstallationPlan(const Env& env, const std::string& data_dir, const PlanFacts& f,
                            const Artifact& runtime, const Artifact& model) {
  PlanResult r;
  r.plan.download_bytes = (f.runtime_ready ? 0 : runtime.size) + (f.model_ready ? 0 : model.size);
  // A runtime delivered in parts is counted twice. With size 3000, expanded size 9000 and a model
  // of 5, nothing present needs 6000 + 9000 + 5 + 268435456 = 268450461 bytes, while the download
  // is 3005.
  int64_t runtime_copies = runtime.parts.empty() ? 1 : 2;
  // Ready and installed differ here: a verified archive not yet unpacked no longer counts as a
  // download, but its expanded size still does.
  r.plan.required_bytes = (f.runtime_ready ? 0 : runtime.size * runtime_copies) +
                          (f.runtime_installed ? 0 : runtime.expanded_size) +
                          (f.model_ready ? 0 : model.size) + kPlanMargin;
  auto free = env.free_bytes ? env.free_bytes(data_dir) : desktopstorage::FreeBytes(data_dir);
  if (free) {
    r.plan.free_bytes = *free;
  } else {
    r.free_error = free.error();
  }
  return r;
}

Result<Installation> Inspect(const Context& ctx, const fs::path& data_dir,
                             std::string_view platform, std::string_view variant) {
  ZX_ASSIGN_OR_RETURN(RuntimeLayout layout, MakeRuntimeLayout(data_dir, platform, variant));
  Artifact model;
  model.size = kBuiltInModelSize;
  model.sha256 = std::string(kBuiltInModelSha256);
  auto record = ReadFileLimited(layout.runtime_dir / ".installation.json", 65536);
  if (record) {
    Artifact a;
    // The digest is measured trimmed yet stored as it is, since VerifyFileContext trims again. A
    // record failing any of these tests leaves the built-in values in force.
    if (DecodeArtifactJson(*record, a) && a.size > 0 && Trim(a.sha256).size() == 64) {
      model.size = a.size;
      model.sha256 = a.sha256;
    }
  }
  // The cheap runtime check goes first, so the model is not hashed when the runtime is missing.
  // Whichever check fails, the caller gets the same kErrNotInstalled.
  if (InstalledRuntime(platform.empty() ? kPlatformMac : platform, layout) &&
      VerifyFileContext(ctx, ModelFile(data_dir), model)) {
    return Installation{layout.python.string(), layout.worker_dir.string(),
                        ModelDir(data_dir).string()};
  }
  return Fail(kErrNotInstalled);
}

PlanFacts DecideFacts(const Context& ctx, const EnsureOptions& o, const RuntimeLayout& layout,
                      const LoadedArtifacts& loaded) {
  PlanFacts f;
  f.runtime_installed =
      InstalledRuntime(o.platform.empty() ? kPlatformMac : std::string_view(o.platform), layout);
  // An installed runtime is ready by definition, and the archive, which may be gone by then, is
  // hashed only without one.
  f.runtime_ready =
      f.runtime_installed || VerifyFileContext(ctx, layout.archive, loaded.runtime).has_value();
  f.model_ready = VerifyFileContext(ctx, ModelFile(o.data_dir), loaded.manifest.model).has_value();
  return f;
}

Result<Plan> DownloadPlan(const Context& ctx, const Env& env, const EnsureOptions& o) {
  ZX_ASSIGN_OR_RETURN(RuntimeLayout layout, MakeRuntimeLayout(o.data_dir, o.platform, o.variant));
  ZX_ASSIGN_OR_RETURN(LoadedArtifacts loaded, LoadArtifacts(ctx, env, o));
  PlanFacts f = DecideFacts(ctx, o, layout, loaded);
  PlanResult r = InstallationPlan(env, o.data_dir, f, loaded.runtime, loaded.manifest.model);
  // The sums exist even when the free space is unknown, but this caller gives them up and reports
  // the error.
  if (r.free_error) return Fail(*r.free_error);
  return r.plan;
}

}  // namespace zolvex::depthruntime
