// The depth worker's side: its command line and output protocol, the
// environment it and the CUDA probe run in, how the compute device is
// chosen ("mps" on an Apple silicon Mac; "cuda" on Windows and Linux when an
// NVIDIA GPU is present and the runtime's real-model probe passes; "cpu"
// otherwise), how a worker or probe exit is classified, and how a worker's
// error text is shortened for the task.
//
// Every child goes through procrun: an argument vector, a process group of
// its own ended whole on cancellation, stdin from /dev/null and an explicit
// environment. The worker gets a cleaned environment (procrun's
// CleanEnvironment with TMPDIR) plus its own entries and the HTTPS proxy
// assignments, never the whole desktop environment with its tokens.
//
// Stateless; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/kernel/env.h"
#include "tasks/depthcapture/service.h"

namespace zolvex::depthcapture {

// "CUDA 设备或模型前向不可用"; errors wrapping it lead to the CPU.
extern const Error kErrCUDAUnavailable;
inline constexpr int kCUDAUnavailableExit = 42;
inline constexpr char kNoCUDAReason[] = "未检测到可用的 NVIDIA CUDA 设备";

struct DeviceChoice {
  std::string variant;
  std::string device;
  std::string fallback_reason;
};
using CUDACheck = std::function<Status(const Context&)>;
zolvex::Result<DeviceChoice> ChooseDevice(const Context& ctx, std::string_view goos,
                                          std::string_view goarch, bool gpu_present,
                                          const CUDACheck& cuda_check);

// Runs "nvidia-smi -L" (3 s) from the search path of `env`; false on any
// problem and on platforms without the CUDA branch.
bool HasNVIDIACandidate(const Context& ctx, std::string_view goos,
                        const EnvLookup& env = ProcessEnv());

Status ProbeCUDA(const Context& ctx, const std::string& python, const std::string& tool_dir,
                 const std::string& model_runtime, const ConfigureFn& configure,
                 std::string_view goos);

// 42: wraps kErrCUDAUnavailable ("CUDA 设备或模型前向不可用: <output>"); any
// other code: a plain error with the output as its text.
Error ClassifyWorkerExit(int exit_code, std::string_view output);

// The base list: `inherited`, then the worker's own entries.
std::vector<std::string> WorkerEnv(const std::string& tool_dir, std::string_view goos,
                                   std::vector<std::string> inherited, const EnvLookup& env);
// The complete environment of the worker and the probe: the cleaned
// desktop environment, the worker's entries, the media tools' folders first
// on PATH, the proxy assignments; one entry per name, the last one winning.
std::vector<std::string> WorkerEnvForPlatform(const std::string& tool_dir, std::string_view goos,
                                              const EnvLookup& env = ProcessEnv());

// Trimmed; past 800 code points, "…" and the last 800.
std::string WorkerFailureSummary(std::string_view text);
// The text itself, or past `keep` code points "…" and the last `keep`.
std::string LastRunes(std::string_view text, size_t keep);

// The worker's arguments after the interpreter.
std::vector<std::string> WorkerArgs(const std::string& input, const std::string& output_dir,
                                    const std::string& model_runtime, const std::string& device);

// The default preparation of a child: nothing to add to procrun's own
// (stdin /dev/null, own process group killed whole on cancellation).
void ConfigureDepthCommand(procrun::Options& options);
// Applies `configure`, or ConfigureDepthCommand without one.
void PrepareChild(procrun::Options& options, const ConfigureFn& configure);

// Runs the worker; each standard-output line (up to 64 KiB; past that
// reading stops with an error and the rest is drained) goes to `on_line`.
Status RunCommand(const Context& ctx, const std::string& python, const std::string& tool_dir,
                  const std::string& model_runtime, const std::string& device,
                  const std::string& input, const std::string& output_dir, const LineFn& on_line,
                  std::string_view goos, const ConfigureFn& configure);

// Re-encodes the video at 30 frames per second in place (through
// "<video>.30fps.mp4", removed on failure).
Status EnsureMinimumPreviewFPS(const Context& ctx, const std::string& video,
                               const ConfigureFn& configure);

}  // namespace zolvex::depthcapture
