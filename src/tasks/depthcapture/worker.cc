/*
 * Picks the compute device for a depth run and starts the Python children that test it and do the
 * work. ChooseDevice calls the check it is given, and ProbeCUDA fits that role once bound to its
 * paths: exit code 42 becomes an error carrying the identity kErrCUDAUnavailable, which is what
 * turns a failed check into a CPU choice. ProbeCUDA and RunCommand share one pattern: build the
 * environment, fill the options, let PrepareChild have the last word, run, then sort the outcome
 * into success, cancellation or failure. Nothing is kept between calls.
 */
#include "tasks/depthcapture/worker.h"

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <system_error>

#include "base/kernel/environment_names.h"
#include "base/kernel/temp_folder.h"
#include "base/kernel/text.h"
#include "base/kernel/utf8.h"
#include "media/mediatools/tools.h"
#include "system/desktopnet/proxy.h"

namespace zolvex::depthcapture {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr size_t kMaxLine = 64 * 1024;
// Counted in code points, not bytes, so a cut never lands inside a multi-byte character.
constexpr size_t kFailureRunes = 800;

// An entry without '=' is its own name, so LastWins still gives it a key.
std::string EnvName(std::string_view entry) {
  size_t eq = entry.find('=');
  return std::string(entry.substr(0, eq == std::string_view::npos ? entry.size() : eq));
}

// One entry per name, the last occurrence winning, in the order of those
// last occurrences: a child's getenv would otherwise see the first one.
std::vector<std::string> LastWins(const std::vector<std::string>& entries) {
  // The first pass leaves the highest index for each name, the second keeps only the entries at
  // those indexes. {"A=1", "B=2", "A=3"} gives A→2 and B→1, so the result is {"B=2", "A=3"}.
  std::map<std::string, size_t> last;
  for (size_t i = 0; i < entries.size(); ++i) last[EnvName(entries[i])] = i;
  std::vector<std::string> out;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (last[EnvName(entries[i])] == i) out.push_back(entries[i]);
  }
  return out;
}

std::string PathSeparator(std::string_view goos) { return goos == "windows" ? ";" : ":"; }

// A private folder made with mkdtemp in the process temporary folder.
zolvex::Result<std::string> MakeProbeFolder() {
  std::string parent = ProcessTempDir();
  if (parent.empty()) parent = fs::temp_directory_path().string();
  std::string pattern = (fs::path(parent) / "zolvex-depth-cuda-probe-XXXXXX").string();
  // mkdtemp replaces the trailing X characters in place, so after success the pattern itself is
  // the path of the new folder. The caller has to remove it.
  if (::mkdtemp(pattern.data()) == nullptr) return Fail(Error::Errno("mkdtemp"));
  return pattern;
}

// Splits standard output into lines for the callback; an overlong line
// stops the callbacks and the rest is only drained.
class LineSplitter {
 public:
  // Holds a reference to the callback, not a copy: the callable must outlive the splitter.
  explicit LineSplitter(const LineFn& on_line) : on_line_(on_line) {}
  // A partial line stays in buf_ between calls, so a line cut across two chunks is still delivered
  // whole.
  void Feed(std::string_view chunk) {
    if (overflow_) return;
    for (char c : chunk) {
      if (c == '\n') {
        Emit();
        continue;
      }
      // A line of exactly 65536 bytes passes; one more byte before the newline sets the flag. The
      // partial line is dropped, not delivered, and later chunks are ignored.
      if (buf_.size() >= kMaxLine) {
        overflow_ = true;
        buf_.clear();
        return;
      }
      buf_.push_back(c);
    }
  }
  // Delivers a last line that has no newline. Call it once the child has ended, or a line still
  // being written would be split.
  void Finish() {
    if (!overflow_ && !buf_.empty()) Emit();
  }
  bool overflow() const { return overflow_; }

