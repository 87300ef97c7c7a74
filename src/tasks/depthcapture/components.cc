// The service's construction and its downloadable components: the cached
// status, the single background download with its progress, pause and
// close, and the installer options and runtime paths of a run.
#include <sys/stat.h>

#include <cstdlib>
#include <utility>

#include "base/kernel/base64.h"
#include "base/kernel/environment_names.h"
#include "base/kernel/json_writer.h"
#include "base/kernel/temp_folder.h"
#include "base/kernel/text.h"
#include "system/desktopstorage/storage.h"
#include "tasks/depthcapture/service.h"
#include "tasks/depthcapture/worker.h"

namespace zolvex::depthcapture {
namespace {

namespace fs = std::filesystem;

#if defined(__x86_64__)
// Supported and PlatformID compare against exactly these spellings, so a value that replaces one
// here must keep the same form.
constexpr char kOwnArch[] = "amd64";
#elif defined(__aarch64__)
constexpr char kOwnArch[] = "arm64";
#else
// No pair in Supported contains this name, so a build for another processor reports itself as
// unsupported instead of failing to compile.
constexpr char kOwnArch[] = "unknown";
#endif
#if defined(__APPLE__)
constexpr char kOwnOS[] = "darwin";
#elif defined(_WIN32)
constexpr char kOwnOS[] = "windows";
#else
// Every system that is neither Apple nor Windows counts as Linux here.
constexpr char kOwnOS[] = "linux";
#endif

// The Mac runtime's archive digest; the Mac build sets the real one.
constexpr char kFallbackRuntimeSha256[] =
    "0000000000000000000000000000000000000000000000000000000000000000";

// The built-in manifest of the Mac components, used only when no source
// answers.
depthruntime::Manifest DefaultFallbackManifest() {
  const depthruntime::OfficialHosts& h = depthruntime::BuiltInOfficialHosts();
  // Turns one file name into its three download places: the bucket, the update server and the code
  // host's release page. The lambda holds h by reference, which is fine because it is called only
  // inside this function.
  auto places = [&h](const std::string& file) {
    return std::vector<std::string>{
        "https://" + h.bucket + "/depth-runtime-v2/" + file,
        "https://" + h.update_server + "/zolvex/components/depth-runtime-v2/" + file,
        "https://" + h.code_host + "/" + h.code_project + "/releases/download/v1.5.5/" + file};
  };
  depthruntime::Manifest m;
  m.version = 1;
  m.runtime.urls = places("zolvex-depth-runtime-v1-darwin-arm64.zip");
  m.runtime.size = 294629974;
  m.runtime.files = 23481;
  m.runtime.expanded_size = 955790953;
  m.runtime.sha256 = kFallbackRuntimeSha256;
  m.model.urls = places("video_depth_anything_vits.pth");
  // The model has a fourth place, the model host, so m.model.urls ends with four entries and
  // m.runtime.urls with three.
  m.model.urls.push_back(
      "https://" + h.model_host +
      "/depth-anything/Video-Depth-Anything-Small/resolve/main/video_depth_anything_vits.pth");
  m.model.size = depthruntime::kBuiltInModelSize;
  m.model.sha256 = std::string(depthruntime::kBuiltInModelSha256);
  return m;
}

// Creates a fresh folder from a pattern: "run-*" becomes "run-XXXXXX", and mkdtemp then replaces
// the X's with a unique ending. An empty parent means the process temporary folder, or the
// system's one if that is empty too. The folder is left for the caller to remove.
zolvex::Result<std::string> DefaultMkdirTemp(const std::string& parent,
                                             const std::string& pattern) {
  std::string dir = parent.empty() ? ProcessTempDir() : parent;
  if (dir.empty()) dir = fs::temp_directory_path().string();
  std::string name = pattern;
  if (size_t star = name.rfind('*'); star != std::string::npos) {
    name.replace(star, 1, "XXXXXX");
  } else {
    // A pattern without a star gets the placeholder at its end, since mkdtemp refuses a template
    // that does not end in six X's.
    name += "XXXXXX";
  }
  std::string path = (fs::path(dir) / name).string();
  // mkdtemp writes the chosen name back into path's own buffer, so path must be a modifiable
  // string and holds the real folder afterwards.
  if (::mkdtemp(path.data()) == nullptr) return Fail(Error::Errno("mkdtemp"));
  return path;
}

// Asks only whether the path can be reached. It follows links and accepts a folder or a file that
// cannot be executed.
Status DefaultStat(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Fail(Error::Errno("stat " + path));
  return Ok();
}

}  // namespace

// Each empty argument is filled in on its own, so ("linux", "") asks about Linux on this build's
// processor. The pair must match as a whole: windows with arm64 is refused although both words
// occur in the list.
bool Supported(std::string_view goos, std::string_view goarch) {
  if (goos.empty()) goos = kOwnOS;
  if (goarch.empty()) goarch = kOwnArch;
  return (goos == "darwin" && goarch == "arm64") || (goos == "windows" && goarch == "amd64") ||
         (goos == "linux" && goarch == "amd64");
}

// Any system other than windows and linux gets the Mac identifier, even an unknown one, so check
// Supported before relying on the answer.
std::string PlatformID(std::string_view goos) {
  if (goos == "windows") return std::string(depthruntime::kPlatformWindows);
  if (goos == "linux") return std::string(depthruntime::kPlatformLinux);
  return std::string(depthruntime::kPlatformMac);
}

// Zero numbers are written, not left out, so the reader finds the size keys even before a plan is
// known.
std::string ComponentStateJson(const ComponentState& s) {
  JsonWriter w;
  w.BeginObject()
      .Text("status", s.status)
      .Text("variant", s.variant)
      .Text("dataDir", s.data_dir)
      .Int("downloadBytes", s.download_bytes)
      .Int("requiredBytes", s.required_bytes)
      .Uint("freeBytes", s.free_bytes)
      .Int("downloadedBytes", s.downloaded_bytes)
      .TextUnlessEmpty("error", s.error)
      .EndObject();
  return w.Done();
}

std::string ResultJson(const Result& r) {
  JsonWriter w;
  w.BeginObject()
      .Text("resourceId", r.resource_id)
      .Text("fileName", r.file_name)
      .Int("size", r.size)
      .Int("durationMs", r.duration_ms)
      .Int("width", r.width)
      .Int("height", r.height);
  // A frame rate of 0 means unknown and is left out, like the empty texts and the zero processing
  // time below; size, duration and dimensions are written even when 0.
  if (r.fps != 0) w.Double("fps", r.fps);
  w.TextUnlessEmpty("device", r.device)
      .TextUnlessEmpty("fallbackReason", r.fallback_reason)
      .TextUnlessEmpty("runtimeVersion", r.runtime_version)
      .IntUnlessZero("processingMs", r.processing_ms)
      .EndObject();
  return w.Done();
}

std::shared_ptr<Service> Service::New(Config config) {
  return std::shared_ptr<Service>(new Service(std::move(config)));
}

// Fills each hook the caller left empty. The order matters: goos and configure come first because
// the default nvidia, cuda_probe and run hooks take copies of them. Copying the values instead of
// holding `this` keeps those hooks independent of the service's address.
Service::Service(Config config) : c_(std::move(config)) {
  if (c_.goos.empty()) c_.goos = kOwnOS;
  if (c_.goarch.empty()) c_.goarch = kOwnArch;
  if (!c_.configure) c_.configure = ConfigureDepthCommand;
  if (!c_.nvidia) {
    c_.nvidia = [goos = c_.goos](const Context& ctx) { return HasNVIDIACandidate(ctx, goos); };
  }
  if (!c_.cuda_probe) {
    c_.cuda_probe = [configure = c_.configure, goos = c_.goos](
                        const Context& ctx, const std::string& python, const std::string& tool,
                        const std::string& runtime) {
      return ProbeCUDA(ctx, python, tool, runtime, configure, goos);
    };
  }
  if (!c_.run) {
    c_.run = [configure = c_.configure, goos = c_.goos](
                 const Context& ctx, const std::string& python, const std::string& tool,
                 const std::string& runtime, const std::string& device, const std::string& input,
                 const std::string& output, const LineFn& on_line) {
      return RunCommand(ctx, python, tool, runtime, device, input, output, on_line, goos,
                        configure);
    };
  }
  if (!c_.getenv) {
    c_.getenv = [](std::string_view name) {
      // The view need not end in a null character, so it is copied into a string before getenv
      // sees it. An unset variable and an empty one both come back as empty text.
      const char* v = std::getenv(std::string(name).c_str());
      return v == nullptr ? std::string() : std::string(v);
    };
  }
  if (!c_.stat) c_.stat = DefaultStat;
  if (!c_.mkdir_temp) c_.mkdir_temp = DefaultMkdirTemp;
  if (!c_.probe_output) {
    c_.probe_output = [](const Context& ctx, const std::string& path) {
      return mediatools::ProbeLocal(ctx, path);
    };
  }
}

// Cancels a running download and waits for its thread, which uses this object's members. The lock
// is given up before the join because the thread needs it to store its final state; joining with
// it held would deadlock.
Service::~Service() {
  std::thread::id self = std::this_thread::get_id();
  {
    std::lock_guard lock(component_mu_);
    component_closed_ = true;
    if (component_cancel_) component_cancel_->Cancel();
  }
  if (download_.joinable() && download_.get_id() != self) download_.join();
}

// The result refers to a member, so it is valid only as long as the service.
const depthruntime::Env& Service::InstallEnv() const {
  return c_.install_env ? *c_.install_env : default_env_;
}

// Builds the installer's options for one platform and variant without touching the network. A
// signed platform needs the public key and fails without it; any other platform gets the built-in
// manifest as its fallback instead.
zolvex::Result<depthruntime::EnsureOptions> Service::ComponentOptions(
    std::string_view platform, std::string_view variant) const {
  depthruntime::EnsureOptions o;
  depthruntime::ManifestSources sources =
      depthruntime::DefaultManifestSources(platform, Trim(c_.getenv(kEnvZolvexDepthManifestURL)));
  o.manifest_url = sources.url;
  o.manifest_mirrors = sources.mirrors;
  o.data_dir = c_.data_dir;
  o.platform = std::string(platform);
  o.variant = std::string(variant);
  if (depthruntime::SignedPlatform(platform)) {
    // The key is first read as padded base64 and then by the second decoder. It must come to
    // exactly 32 bytes: 44 characters with one "=" give 44 / 4 * 3 - 1 = 32. An empty or shortened
    // key ends in the missing-key text.
    auto key = Base64DecodePadded(Trim(c_.windows_key));
    if (!key) key = Base64Decode(Trim(c_.windows_key));
    if (!key || key->size() != 32) return Fail(MissingKeyText(c_.goos));
    o.trusted_public_key = *key;
  } else {
    o.fallback_manifest = DefaultFallbackManifest();
  }
  return o;
}

// A configured installer takes over completely, and then InstallEnv is not consulted for the
// installation.
zolvex::Result<depthruntime::Installation> Service::Ensure(
    const Context& ctx, const depthruntime::EnsureOptions& options) {
  if (c_.installer) return c_.installer->Ensure(ctx, options);
  return depthruntime::Ensure(ctx, InstallEnv(), options);
}

// Answers from the cached state when there is one and otherwise works it out. The slow work,
// looking at the disk and fetching the plan, runs without the lock, so progress updates and pause
// requests are not held up by it.
zolvex::Result<ComponentState> Service::ComponentStatus(const Context& ctx,
                                                        std::optional<bool> refresh) {
  ComponentState copy;
  bool fallback_cpu;
  {
    std::lock_guard lock(component_mu_);
    // A refresh is ignored while a download runs; clearing the state then would lose its progress
    // and its plan numbers.
    if (refresh.value_or(false) && !component_cancel_) component_state_ = ComponentState{};
    copy = component_state_;
    fallback_cpu = component_fallback_cpu_;
  }
  const depthruntime::Env& env = InstallEnv();
  auto measure = [&]() -> zolvex::Result<uint64_t> {
    if (env.free_bytes) return env.free_bytes(c_.data_dir);
    return desktopstorage::FreeBytes(c_.data_dir);
  };
  // With a cached state only the free space is measured again, since other programs change it. The
  // answer is read from component_state_ and not from the earlier copy, because a download may
  // have moved on during the measuring.
  if (!copy.status.empty()) {
    ZX_ASSIGN_OR_RETURN(uint64_t free, measure());
    std::lock_guard lock(component_mu_);
    component_state_.free_bytes = free;
    return component_state_;
  }
  ComponentState state;
  state.status = "not_installed";
  state.data_dir = c_.data_dir;
  state.variant = "mps";
  // Returns before the state is stored, so an unsupported platform is judged afresh on each call.
  // The variant is still the initial "mps" at this point.
  if (!Supported(c_.goos, c_.goarch)) {
    state.status = "unsupported";
    state.error = UnsupportedPlatformText(c_.goos);
    return state;
  }
  if (WindowsBranch(c_.goos)) {
    state.variant = "cpu";
    // The graphics card is asked about only while the CPU variant has not been demanded.
    if (!fallback_cpu && c_.nvidia && c_.nvidia(ctx)) state.variant = "cuda";
  }
  const std::string platform = PlatformID(c_.goos);
  // An installed runtime needs no plan, so its byte counts stay 0. Its free space also stays 0
  // until the next call takes the cached path.
  if (depthruntime::Inspect(ctx, c_.data_dir, platform, state.variant)) {
    state.status = "ready";
  } else {
    // A failure here or in the plan below returns with nothing cached, so the next call tries
    // again.
    ZX_ASSIGN_OR_RETURN(depthruntime::EnsureOptions options,
                        ComponentOptions(platform, state.variant));
    ZX_ASSIGN_OR_RETURN(depthruntime::Plan plan, depthruntime::DownloadPlan(ctx, env, options));
    state.download_bytes = plan.download_bytes;
    state.required_bytes = plan.required_bytes;
    state.free_bytes = plan.free_bytes;
  }
  std::lock_guard lock(component_mu_);
  // Another call may have stored a state, or started a download, while this one worked without the
  // lock. That state is kept and returned, so a late "not_installed" cannot overwrite
  // "downloading".
  if (component_state_.status.empty()) component_state_ = state;
  return component_state_;
}

// Starts the background download, or returns the current state if one is running or everything is
// installed. After a pause or an error the cached state supplies the same variant and plan
// numbers, so the next start continues with them.
zolvex::Result<ComponentState> Service::StartComponentDownload(const Context& ctx) {
  ZX_ASSIGN_OR_RETURN(ComponentState state, ComponentStatus(ctx));
  if (state.status == "unsupported") return Fail(UnsupportedPlatformText(c_.goos));
  if (state.status == "ready") return state;
  ZX_ASSIGN_OR_RETURN(depthruntime::EnsureOptions options,
                      ComponentOptions(PlatformID(c_.goos), state.variant));
  // Passes on the sizes the status reported as the approved plan; the free space is left at 0.
  options.approved_plan = depthruntime::Plan{state.download_bytes, state.required_bytes, 0};

  std::lock_guard lock(component_mu_);
  // Both checks share one locked section with the launch below, so two simultaneous calls cannot
  // start two downloads and none can slip in after closing.
  if (component_closed_) return Fail(kClosingText);
  if (component_cancel_) return component_state_;
  // The download lives on its own context: the caller's short deadline
  // must not end it. Its 2-hour limit is kept on the service's clock.
  Context download = Context::Background().WithCancel();
  // Each download gets its own flag. A pause that still waits on an old download holds that flag
  // and cannot be misled by a newer one.
  auto done = std::make_shared<bool>(false);
  ComponentState running = state;
  running.status = "downloading";
  running.error.clear();
  running.downloaded_bytes = 0;
  component_state_ = running;
  // From here until the thread resets it, this value is what marks a download as running.
  component_cancel_ = download;
  component_done_ = done;

  // Progress arrives per stage, while the page shows one sum. When the stage changes, the previous
  // stage's total moves into base: runtime 100 of 100 followed by model 10 of 50 gives 100 + 10 =
  // 110.
  struct Counter {
    std::string last_stage;
    int64_t last_total = 0;
    int64_t base = 0;
  };
  auto counter = std::make_shared<Counter>();
  options.progress = [this, counter](std::string_view stage, const depthruntime::Progress& p) {
    std::lock_guard progress_lock(component_mu_);
    // Extracting changes the status alone. It leaves last_stage as it was, so the runtime's total
    // is added once, when the model stage begins.
    if (stage == "extracting") {
      component_state_.status = "installing";
      return;
    }
    if (stage != counter->last_stage) {
      counter->base += counter->last_total;
      counter->last_stage = std::string(stage);
    }
    counter->last_total = p.total;
    component_state_.status = "downloading";
    component_state_.downloaded_bytes = p.downloaded + counter->base;
  };
  // The previous download, if any, has stored its state and only returns.
  if (download_.joinable()) download_.join();
  download_ = std::jthread([this, download, done, options = std::move(options)] {
    const Clock& clock = c_.clock ? *c_.clock : RealClock();
    // Cancels the download when the limit passes. The sleep runs on the download's context, so it
    // also ends when that context is cancelled.
    std::jthread limit([&clock, download] {
      if (clock.SleepFor(download, kDownloadLimit)) download.Cancel(kErrDeadlineExceeded);
    });
    // Called without the lock, because the progress callback takes it.
    auto installed = Ensure(download, options);
    {
      std::lock_guard end_lock(component_mu_);
      // Cleared in the same locked section that sets the final status, so nobody sees a finished
      // status with a download still marked as running.
      component_cancel_.reset();
      if (installed) {
        component_state_.status = "ready";
        component_state_.downloaded_bytes = component_state_.download_bytes;
        // The order of the branches decides: a finished installation counts as ready even if a
        // cancel came late, and a failure after a cancel or the time limit is a pause, not an
        // error.
        component_state_.error.clear();
      } else if (download.Done()) {
        component_state_.status = "paused";
        component_state_.error = kPausedText;
      } else {
        component_state_.status = "error";
        component_state_.error = "组件安装未完成：" + installed.error().Text();
      }
      *done = true;
      component_cv_.notify_all();
    }
    // Wakes the limit thread. Its destructor joins at the end of this lambda and would otherwise
    // wait out the rest of the two hours.
    download.Cancel();
  });
  return component_state_;
}

// Cancels the download and waits for its thread to store the final state; the wait gives up the
// lock so that the thread can. If the caller's context ends first its error is returned, but the
// cancel stands.
Status Service::PauseComponentDownload(const Context& ctx) {
  std::unique_lock lock(component_mu_);
  if (!component_cancel_) return Ok();
  component_cancel_->Cancel();
  std::shared_ptr<bool> done = component_done_;
  if (!ctx.Wait(component_cv_, lock, [&] { return *done; })) {
    Status why = ctx.Err();
    if (!why) return Fail(why.error());
    return Fail(kErrDeadlineExceeded);
  }
  return Ok();
}

// The flag is set before the pause, so no new download can start between the two. The lock's own
// scope must end first, because PauseComponentDownload takes the same mutex.
Status Service::CloseComponents(const Context& ctx) {
  {
    std::lock_guard lock(component_mu_);
    component_closed_ = true;
  }
  return PauseComponentDownload(ctx);
}

// Makes later status calls choose "cpu" even with a suitable graphics card. The cached state is
// dropped because it may name "cuda"; a running download keeps its state.
void Service::RequireCPUComponents() {
  std::lock_guard lock(component_mu_);
  component_fallback_cpu_ = true;
  if (!component_cancel_) component_state_ = ComponentState{};
}

// Finds the interpreter, tool folder and model runtime for a run, from the environment or from the
// installed components.
zolvex::Result<Service::ComponentRuntime> Service::ResolveRuntime(const Context& ctx,
                                                                  std::string_view platform,
                                                                  std::string_view variant) {
  const std::string python = Trim(c_.getenv(kEnvZolvexDepthPython));
  const std::string tool = Trim(c_.getenv(kEnvZolvexDepthToolDir));
  const std::string runtime = Trim(c_.getenv(kEnvZolvexDepthRuntime));
  // The three variables count only together and only if the interpreter exists. Otherwise they are
  // passed over silently and the installation is used; the other two paths are not checked.
  if (!python.empty() && !tool.empty() && !runtime.empty() && c_.stat(python)) {
    return ComponentRuntime{python, tool, runtime};
  }
  ZX_ASSIGN_OR_RETURN(depthruntime::EnsureOptions options, ComponentOptions(platform, variant));
  // A run must not begin a large download by itself, so only what is already installed will do.
  options.offline = true;
  auto installed = Ensure(ctx, options);
  if (!installed) {
    // Missing CPU components get a text that tells the user what to download. For other variants
    // the original error passes through, so a caller can still recognise kErrNotInstalled.
    if (variant == "cpu" && installed.error().Is(depthruntime::kErrNotInstalled)) {
      return Fail(kNeedCPUComponentsText);
    }
    return Fail(installed.error());
  }
  return ComponentRuntime{installed->python, installed->tool_dir, installed->model_runtime};
}

}  // namespace zolvex::depthcapture
