#include "media/transcription/wav.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include "base/kernel/run_folder.h"
#include "base/kernel/text.h"
#include "base/procrun/runner.h"

namespace zolvex::transcription {
namespace {

namespace fs = std::filesystem;

constexpr size_t kFailureTail = 400;
// ffmpeg's combined output kept for the failure text.
constexpr size_t kOutputKept = 64 * 1024;

struct ExtRow {
  std::array<std::string_view, 3> prefixes;
  std::string_view ext;
};

constexpr ExtRow kExtRows[] = {
    {{"video/mp4", "audio/mp4", ""}, ".mp4"},
    {{"video/webm", "audio/webm", ""}, ".webm"},
    {{"video/quicktime", "", ""}, ".mov"},
    {{"audio/mpeg", "audio/mp3", ""}, ".mp3"},
    {{"audio/wav", "audio/x-wav", "audio/wave"}, ".wav"},
    {{"audio/flac", "", ""}, ".flac"},
    {{"audio/aac", "", ""}, ".aac"},
    {{"audio/ogg", "video/ogg", ""}, ".ogg"},
};

// The last `n` bytes of s, starting on a character boundary.
std::string_view Tail(std::string_view s, size_t n) {
  if (s.size() <= n) return s;
  size_t start = s.size() - n;
  while (start < s.size() && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) ++start;
  return s.substr(start);
}

Status CopyInto(MediaStream& content, int fd) {
  std::vector<char> buf(64 * 1024);
  for (;;) {
    auto n = content.Read(buf);
    if (!n) return Fail(n.error());
    if (*n == 0) return Ok();
    size_t done = 0;
    while (done < *n) {
      ssize_t w = ::write(fd, buf.data() + done, *n - done);
      if (w < 0) {
        if (errno == EINTR) continue;
        return Fail(Error::Errno());
      }
      done += static_cast<size_t>(w);
    }
  }
}

}  // namespace

PreparedAudio& PreparedAudio::operator=(PreparedAudio&& other) noexcept {
  if (this != &other) {
    Remove();
    folder_ = std::exchange(other.folder_, {});
    wav_path_ = std::exchange(other.wav_path_, {});
  }
  return *this;
}

void PreparedAudio::Remove() {
  if (folder_.empty()) return;
  std::error_code ec;
  fs::remove_all(folder_, ec);
  folder_.clear();
  wav_path_.clear();
}

std::string ExtForMIME(std::string_view mime_type) {
  for (const ExtRow& row : kExtRows) {
    for (std::string_view prefix : row.prefixes) {
      if (!prefix.empty() && mime_type.starts_with(prefix)) return std::string(row.ext);
    }
  }
  return ".bin";
}

Result<PreparedAudio> PrepareWAV(const Context& ctx, MediaStream& content,
                                 std::string_view mime_type,
                                 const mediatools::ToolEnvironment& tools) {
  auto ffmpeg = mediatools::ResolveFFmpeg(tools);
  if (!ffmpeg)
    return Fail(
        Error::WithIdentity(Error::New("音频预处理依赖未安装（需要 ffmpeg）"), ffmpeg.error()));
  auto made = MakeProcessRunFolder("zolvex-whisper-");
  if (!made) return Fail(Error::Wrap("创建临时目录失败", made.error()));
  const std::string folder = *made;
  // From here every way out removes the folder.
  PreparedAudio prepared(folder, (fs::path(folder) / "audio16k.wav").string());

  const std::string input = (fs::path(folder) / ("input" + ExtForMIME(mime_type))).string();
  const int fd = ::open(input.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(Error::Wrap("写入待转写媒体失败", Error::Errno()));
  Status copied = CopyInto(content, fd);
  if (!copied) {
    ::close(fd);
    return Fail(Error::Wrap("读取待转写媒体失败", copied.error()));
  }
  if (::close(fd) != 0) return Fail(Error::Wrap("关闭临时文件失败", Error::Errno()));

  procrun::Options run;
  run.program = *ffmpeg;
  run.args = {"-nostdin",
              "-y",
              "-protocol_whitelist",
              "file,pipe",
              "-format_whitelist",
              kTranscribeDemuxers,
              "-i",
              mediatools::ToolPathArg(input),
              "-vn",
              "-ac",
              "1",
              "-ar",
              "16000",
              "-c:a",
              "pcm_s16le",
              mediatools::ToolPathArg(prepared.wav_path())};
  run.stdout_cap = 0;
  run.stderr_cap = 0;
  std::string output;
  run.on_output = [&output](procrun::Stream, std::string_view chunk) {
    output.append(chunk);
    if (output.size() > 2 * kOutputKept) output.erase(0, output.size() - kOutputKept);
  };
  auto outcome = procrun::Run(ctx, run);
  if (!outcome) {
    if (ctx.Done()) return Fail(ctx.Err().error());
    return Fail(Error::Wrap("音频预处理失败（ffmpeg）", outcome.error()));
  }
  if (!outcome->Succeeded()) {
    std::string text = Trim(output);
    if (text.empty()) text = outcome->ExitText();
    return Fail("音频预处理失败（ffmpeg）: " + std::string(Tail(text, kFailureTail)));
  }
  return prepared;
}

}  // namespace zolvex::transcription
