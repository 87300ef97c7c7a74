// One transcription: the stored medium opened through the caller's
// opener, converted to WAV, sent to the transcription server and returned
// as timed segments with their SRT text. The application builds an
// Executor per task (its opener reaches only the task user's resources).
//
// Run works on the caller's thread, bound to its context; the progress
// function is called on that thread.
#pragma once

#include <boost/json/fwd.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/kernel/context.h"
#include "base/kernel/error.h"
#include "media/mediatools/tools.h"
#include "media/transcription/client.h"
#include "media/transcription/wav.h"

namespace zolvex::transcription {

inline constexpr char kUnreadableMediaMessage[] = "无法读取待转写媒体，可能已被删除";

struct OpenedMedia {
  std::string mime_type;
  std::unique_ptr<MediaStream> content;
};
// Opens a resource by id; any failure answers kUnreadableMediaMessage.
using MediaOpener = std::function<Result<OpenedMedia>(const Context&, std::string_view)>;
using ProgressFunc = std::function<Status(std::string_view stage, int percent)>;

struct TranscriptionResult {
  std::vector<Segment> segments;
  std::string srt;
  std::string language;
};
// {"segments": [{"startMs", "endMs", "text"}], "srt", "language"}.
boost::json::value ResultJson(const TranscriptionResult& result);

struct Executor {
  MediaOpener media;
  // NewClient of an empty address when absent (Transcribe then answers
  // "not configured").
  std::optional<Client> client;
  // Where ffmpeg is looked for.
  mediatools::ToolEnvironment tools;

  zolvex::Result<TranscriptionResult> Run(const Context& ctx, std::string_view resource_id,
                                          std::string_view language,
                                          const ProgressFunc& progress) const;
};

}  // namespace zolvex::transcription
