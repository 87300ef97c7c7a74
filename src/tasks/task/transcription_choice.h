// Which server the timeline's "转写字幕" goes to, said before anything is
// sent: the whisper-compatible server of ZADAVU_WHISPER_BASE_URL when it
// is set (the user's own, preferred), else the signed-in managed
// account's first model listed for "audio.transcriptions" with its price
// where the account prices it, else none with what to set. A plain value.
#pragma once

#include <optional>
#include <string>

namespace zolvex::task {

struct TranscriptionChoice {
  std::string service;     // "local", "cloud" or "none"
  std::string model;       // cloud: the model the task is created with
  std::string model_name;  // cloud: its display name, else its id
  // cloud: the quote of one transcription under the model's price table;
  // absent where the account gives no price.
  std::optional<std::string> price_label;
  std::optional<std::string> price_text;
  std::string message;  // none: why, in the user's words
};

}  // namespace zolvex::task
