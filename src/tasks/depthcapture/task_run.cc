// One depth capture task: the source checks, the device choice, the work
// folder with its copy of the source, the worker run with its progress and
// the single CPU retry, the frame-rate fix and the save.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cstdio>
#include <system_error>

#include "base/kernel/json.h"
#include "base/kernel/text.h"
#include "media/mediatools/tools.h"
#include "tasks/depthcapture/service.h"
#include "tasks/depthcapture/worker.h"

namespace zolvex::depthcapture {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

// Turns a stored video into a depth preview and files the result under its task. Process drives
// the run: it parses the input, opens the source, settles on a device and its runtime, copies the
// source into a private folder, runs the worker there, then probes and saves the one preview it
// finds. Trouble becomes a stage and message on the tasks port, except that a cancelled context
// returns its own error. Local guard objects own the source body, the folder and the descriptor,
// so their declaration order decides the cleanup order.
constexpr double kMinPreviewFPS = 29.95;

// Deletes the folder tree on scope exit, whichever return is taken. The error_code overload drops
// file system errors instead of throwing them out of a destructor.
class RemoveFolder {
 public:
  explicit RemoveFolder(std::string dir) : dir_(std::move(dir)) {}
  ~RemoveFolder() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

 private:
  std::string dir_;
};

class CloseFd {
 public:
  explicit CloseFd(int fd) : fd_(fd) {}
  ~CloseFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Testing m first keeps a failed probe from being dereferenced. The frame rate is not part of the
// test, since Process treats it separately.
bool Usable(const zolvex::Result<mediatools::MediaMetadata>& m) {
  return m && m->has_video && m->width > 0 && m->height > 0 && m->duration_ms > 0;
}

// Copies the body into a new owner-only file.
Status CopyInto(SourceBody& body, const std::string& path, bool* create_failed) {
  // O_EXCL makes this fail when the name already exists, so nothing is overwritten. It is the one
  // failure that sets create_failed; read, write and close errors leave it false, and Process
  // picks its message by that flag.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    *create_failed = true;
    return Fail(Error::Errno("open"));
  }
  std::vector<char> buf(1 << 16);
  Status st = Ok();
  for (;;) {
    auto n = body.Read(buf);
    if (!n) {
      st = Fail(n.error());
      break;
    }
    if (*n == 0) break;
    size_t off = 0;
    // write may take fewer bytes than offered: if 40,000 of 65,536 go out, the next turn offers
    // the remaining 25,536.
    while (off < *n) {
      ssize_t w = ::write(fd, buf.data() + off, *n - off);
      if (w < 0) {
        if (errno == EINTR) continue;
        st = Fail(Error::Errno("write"));
        break;
      }
      off += static_cast<size_t>(w);
    }
    if (!st) break;
  }
  // The descriptor is closed on success and failure alike, and a close error counts only when
  // nothing failed earlier, so the first error survives.
  if (::close(fd) != 0 && st) st = Fail(Error::Errno("close"));
  return st;
}

}  // namespace

zolvex::Result<std::string> PrepareInput(std::string_view resource_id,
                                         const model::Resource* resource) {
  const std::string id = Trim(resource_id);
  if (id.empty()) return Fail("必须指定待处理视频");
  if (resource == nullptr) return Fail("无法读取待处理视频，可能已被删除");
  if (!std::string_view(resource->mime_type).starts_with("video/")) {
    return Fail("深度动作捕捉仅支持视频资源");
  }
  return WriteJson(json::object{{"resourceId", id}, {"profile", kDefaultProfile}});
}

// A resourceId that is absent, null or blank ends in the same error as one of the wrong type. A
// missing, blank or non-string profile falls back to kDefaultProfile, and other keys are ignored.
zolvex::Result<ParsedInput> ParseInput(std::string_view input_json) {
  auto decoded = ParseJson(input_json);
  if (!decoded || !decoded->is_object()) return Fail(kMissingTaskText);
  const json::object& o = decoded->get_object();
  ParsedInput out;
  if (const json::value* v = o.if_contains("resourceId"); v != nullptr && v->is_string()) {
    out.resource_id = Trim(std::string_view(v->get_string()));
  } else if (v != nullptr && !v->is_null()) {
    return Fail(kMissingTaskText);
  }
  if (const json::value* v = o.if_contains("profile"); v != nullptr && v->is_string()) {
    out.profile = Trim(std::string_view(v->get_string()));
  }
  if (out.resource_id.empty()) return Fail(kMissingTaskText);
  if (out.profile.empty()) out.profile = kDefaultProfile;
  return out;
}