 private:
  void Emit() {
    // Strips one carriage return, so "\r\n" endings reach the callback like "\n". A blank line is
    // delivered as empty text.
    if (!buf_.empty() && buf_.back() == '\r') buf_.pop_back();
    if (on_line_) on_line_(buf_);
    buf_.clear();
  }
  const LineFn& on_line_;
  std::string buf_;
  bool overflow_ = false;
};

}  // namespace

// Compared by identity through Is, so it is still recognised after Error::Wrap has put text in
// front of it.
const Error kErrCUDAUnavailable = Error::New("CUDA 设备或模型前向不可用");

// True for Linux as well: both platforms share the CUDA check and the extra PATH and encoding
// entries of WorkerEnv.
bool WindowsBranch(std::string_view goos) { return goos == "windows" || goos == "linux"; }

std::string UnsupportedPlatformText(std::string_view goos) {
  if (goos == "linux") return "当前版本仅支持 Apple Silicon Mac 和 Linux x64";
  return kUnsupportedPlatformText;
}

std::string MissingKeyText(std::string_view goos) {
  if (goos == "linux") return "Linux 深度处理组件尚未配置可信发布公钥，暂不可用";
  return kMissingKeyText;
}

zolvex::Result<DeviceChoice> ChooseDevice(const Context& ctx, std::string_view goos,
                                          std::string_view goarch, bool gpu_present,
                                          const CUDACheck& cuda_check) {
  if (goos == "darwin" && goarch == "arm64") return DeviceChoice{"mps", "mps", ""};
  if (WindowsBranch(goos) && goarch == "amd64") {
    ZX_RETURN_IF_ERROR(ctx.Err());
    std::string reason = kNoCUDAReason;
    if (gpu_present) {
      // A GPU without a check to run is an error, not a quiet fall to the CPU.
      if (!cuda_check) return Fail("缺少 CUDA 真实模型探针");
      Status checked = cuda_check(ctx);
      if (checked) return DeviceChoice{"cuda", "cuda", ""};
      // Cancellation is tested before the error is classified, so a check cut short by the user is
      // not taken for a missing device and does not start a CPU run.
      if (ctx.Done()) return Fail(ctx.Err().error());
      // Only kErrCUDAUnavailable leads to the CPU. Other failures, such as a broken installation,
      // end the choice with their own error.
      if (!checked.error().Is(kErrCUDAUnavailable)) return Fail(checked.error());
      reason = checked.error().Text();
    }
    return DeviceChoice{"cpu", "cpu", reason};
  }
  return Fail("深度处理暂不支持 " + std::string(goos) + "/" + std::string(goarch));
}

bool HasNVIDIACandidate(const Context& ctx, std::string_view goos, const EnvLookup& env) {
  if (!WindowsBranch(goos)) return false;
  procrun::Options o;
  o.program = "nvidia-smi";
  o.args = {"-L"};
  o.timeout = 3s;
  o.stderr_cap = 4096;
  o.env = procrun::CleanEnvironment(env);
  ConfigureDepthCommand(o);
  auto out = procrun::Run(ctx.WithTimeout(3s), o);
  // Success alone is not enough: the tool must also have listed something. The answer only marks a
  // candidate; the model probe decides whether CUDA is used.
  return out && out->Succeeded() && !Trim(out->out).empty();
}

Error ClassifyWorkerExit(int exit_code, std::string_view output) {
  if (exit_code == kCUDAUnavailableExit) {
    // The text carries the worker's output for the reader, while the identity lets ChooseDevice
    // recognise the case without parsing text.
    return Error::WithIdentity(Error::New(kErrCUDAUnavailable.Text() + ": " + std::string(output)),
                               kErrCUDAUnavailable);
  }
  return Error::New(std::string(output));
}

