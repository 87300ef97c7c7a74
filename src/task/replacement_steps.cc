#include "task/replacement_steps.h"

#include <cctype>
#include <cmath>
#include <cstdlib>

#include "kernel/text.h"
#include "procrun/runner.h"

namespace zolvex::task {
namespace {

constexpr size_t kFailureOutputChars = 1200;
constexpr size_t kOutputKept = size_t{4} << 20;

}  // namespace

std::vector<std::string> WithReplacementInputWhitelist(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  out.reserve(args.size() + 4);
  for (const std::string& a : args) {
    if (a == "-i") {
      out.insert(out.end(),
                 {"-protocol_whitelist", "file,pipe", "-format_whitelist", kReplacementDemuxers});
    }
    out.push_back(a);
  }
  return out;
}

Result<std::string> ReplacementCommand(const Context& ctx, std::string_view ffmpeg,
                                       const std::vector<std::string>& args) {
  procrun::Options run;
  run.program = std::string(ffmpeg);
  run.args = WithReplacementInputWhitelist(args);
  run.stdout_cap = 0;
  run.stderr_cap = 0;
  std::string output;
  run.on_output = [&output](procrun::Stream, std::string_view chunk) {
    if (output.size() < kOutputKept) output.append(chunk.substr(0, kOutputKept - output.size()));
  };
  auto outcome = procrun::Run(ctx, run);
  if (!outcome && ctx.Done()) return Fail(ctx.Err().error());
  if (outcome && outcome->Succeeded()) return output;
  const Error cause = outcome ? Error::New(outcome->ExitText()) : outcome.error();
  return Fail(Error::WithIdentity(
      Error::New("人物替换本地处理失败：" + cause.Text() + "：" +
                 TruncateRunes(output, static_cast<int64_t>(kFailureOutputChars))),
      cause));
}

std::vector<int64_t> ShotChangeFrames(std::string_view output, int fps) {
  std::vector<int64_t> frames;
  constexpr std::string_view kMarker = "pts_time:";
  for (size_t at = output.find(kMarker); at != std::string_view::npos;
       at = output.find(kMarker, at + kMarker.size())) {
    size_t end = at + kMarker.size();
    while (end < output.size() &&
           (std::isdigit(static_cast<unsigned char>(output[end])) || output[end] == '.')) {
      ++end;
    }
    const std::string number(output.substr(at + kMarker.size(), end - at - kMarker.size()));
    if (number.empty()) continue;
    char* stop = nullptr;
    const double seconds = std::strtod(number.c_str(), &stop);
    if (stop == number.c_str()) continue;
    frames.push_back(std::llround(seconds * fps));
  }
  return frames;
}

}  // namespace zolvex::task
