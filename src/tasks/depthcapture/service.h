// Depth capture: a short library video becomes a depth-map video through
// the worker of the downloadable depth runtime, and the runtime's
// components are downloaded, paused and resumed for the settings page.
//
// Service is the one object through which the system uses depth capture.
// It runs depth capture tasks (Process: source checks, device choice, the
// worker as a child process whose output becomes task progress, one CPU
// retry after a CUDA failure, the frame-rate fix, the save through the
// media port) and keeps the state of the single component download
// (ComponentStatus, StartComponentDownload, PauseComponentDownload,
// CloseComponents). Installing is the installer's work (depthruntime).
//
// Platforms: darwin/arm64 ("mps"), windows/amd64 and linux/amd64 ("cpu" or
// "cuda"); linux takes the Windows branch everywhere. Any other platform is
// "unsupported".
//
// Threads: every method is safe from any thread. componentMu guards the
// component state and is held only for short copies and updates; the
// download runs on one thread of its own with its own 2-hour context.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/kernel/clock.h"
#include "base/kernel/context.h"
#include "base/kernel/error.h"
#include "base/procrun/runner.h"
#include "media/mediatools/probe.h"
#include "store/model/resource_records.h"
#include "store/model/task_records.h"
#include "tasks/depthcapture/component_state.h"
#include "tasks/depthruntime/install.h"
#include "tasks/depthruntime/plan.h"

namespace zolvex::depthcapture {

// The texts below that name a platform are said for the one the program
// runs on (UnsupportedPlatformText, MissingKeyText); these are their
// Windows words.
inline constexpr char kUnsupportedPlatformText[] =
    "当前版本仅支持 Apple Silicon Mac 和 Windows x64";
inline constexpr char kPausedText[] = "下载已暂停，已下载的文件会保留。点击继续下载即可续传。";
inline constexpr char kClosingText[] = "工作区正在关闭，请稍后再下载";
inline constexpr char kMissingKeyText[] = "Windows 深度处理组件尚未配置可信发布公钥，暂不可用";
inline constexpr char kNeedCPUComponentsText[] =
    "当前需要 CPU 深度捕捉组件，请在存储设置中确认下载后重试";
inline constexpr char kMissingTaskText[] = "任务缺少有效的视频资源引用";
inline constexpr char kDefaultProfile[] = "vda-small-mps-standard-v1";
inline constexpr char kResultFileName[] = "depth-action-reference.mp4";
inline constexpr char kPreviewSuffix[] = "_depth_preview.mp4";
// The longest source a run accepts: 15 s plus 100 ms of tolerance.
inline constexpr int64_t kMaxSourceMs = 15100;
// The longest a component download may run.
inline constexpr std::chrono::hours kDownloadLimit{2};

// The stored result of a depth capture task.
struct Result {
  std::string resource_id;
  std::string file_name;
  int64_t size = 0;
  int64_t duration_ms = 0;
  int width = 0;
  int height = 0;
  double fps = 0;
  std::string device;
  std::string fallback_reason;
  std::string runtime_version;
  int64_t processing_ms = 0;
};
std::string ResultJson(const Result& r);

// The body of an opened source video.
class SourceBody {
 public:
  virtual ~SourceBody() = default;
  // Up to out.size() bytes; 0 at the end.
  virtual zolvex::Result<size_t> Read(std::span<char> out) = 0;
  virtual void Close() {}
};

struct OpenedSource {
  std::optional<model::Resource> resource;
  std::unique_ptr<SourceBody> body;
};

// Reads the source video and saves the result (the application).
class Media {
 public:
  virtual ~Media() = default;
  virtual zolvex::Result<OpenedSource> Open(std::string_view user_id,
                                            std::string_view resource_id) = 0;
  // `fd` is an open, readable and seekable file at its start, kept by the
  // caller. The upload key makes the save idempotent.
  virtual zolvex::Result<model::Resource> SaveVideo(std::string_view user_id,
                                                    std::string_view file_name, int64_t size,
                                                    int width, int height, int64_t duration_ms,
                                                    int fd, std::string_view upload_key) = 0;
};

// Writes the task's progress and terminal state (the application).
class Tasks {
 public:
  virtual ~Tasks() = default;
  virtual Status Complete(const model::Task& task, const Result& result) = 0;
  virtual Status Fail(const model::Task& task, std::string_view stage,
                      std::string_view message) = 0;
  virtual Status Progress(const model::Task& task, std::string_view stage, int percent) = 0;
};

class Installer {
 public:
  virtual ~Installer() = default;
  virtual zolvex::Result<depthruntime::Installation> Ensure(
      const Context& ctx, const depthruntime::EnsureOptions& options) = 0;
};

using NVIDIACheck = std::function<bool(const Context&)>;
using CUDAProbe =
    std::function<Status(const Context&, const std::string& python, const std::string& tool_dir,
                         const std::string& model_runtime)>;
using LineFn = std::function<void(std::string_view line)>;
using CommandRun = std::function<Status(
    const Context&, const std::string& python, const std::string& tool_dir,
    const std::string& model_runtime, const std::string& device, const std::string& input,
    const std::string& output_dir, const LineFn& on_line)>;
// Prepares every child process this package starts.
using ConfigureFn = std::function<void(procrun::Options&)>;
using ProbeFn =
    std::function<zolvex::Result<mediatools::MediaMetadata>(const Context&, const std::string&)>;

struct Config {
  ProbeFn probe_output;  // mediatools::ProbeLocal
  std::string data_dir;
  std::shared_ptr<Media> media;
  std::shared_ptr<Tasks> tasks;
  std::shared_ptr<Installer> installer;  // absent: depthruntime::Ensure
  std::string windows_key;               // 44 characters of base64
  std::string goos;                      // the program's own when empty
  std::string goarch;
  NVIDIACheck nvidia;
  CUDAProbe cuda_probe;
  CommandRun run;
  std::function<std::string(std::string_view)> getenv;
  std::function<Status(const std::string&)> stat;
  // (parent folder, pattern with one "*") -> a new private folder; an empty
  // parent is the process temporary folder.
  std::function<zolvex::Result<std::string>(const std::string&, const std::string&)> mkdir_temp;
  ConfigureFn configure;
  // What the installer reads from outside (network, hosts, free space);
  // the default network without it.
  std::optional<depthruntime::Env> install_env;
  // The clock of the download's 2-hour limit and of the processing time;
  // the system clock when null.
  const Clock* clock = nullptr;
};

class Service {
 public:
  static std::shared_ptr<Service> New(Config config);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  zolvex::Result<ComponentState> ComponentStatus(const Context& ctx,
                                                 std::optional<bool> refresh = std::nullopt);
  // Returns at once; the download goes on in the background.
  zolvex::Result<ComponentState> StartComponentDownload(const Context& ctx);
  // Returns once the running download (if any) has stopped.
  Status PauseComponentDownload(const Context& ctx);
  // Workspace shutdown: no download starts afterwards.
  Status CloseComponents(const Context& ctx);