Status ProbeCUDA(const Context& ctx, const std::string& python, const std::string& tool_dir,
                 const std::string& model_runtime, const ConfigureFn& configure,
                 std::string_view goos) {
  ZX_RETURN_IF_ERROR(ctx.Err());
  ZX_ASSIGN_OR_RETURN(std::string work, MakeProbeFolder());
  // Removes the folder on each return path below. The error_code overload keeps a failed removal
  // from throwing out of the destructor.
  struct Remove {
    std::string dir;
    ~Remove() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } remove{work};
  procrun::Options o;
  o.program = python;
  o.args = {"-m",          "depth_capture.probe", "--device", "cuda", "--runtime-dir",
            model_runtime, "--work-dir",          work};
  o.working_dir = tool_dir;
  o.env = WorkerEnvForPlatform(tool_dir, goos);
  std::string combined;
  o.stdout_cap = 0;
  o.stderr_cap = 0;
  o.on_output = [&combined](procrun::Stream, std::string_view chunk) {
    // Both streams go into one text in the order the chunks arrive. The size is tested before
    // appending, so the last chunk taken may carry the text past 1 MiB.
    if (combined.size() < (size_t{1} << 20)) combined.append(chunk);
  };
  PrepareChild(o, configure);
  auto out = procrun::Run(ctx, o);
  if (!out) {
    if (ctx.Done()) return Fail(ctx.Err().error());
    return Fail(Error::Wrap("无法运行 CUDA 真实模型探针", out.error()));
  }
  // Success is tested before cancellation, so a probe that finished well counts even if the
  // context ended meanwhile.
  if (out->Succeeded()) return Ok();
  if (ctx.Done()) return Fail(ctx.Err().error());
  return Fail(
      Error::Wrap("CUDA 真实模型探针失败", ClassifyWorkerExit(out->exit_code, Trim(combined))));
}

std::vector<std::string> WorkerEnv(const std::string& tool_dir, std::string_view goos,
                                   std::vector<std::string> inherited, const EnvLookup& env) {
  std::vector<std::string> out = std::move(inherited);
  // For a tool_dir of "/rt/worker" this is "/rt", which makes "vda" and "bin" siblings of the
  // worker folder. A trailing slash would make parent_path return "/rt/worker" instead.
  const fs::path parent = fs::path(tool_dir).parent_path();
  out.push_back("PYTORCH_ENABLE_MPS_FALLBACK=1");
  out.push_back(std::string(kEnvZolvexVDASource) + "=" + (parent / "vda").string());
  if (WindowsBranch(goos)) {
    out.push_back("PYTHONIOENCODING=utf-8");
    const std::string path = env ? env(kEnvPath) : std::string();
    // Added after the inherited entries, so this PATH wins over an inherited one in LastWins while
    // keeping its folders at the end.
    out.push_back("PATH=" + (parent / "bin").string() + PathSeparator(goos) + path);
  }
  return out;
}

std::vector<std::string> WorkerEnvForPlatform(const std::string& tool_dir, std::string_view goos,
                                              const EnvLookup& env) {
  std::vector<std::string> inherited = procrun::CleanEnvironment(env);
  if (std::string tmp = ProcessTempDir(); !tmp.empty()) inherited.push_back("TMPDIR=" + tmp);
  std::vector<std::string> list = WorkerEnv(tool_dir, goos, std::move(inherited), env);

  mediatools::ToolEnvironment where;
  where.env = env;
  std::vector<std::string> folders;
  if (auto p = mediatools::ResolveFFprobe(where)) {
    folders.push_back(fs::path(*p).parent_path().string());
  }
  if (auto f = mediatools::ResolveFFmpeg(where)) {
    folders.push_back(fs::path(*f).parent_path().string());
  }
  if (!folders.empty()) {
    std::string remembered;
    std::vector<std::string> kept;
    // All PATH entries are taken out and the last value is remembered; it already starts with the
    // worker's own bin folder where WorkerEnv added one. A single new PATH then puts the tool
    // folders ahead of it.
    for (auto& e : list) {
      if (e.starts_with("PATH=")) {
        remembered = e.substr(5);
      } else {
        kept.push_back(std::move(e));
      }
    }
    std::string path;
    for (const auto& f : folders) path += f + PathSeparator(goos);
    path += remembered;
    kept.push_back("PATH=" + path);
    list = std::move(kept);
  }
  desktopnet::ProxySource proxies;
  proxies.env = env;
  // Appended last, so these assignments replace inherited ones of the same name in LastWins.
  for (auto& e : desktopnet::HTTPSProxyEnvironment(proxies)) list.push_back(std::move(e));
  return LastWins(list);
}

