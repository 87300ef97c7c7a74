/*
 * Runs one transcription from stored medium to result: open, check the type, convert to WAV,
 * transcribe, build the SRT text. Progress is reported before the conversion, before the upload
 * and before the SRT step, and an error from it ends the run there.
 */
#include "media/transcription/executor.h"

#include <boost/json.hpp>

namespace zolvex::transcription {
namespace {

namespace json = boost::json;

// An empty progress function counts as success, so callers may pass nullptr.
Status Report(const ProgressFunc& progress, std::string_view stage, int percent) {
  return progress ? progress(stage, percent) : Ok();
}

}  // namespace

json::value ResultJson(const TranscriptionResult& result) {
  json::array segments;
  for (const Segment& s : result.segments) {
    segments.push_back(
        json::object{{"startMs", s.start_ms}, {"endMs", s.end_ms}, {"text", s.text}});
  }
  return json::object{
      {"segments", std::move(segments)}, {"srt", result.srt}, {"language", result.language}};
}

zolvex::Result<TranscriptionResult> Executor::Run(const Context& ctx, std::string_view resource_id,
                                                  std::string_view language,
                                                  const ProgressFunc& progress) const {
  if (!media) return Fail(kUnreadableMediaMessage);
  auto opened = media(ctx, resource_id);
  if (!opened || !opened->content) {
    // The opener's own error is not passed on; a cancelled context comes first, so it is not
    // mistaken for a lost medium.
    if (ctx.Done()) return Fail(ctx.Err().error());
    return Fail(kUnreadableMediaMessage);
  }
  const std::string& mime = opened->mime_type;
  if (!mime.starts_with("video/") && !mime.starts_with("audio/")) {
    return Fail("仅支持音视频文件转写");
  }
  ZX_RETURN_IF_ERROR(Report(progress, "等待转写服务", 15));
  ZX_ASSIGN_OR_RETURN(PreparedAudio audio, PrepareWAV(ctx, *opened->content, mime, tools));
  // The source has been converted by now, so it is let go before the long upload.
  opened->content.reset();
  ZX_RETURN_IF_ERROR(Report(progress, "正在转写…", 40));
  const Client used = client ? *client : NewClient("");
  ZX_ASSIGN_OR_RETURN(Transcript got, used.Transcribe(ctx, audio.wav_path(), language));
  ZX_RETURN_IF_ERROR(Report(progress, "整理字幕…", 80));
  TranscriptionResult out;
  // Built before the segments are moved out; afterwards the list could no longer be relied on.
  out.srt = BuildSRT(got.segments);
  out.segments = std::move(got.segments);
  out.language = std::move(got.language);
  return out;
}

}  // namespace zolvex::transcription
