// Media fixtures made at test time with the real ffmpeg: small clips from
// lavfi sources, so no sample file is kept in the tree.
#pragma once

#include <string>
#include <vector>

namespace zolvex::testing {

// Runs the system ffmpeg ("-y -loglevel error" plus args); aborts the
// calling test's expectations through the returned text: empty on success,
// otherwise ffmpeg's diagnostic.
std::string RunFFmpegForFixture(const std::vector<std::string>& args);

// A clip of `seconds` at size WxH and `fps`, encoded with `vcodec`
// ("libx264", "libx265", ...), with a sine tone when `audio`.
std::string MakeVideoFixture(const std::string& path, double seconds, int width, int height,
                             int fps, const std::string& vcodec, bool audio);

}  // namespace zolvex::testing