// Re-encodes to 30 fps in a file beside the video and renames it over the original only after
// ffmpeg succeeds. On failure the original stays as it was and a leftover temporary file is
// removed.
Status EnsureMinimumPreviewFPS(const Context& ctx, const std::string& video,
                               const ConfigureFn& configure) {
  ZX_ASSIGN_OR_RETURN(std::string ffmpeg, mediatools::ResolveFFmpeg());
  const std::string temp = video + ".30fps.mp4";
  procrun::Options o;
  o.program = ffmpeg;
  o.args = {"-y",
            "-hide_banner",
            "-loglevel",
            "error",
            "-protocol_whitelist",
            "file,pipe",
            "-i",
            mediatools::ToolPathArg(video),
            "-r",
            "30",
            "-an"};
  for (auto& a : mediatools::PreferredH264VideoArgs(ffmpeg, "", "18", "6M", "10M")) {
    o.args.push_back(std::move(a));
  }
  o.args.insert(o.args.end(), {"-movflags", "+faststart", mediatools::ToolPathArg(temp)});
  o.stdout_cap = 4096;
  o.stderr_cap = 16384;
  PrepareChild(o, configure);
  auto out = procrun::Run(ctx, o);
  std::error_code ec;
  if (!out || !out->Succeeded()) {
    fs::remove(temp, ec);
    if (!out) return Fail(out.error());
    return Fail("ffmpeg: " + FirstNonEmpty({Trim(out->err), out->ExitText()}));
  }
  fs::rename(temp, video, ec);
  if (ec) {
    fs::remove(temp, ec);
    return Fail("重命名预览视频失败");
  }
  return Ok();
}

Status Service::Progress(const model::Task& task, std::string_view stage, int percent) {
  if (!c_.tasks) return Ok();
  return c_.tasks->Progress(task, stage, percent);
}

// Keeps a cancelled run from being recorded as a failed one: the context is tested first and its
// error returned. Otherwise the tasks port decides the return value, so a failure the port accepts
// comes back as success.
Status Service::FailUnlessCanceled(const Context& ctx, const model::Task& task,
                                   std::string_view stage, std::string_view message) {
  if (ctx.Done()) return Fail(ctx.Err().error());
  if (!c_.tasks) return Ok();
  return c_.tasks->Fail(task, stage, message);
}

