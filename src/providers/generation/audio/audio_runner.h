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

#include <functional>
#include <string>
#include <string_view>

#include "base/kernel/context.h"
#include "base/kernel/error.h"
#include "providers/generation/executor.h"
#include "providers/generation/managed/managed_client.h"
#include "providers/generation/types.h"

namespace zolvex::generation {

// Reads a speech event stream body into the audio bytes and their type.
using SpeechEventReader =
    std::function<zolvex::Result<LegacySpeechReply>(const Context& ctx, std::string_view body)>;

struct AudioRunnerPorts {
  // The declared protocol run; absent: declared audio tasks fail before
  // sending with "生成执行步骤未接入：declarative_protocol".
  RunnerFn declarative;
  // Absent: a streamed speech reply fails with
  // kErrSpeechEventReaderNotConnected.
  SpeechEventReader read_speech_events;
};

inline const Error kErrSpeechEventReaderNotConnected =
    Error::New("生成执行步骤未接入：speech_audio_events");

zolvex::Result<JsonMap> RunAudioTask(const Context& ctx, Input& input,
                                     const AudioRunnerPorts& ports);
// The managed service's older speech endpoint.
zolvex::Result<JsonMap> RunLegacyManagedAudio(const Context& ctx, const Input& input,
                                              const AudioRunnerPorts& ports);

// Sets `audio`; the other entries stay as they are. Without a reader of
// its own the runner reads speech event streams with ReadSpeechAudioEvents.
void FillAudioRunner(Runners& runners, AudioRunnerPorts ports);

}  // namespace zolvex::generation
