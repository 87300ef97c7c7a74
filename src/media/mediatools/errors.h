// The five kinds of media tool failure. Every error of the media tools that
// is not the context's own, a plain validation text or a file-system error
// wraps one of them, and callers choose their user message by testing the
// kind with Error::Is, never by text.
//
// A kind error reads "<kind text>：<sentence>" with the full-width colon;
// a failed ffmpeg run carries a MediaToolDiagnostic detail.
//
// All values are immutable and safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/kernel/error.h"

namespace zolvex::mediatools {

inline const Error ErrMediaToolUnavailable = Error::New("media tool unavailable");
inline const Error ErrMediaHasNoVideo = Error::New("media has no video track");
inline const Error ErrVideoHasNoAudio = Error::New("video has no audio track");
inline const Error ErrInvalidOrUnsupportedMedia = Error::New("invalid or unsupported media");
inline const Error ErrMediaProcessingFailed = Error::New("media processing failed");

inline constexpr char kToolUnavailableSentence[] = "视频处理工具不可用，请重新安装应用";

// "<kind>：<sentence>", testable as `kind`.
Error KindError(const Error& kind, std::string_view sentence);

// The facts of a failed ffmpeg run.
struct MediaToolDiagnostic {
  Error sentinel;
  std::string summary;
  std::string detail;  // redacted tool output
};

// The error of a failed run: "<kind>：<summary> (<detail>)", or without the
// bracket when the detail is empty. Is(kind) holds; As<MediaToolDiagnostic>
// gives the facts.
Error DiagnosticError(const Error& kind, std::string summary, std::string detail);

}  // namespace zolvex::mediatools
