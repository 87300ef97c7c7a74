// The client of a speech transcription server: the whisper-compatible
// server on this machine ("/inference") or the managed service's
// "/v1/audio/transcriptions". One multipart request carries a 16 kHz mono
// WAV file and asks for the verbose JSON answer, whose timed segments are
// decoded here and rendered as SRT.
//
// A Client is a value built per task; Transcribe runs on the caller's
// thread, bound to its context. The free functions are pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/kernel/context.h"
#include "base/kernel/environment_names.h"
#include "base/kernel/error.h"
#include "system/outbound/client.h"

namespace zolvex::transcription {

// The audio the managed service accepts in one request.
inline constexpr int64_t kCloudAudioLimit = 26'214'400;

struct Segment {
  int64_t start_ms = 0;
  int64_t end_ms = 0;
  std::string text;
};

struct Transcript {
  std::vector<Segment> segments;
  std::string language;
};

struct Client {
  // Without a trailing "/"; empty means not configured.
  std::string base_url;
  // A 20 min outbound client when absent. Redirects are never followed
  // whatever the client's own rule says.
  std::optional<outbound::HttpClient> http;
  // Empty for the local server; the managed model otherwise, which also
  // selects the cloud form of the request.
  std::string model;
  std::string api_key;

  bool Cloud() const { return !model.empty(); }
  Result<Transcript> Transcribe(const Context& ctx, const std::string& wav_path,
                                std::string_view language) const;
};

// The base address trimmed of blanks and of every trailing "/".
Client NewClient(std::string_view base_url);

// The timed, non-blank segments of a verbose JSON answer (seconds to
// milliseconds, halves away from zero; text trimmed) and its language.
Result<Transcript> DecodeVerboseJSON(std::string_view body);

// "n\nstart --> end\ntext\n\n" per segment, numbered from 1.
std::string BuildSRT(const std::vector<Segment>& segments);

}  // namespace zolvex::transcription