Status Service::Process(const Context& ctx, const model::Task* task_ptr) {
  if (task_ptr == nullptr) return Fail(kMissingTaskText);
  ZX_RETURN_IF_ERROR(ctx.Err());
  const model::Task& task = *task_ptr;
  auto fail = [&](std::string_view stage, std::string_view message) {
    return FailUnlessCanceled(ctx, task, stage, message);
  };
  if (!Supported(c_.goos, c_.goarch)) {
    return fail("深度处理不可用", UnsupportedPlatformText(c_.goos));
  }
  auto input = ParseInput(task.input_json);
  if (!input) return fail("深度处理失败", input.error().Text());

  constexpr char kUnreadable[] = "无法读取待处理视频，可能已被删除";
  if (!c_.media) return fail("深度处理失败", kUnreadable);
  auto opened = c_.media->Open(task.user_id, input->resource_id);
  if (!opened || !opened->resource || !opened->body) return fail("深度处理失败", kUnreadable);
  // Declared after opened and therefore destroyed before it, so Close still finds a live body on
  // every later return.
  struct CloseBody {
    SourceBody* body;
    ~CloseBody() { body->Close(); }
  } close_body{opened->body.get()};
  const model::Resource& source = *opened->resource;
  if (!std::string_view(source.mime_type).starts_with("video/")) {
    return fail("深度处理失败", "深度动作捕捉仅支持视频资源");
  }
  if (source.duration_ms > kMaxSourceMs) {
    return fail("视频过长", "视频超过 15 秒，请先使用视频剪辑缩短");
  }

  const Clock& clock = c_.clock ? *c_.clock : RealClock();
  const TimePoint started = clock.Now();
  const std::string platform = PlatformID(c_.goos);
  const bool gpu = c_.nvidia && c_.nvidia(ctx);
  std::optional<ComponentRuntime> cuda_paths;
  // cuda_paths is filled before the probe runs, so it can hold a value even when the check fails;
  // that is why the test below looks at device as well.
  auto cuda_check = [&](const Context& check_ctx) -> Status {
    ZX_RETURN_IF_ERROR(Progress(task, "验证 CUDA 深度模型", 2));
    ZX_ASSIGN_OR_RETURN(ComponentRuntime r, ResolveRuntime(check_ctx, platform, "cuda"));
    cuda_paths = r;
    if (!c_.cuda_probe) return Fail("缺少 CUDA 真实模型探针");
    return c_.cuda_probe(check_ctx, r.python, r.tool_dir, r.model_runtime);
  };
  auto choice = ChooseDevice(ctx, c_.goos, c_.goarch, gpu, cuda_check);
  if (!choice) return fail("深度组件不可用", choice.error().Text());
  std::string device = choice->device;
  std::string fallback_reason = choice->fallback_reason;
  ComponentRuntime runtime;
  if (device == "cuda" && cuda_paths) {
    runtime = *cuda_paths;
  } else {
    if (WindowsBranch(c_.goos) && device == "cpu") RequireCPUComponents();
    auto resolved = ResolveRuntime(ctx, platform, choice->variant);
    if (!resolved) return fail("深度组件不可用", resolved.error().Text());
    runtime = *resolved;
  }

  ZX_RETURN_IF_ERROR(ctx.Err());
  ZX_RETURN_IF_ERROR(Progress(task, "准备视频", 8));
  auto work = c_.mkdir_temp("", "zolvex-depth-*");
  if (!work) return fail("深度处理失败", "无法创建安全的临时目录");
  RemoveFolder remove_work(*work);
  const std::string input_path = (fs::path(*work) / "input.mp4").string();
  bool create_failed = false;
  if (Status copied = CopyInto(*opened->body, input_path, &create_failed); !copied) {
    return fail("深度处理失败", create_failed ? "无法准备输入视频" : "读取输入视频失败");
  }
  const std::string output_dir = (fs::path(*work) / "output").string();
  if (::mkdir(output_dir.c_str(), 0700) != 0) return fail("深度处理失败", "无法准备输出目录");

  ZX_RETURN_IF_ERROR(ctx.Err());
  ZX_RETURN_IF_ERROR(Progress(task, "加载深度模型", 15));
  if (device == "cpu") ZX_RETURN_IF_ERROR(Progress(task, "使用 CPU 处理，可能耗时较长", 15));
  // Progress errors are dropped here, so a failed report does not stop a running worker, unlike
  // the checked reports before and after the run.
  LineFn on_line = [&](std::string_view line) {
    if (line.find("[2/3]") != std::string_view::npos) {
      (void)Progress(task, "分析视频", 35);
    } else if (line.find("[3/3]") != std::string_view::npos) {
      (void)Progress(task, "生成结果视频", 82);
    }
  };
  Status ran = c_.run(ctx, runtime.python, runtime.tool_dir, runtime.model_runtime, device,
                      input_path, output_dir, on_line);
  // The retry needs a CUDA run and sets device to cpu, so it happens at most once. Other worker
  // errors and a cancelled context go straight to the failure handling below.
  if (!ran && !ctx.Done() && ran.error().Is(kErrCUDAUnavailable) && device == "cuda") {
    RequireCPUComponents();
    device = "cpu";
    fallback_reason = ran.error().Text();
    ZX_RETURN_IF_ERROR(Progress(task, "CUDA 设备故障，改用 CPU（可能耗时较长）", 15));
    auto cpu = ResolveRuntime(ctx, platform, "cpu");
    if (!cpu) return fail("深度组件不可用", cpu.error().Text());
    runtime = *cpu;
    std::error_code ec;
    // The CPU run must start with an empty folder; a preview left by the CUDA attempt could be
    // counted with the new one and break the exactly-one rule below.
    fs::remove_all(output_dir, ec);
    if (ec) return fail("深度处理失败", "无法清理未完成的 CUDA 输出");
    if (::mkdir(output_dir.c_str(), 0700) != 0) return fail("深度处理失败", "无法重新准备输出目录");
    ran = c_.run(ctx, runtime.python, runtime.tool_dir, runtime.model_runtime, device, input_path,
                 output_dir, on_line);
  }
  if (!ran) {
    if (ctx.Done()) return Fail(ctx.Err().error());
    return fail("深度处理失败", WorkerFailureSummary(ran.error().Text()));
  }

  ZX_RETURN_IF_ERROR(ctx.Err());
  std::vector<std::string> previews;
  std::error_code list_ec;
  // If the folder cannot be opened, the error_code form yields an empty range, so the count below
  // is 0 and the run fails there.
  for (const auto& e : fs::directory_iterator(output_dir, list_ec)) {
    if (e.path().filename().string().ends_with(kPreviewSuffix)) previews.push_back(e.path());
  }
  if (previews.size() != 1) return fail("输出校验失败", "深度处理组件没有生成有效的视频文件");
  const std::string preview = previews[0];
  ZX_RETURN_IF_ERROR(Progress(task, "保存到素材库", 92));
  struct stat st {};
  if (::stat(preview.c_str(), &st) != 0) return fail("输出校验失败", "无法读取生成的视频文件");
  if (st.st_size < 1) return fail("输出校验失败", "生成的视频文件为空");
  ZX_RETURN_IF_ERROR(ctx.Err());
  auto probed = c_.probe_output(ctx, preview);
  if (!Usable(probed)) return fail("输出校验失败", "无法读取深度结果视频的实际尺寸和时长");
  mediatools::MediaMetadata meta = *probed;
  // A 24 fps preview is re-encoded, while one at 29.97 passes and stays untouched. An fps of 0
  // skips the step.
  if (meta.fps > 0 && meta.fps < kMinPreviewFPS) {
    // A failed conversion or an unusable second probe does not fail the task; meta then keeps the
    // first probe's values.
    if (EnsureMinimumPreviewFPS(ctx, preview, c_.configure)) {
      auto again = c_.probe_output(ctx, preview);
      if (Usable(again)) meta = *again;
    }
  }
  CloseFd file(::open(preview.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return fail("输出校验失败", "无法读取生成的视频文件");
  // The conversion may have replaced the file since the first stat, so the size handed to
  // SaveVideo is taken from the very descriptor that is passed along.
  struct stat fst {};
  if (::fstat(file.get(), &fst) != 0 || fst.st_size < 1) {
    return fail("输出校验失败", "生成的视频文件为空");
  }
  if (!c_.media) return fail("保存结果失败", "素材库不可用");
  // The key depends on the task id alone, such as depth:T-1, which lets a media port recognise a
  // repeated run and return the earlier save.
  auto saved = c_.media->SaveVideo(task.user_id, kResultFileName, fst.st_size, meta.width,
                                   meta.height, meta.duration_ms, file.get(), "depth:" + task.id);
  if (!saved) return fail("保存结果失败", saved.error().Text());

  Result result;
  result.resource_id = saved->id;
  result.size = saved->size;
  result.duration_ms = saved->duration_ms;
  result.width = saved->width;
  result.height = saved->height;
  result.fps = meta.fps;
  result.device = device;
  result.fallback_reason = fallback_reason;
  result.processing_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock.Now() - started).count();
  ZX_RETURN_IF_ERROR(ctx.Err());
  if (!c_.tasks) return Ok();
  return c_.tasks->Complete(task, result);
}

}  // namespace zolvex::depthcapture