std::string LastRunes(std::string_view text, size_t keep) {
  const size_t runes = RuneCount(text);
  if (runes <= keep) return std::string(text);
  // With 801 code points and keep at 800, skip is 1: one character is stepped over and 800 follow
  // the ellipsis, which is not counted in keep.
  size_t skip = runes - keep, i = 0;
  while (skip > 0 && i < text.size()) {
    size_t len = 1;
    DecodeRune(text, i, len);
    // A reported length of 0 still moves one byte on, so the loop makes progress on malformed
    // text.
    i += len == 0 ? 1 : len;
    --skip;
  }
  return "…" + std::string(text.substr(i));
}

std::string WorkerFailureSummary(std::string_view text) {
  return LastRunes(Trim(text), kFailureRunes);
}

// Each flag and each value is an element of its own, so paths with spaces need no quoting.
std::vector<std::string> WorkerArgs(const std::string& input, const std::string& output_dir,
                                    const std::string& model_runtime, const std::string& device) {
  return {"-m",          "depth_capture",
          input,         "--output-dir",
          output_dir,    "--runtime-dir",
          model_runtime, "--device",
          device,        "--input-size",
          "280",         "--max-resolution",
          "960",         "--output-resolution",
          "source",      "--max-seconds",
          "15",          "--low-percentile",
          "2",           "--high-percentile",
          "98",          "--gamma",
          "1.25"};
}

void ConfigureDepthCommand(procrun::Options& options) { options.stdin_data.reset(); }

// Call it after the options are filled, so that `configure` sees the final values. It replaces the
// default preparation instead of adding to it.
void PrepareChild(procrun::Options& options, const ConfigureFn& configure) {
  if (configure) {
    configure(options);
  } else {
    ConfigureDepthCommand(options);
  }
}

Status RunCommand(const Context& ctx, const std::string& python, const std::string& tool_dir,
                  const std::string& model_runtime, const std::string& device,
                  const std::string& input, const std::string& output_dir, const LineFn& on_line,
                  std::string_view goos, const ConfigureFn& configure) {
  ZX_RETURN_IF_ERROR(ctx.Err());
  procrun::Options o;
  o.program = python;
  o.args = WorkerArgs(input, output_dir, model_runtime, device);
  o.working_dir = tool_dir;
  o.env = WorkerEnvForPlatform(tool_dir, goos);
  o.stdout_cap = 0;
  o.stderr_cap = size_t{1} << 20;
  LineSplitter lines(on_line);
  o.on_output = [&lines](procrun::Stream s, std::string_view chunk) {
    // Standard error is kept out of the line protocol; it is read from the result below if the run
    // fails.
    if (s == procrun::Stream::kStdout) lines.Feed(chunk);
  };
  PrepareChild(o, configure);
  auto out = procrun::Run(ctx, o);
  if (!out) {
    if (ctx.Done()) return Fail(ctx.Err().error());
    return Fail(Error::Wrap("无法启动深度处理组件", out.error()));
  }
  lines.Finish();
  if (out->Succeeded()) {
    // Reported only for a worker that succeeded. If it failed, its own error below says more than
    // the overlong line.
    if (lines.overflow()) return Fail("深度处理组件的输出行过长");
    return Ok();
  }
  if (ctx.Done()) return Fail(ctx.Err().error());
  std::string message = Trim(out->err);
  if (message.empty()) message = out->ExitText();
  // Code 42 has its special meaning only on a CUDA run. On the CPU there is nothing left to fall
  // back to, so the same code stays a plain error.
  if (out->exit_code >= 0 && device == "cuda") {
    return Fail(ClassifyWorkerExit(out->exit_code, message));
  }
  return Fail(message);
}

}  // namespace zolvex::depthcapture