  // Runs one depth capture task.
  Status Process(const Context& ctx, const model::Task* task);

  // Internal steps, public for the tests.
  void RequireCPUComponents();
  struct ComponentRuntime {
    std::string python, tool_dir, model_runtime;
  };
  zolvex::Result<ComponentRuntime> ResolveRuntime(const Context& ctx, std::string_view platform,
                                                  std::string_view variant);
  zolvex::Result<depthruntime::EnsureOptions> ComponentOptions(std::string_view platform,
                                                               std::string_view variant) const;
  const std::string& goos() const { return c_.goos; }
  const std::string& goarch() const { return c_.goarch; }

 private:
  explicit Service(Config config);
  zolvex::Result<depthruntime::Installation> Ensure(const Context& ctx,
                                                    const depthruntime::EnsureOptions& options);
  const depthruntime::Env& InstallEnv() const;
  Status FailUnlessCanceled(const Context& ctx, const model::Task& task, std::string_view stage,
                            std::string_view message);
  Status Progress(const model::Task& task, std::string_view stage, int percent);

  Config c_;
  depthruntime::Env default_env_;

  std::mutex component_mu_;
  ComponentState component_state_;
  std::optional<Context> component_cancel_;  // present while a download runs
  std::shared_ptr<bool> component_done_;     // set when that download ended
  std::condition_variable_any component_cv_;
  bool component_closed_ = false;
  bool component_fallback_cpu_ = false;
  std::jthread download_;
};

// Whether the platform can run depth capture; empty values are the
// program's own.
bool Supported(std::string_view goos, std::string_view goarch);
// "windows-amd64", "linux-amd64", else "darwin-arm64".
std::string PlatformID(std::string_view goos);
// Windows and its Linux form share every branch.
bool WindowsBranch(std::string_view goos);
// Why the components cannot run here, and why a build without their
// signing key cannot fetch them, naming Linux on Linux: a user there was
// never offered Windows.
std::string UnsupportedPlatformText(std::string_view goos);
std::string MissingKeyText(std::string_view goos);

// The task input of a depth capture of the resource.
zolvex::Result<std::string> PrepareInput(std::string_view resource_id,
                                         const model::Resource* resource);
struct ParsedInput {
  std::string resource_id;
  std::string profile;
};
zolvex::Result<ParsedInput> ParseInput(std::string_view input_json);

}  // namespace zolvex::depthcapture
