// The audio a transcription server receives: the user's medium copied into
// a private working folder ("zolvex-whisper-*", 0700, in TMPDIR) and
// converted by ffmpeg into 16 kHz mono 16-bit PCM WAV. ffmpeg may read
// only that local file through the demuxers of the audio and video types
// we accept, so an uploaded playlist cannot make it open other files or
// fetch addresses.
//
// Everything here runs on the caller's thread; the ffmpeg run is bound to
// the context. The folder lives as long as the PreparedAudio value.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "base/kernel/context.h"
#include "base/kernel/error.h"
#include "media/mediatools/tools.h"

namespace zolvex::transcription {

// The bytes of one stored medium, read once from the start.
class MediaStream {
 public:
  virtual ~MediaStream() = default;
  // Up to out.size() bytes; 0 at the end.
  virtual Result<size_t> Read(std::span<char> out) = 0;
};

// The converted audio and its working folder, removed with everything in
// it when the value goes.
class PreparedAudio {
 public:
  PreparedAudio() = default;
  PreparedAudio(std::string folder, std::string wav_path)
      : folder_(std::move(folder)), wav_path_(std::move(wav_path)) {}
  ~PreparedAudio() { Remove(); }
  PreparedAudio(PreparedAudio&& other) noexcept { *this = std::move(other); }
  PreparedAudio& operator=(PreparedAudio&& other) noexcept;
  PreparedAudio(const PreparedAudio&) = delete;
  PreparedAudio& operator=(const PreparedAudio&) = delete;

  const std::string& wav_path() const { return wav_path_; }
  const std::string& folder() const { return folder_; }
  void Remove();

 private:
  std::string folder_;
  std::string wav_path_;
};

// ".mp4", ".webm", ".mov", ".mp3", ".wav", ".flac", ".aac", ".ogg" by the
// beginning of the MIME type (letter case kept), else ".bin".
std::string ExtForMIME(std::string_view mime_type);

// The demuxers ffmpeg may use on a medium to be transcribed.
inline constexpr char kTranscribeDemuxers[] = "mov,matroska,avi,mp3,wav,flac,aac,ogg";

Result<PreparedAudio> PrepareWAV(const Context& ctx, MediaStream& content,
                                 std::string_view mime_type,
                                 const mediatools::ToolEnvironment& tools = {});

}  // namespace zolvex::transcription
