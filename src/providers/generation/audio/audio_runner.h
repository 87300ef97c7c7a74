// The runner of audio tasks (speech, dubbing, music). A dubbing request
// must be bound to the voice resolved for its character; then the task goes
// to the managed service's media envelope, to the managed service's older
// speech endpoint, or to the declared protocol of the configuration's
// interface type ("openai-audio" when none is set). Audio leaves the runner
// as a data URL checked by ValidateGeneratedAudio.
//
// The declared protocol run and the reader of the speech event stream
// belong to the declared protocol code and come in as ports; a missing one
// fails with a clear error and sends nothing it would need.
#pragma once

#include <string>
#include <string_view>

#include "base/kernel/context.h"
#include "base/kernel/error.h"
#include "providers/generation/executor.h"
#include "providers/generation/managed/managed_client.h"
#include "providers/generation/types.h"

namespace zolvex::generation {

// Reads a speech event stream body into the audio bytes and their type.
class SpeechEventReader {
 public:
  virtual ~SpeechEventReader() = default;
  virtual zolvex::Result<LegacySpeechReply> ReadSpeechEvents(const Context& ctx,
                                                             std::string_view body) const = 0;
};

// The reader over ReadSpeechAudioEvents.
class SpeechAudioEvents final : public SpeechEventReader {
 public:
  zolvex::Result<LegacySpeechReply> ReadSpeechEvents(const Context& ctx,
                                                     std::string_view body) const override;
};

// Held by reference; they outlive the runner.
struct AudioRunnerPorts {
  // The declared protocol run; null: declared audio tasks fail before
  // sending with "生成执行步骤未接入：declarative_protocol".
  const DeclaredProtocolRunner* declarative = nullptr;
  // Null: a streamed speech reply fails with
  // kErrSpeechEventReaderNotConnected.
  const SpeechEventReader* read_speech_events = nullptr;
};

inline const Error kErrSpeechEventReaderNotConnected =
    Error::New("生成执行步骤未接入：speech_audio_events");

zolvex::Result<JsonMap> RunAudioTask(const Context& ctx, Input& input,
                                     const AudioRunnerPorts& ports);
// The managed service's older speech endpoint.
zolvex::Result<JsonMap> RunLegacyManagedAudio(const Context& ctx, const Input& input,
                                              const AudioRunnerPorts& ports);

class ProviderAudioRunner final : public AudioRunner {
 public:
  explicit ProviderAudioRunner(AudioRunnerPorts ports) : ports_(ports) {}
  zolvex::Result<JsonMap> RunAudio(const Context& ctx, Input& input) const override;

 private:
  AudioRunnerPorts ports_;
};

}  // namespace zolvex::generation
