// Where the depth runtime and model live in the data folder, how an
// installation is recognised without the network (Inspect), how a file is
// checked against an artifact's size and SHA-256, and what a download
// would cost (DownloadPlan).
//
// Nothing here writes; Inspect and DownloadPlan may run beside an
// installation and then see a half-written file as not ready.
#pragma once

#include <filesystem>
#include <string>

#include "tasks/depthruntime/manifest.h"
#include "tasks/depthruntime/mirrors.h"

namespace zolvex::depthruntime {

// "深度捕捉组件尚未安装，请在设置的存储页面下载后再使用"; compared by identity.
extern const Error kErrNotInstalled;

inline constexpr int64_t kBuiltInModelSize = 116440756;
extern const std::string_view kBuiltInModelSha256;
inline constexpr int64_t kPlanMargin = 268435456;

struct RuntimeLayout {
  std::filesystem::path runtime_dir;
  std::filesystem::path python;
  std::filesystem::path base_python;
  std::filesystem::path worker_dir;
  std::filesystem::path archive;
};

Result<RuntimeLayout> MakeRuntimeLayout(const std::filesystem::path& data_dir,
                                        std::string_view platform, std::string_view variant);
std::filesystem::path ModelDir(const std::filesystem::path& data_dir);
std::filesystem::path ModelFile(const std::filesystem::path& data_dir);

bool PathRegular(const std::filesystem::path& p);
bool PathExecutable(const std::filesystem::path& p);

// Exactly the artifact's size and digest (letter case aside).
Status VerifyFileContext(const Context& ctx, const std::filesystem::path& path, const Artifact& a);

bool InstalledRuntime(std::string_view platform, const RuntimeLayout& layout);

struct Installation {
  std::string python;
  std::string tool_dir;
  std::string model_runtime;
};

// What the installer reads from outside: the network, the official hosts
// and the free space of the data folder's volume.
struct Env {
  const Net* net = &DefaultNet();
  const OfficialHosts* hosts = &BuiltInOfficialHosts();
  FreeBytesFn free_bytes;  // desktopstorage::FreeBytes when empty
};

struct LoadedArtifacts {
  Manifest manifest;
  Artifact runtime;
};
Result<LoadedArtifacts> LoadArtifacts(const Context& ctx, const Env& env,
                                      const EnsureOptions& options);

struct PlanFacts {
  bool runtime_ready = false;
  bool model_ready = false;
  bool runtime_installed = false;
};
// The sums always; the free-space query's error beside them.
struct PlanResult {
  Plan plan;
  std::optional<Error> free_error;
};
PlanResult InstallationPlan(const Env& env, const std::string& data_dir, const PlanFacts& facts,
                            const Artifact& runtime, const Artifact& model);

Result<Installation> Inspect(const Context& ctx, const std::filesystem::path& data_dir,
                             std::string_view platform, std::string_view variant);

// The three facts from the files on disk.
PlanFacts DecideFacts(const Context& ctx, const EnsureOptions& options, const RuntimeLayout& layout,
                      const LoadedArtifacts& loaded);

Result<Plan> DownloadPlan(const Context& ctx, const Env& env, const EnsureOptions& options);

}  // namespace zolvex::depthruntime
