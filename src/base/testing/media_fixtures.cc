/*
 * Builds ffmpeg command lines for synthetic test clips and runs them, handing failures back as
 * text. MakeVideoFixture assembles inputs, then encoder options, then the output path, and
 * RunFFmpegForFixture puts the global options in front and runs the program to its end.
 */
#include "base/testing/media_fixtures.h"

#include <fmt/format.h>

#include "base/kernel/context.h"
#include "base/procrun/runner.h"

namespace zolvex::testing {

std::string RunFFmpegForFixture(const std::vector<std::string>& args) {
  procrun::Options o;
  o.program = "ffmpeg";
  o.args = {"-nostdin", "-hide_banner", "-loglevel", "error", "-y"};
  o.args.insert(o.args.end(), args.begin(), args.end());
  auto r = procrun::Run(Context::Background(), o);
  // Two kinds of failure: here the run itself gave no result, below ffmpeg ran but did not
  // succeed, and its error output is added.
  if (!r) return r.error().Text();
  if (!r->Succeeded()) return r->ExitText() + ": " + r->err;
  return {};
}

std::string MakeVideoFixture(const std::string& path, double seconds, int width, int height,
                             int fps, const std::string& vcodec, bool audio) {
  std::vector<std::string> args = {
      "-f", "lavfi", "-i", fmt::format("testsrc2=s={}x{}:r={}:d={}", width, height, fps, seconds)};
  // The tone has to be added before the video encoder options: ffmpeg applies options to the next
  // file named, so an input placed after them would take them as its own.
  if (audio) {
    args.insert(args.end(),
                {"-f", "lavfi", "-i", fmt::format("sine=frequency=440:duration={}", seconds),
                 "-c:a", "aac"});
  }
  args.insert(args.end(), {"-c:v", vcodec, "-pix_fmt", "yuv420p"});
  if (vcodec == "libx265")
    args.insert(args.end(), {"-x265-params", "log-level=error", "-tag:v", "hvc1"});
  // Limited to the two encoders known to have this preset; another encoder may reject it.
  if (vcodec == "libx264" || vcodec == "libx265") args.insert(args.end(), {"-preset", "ultrafast"});
  args.push_back(path);
  return RunFFmpegForFixture(args);
}

}  // namespace zolvex::testing
