// Every runner of the provider road, composed once. The members are built
// in the order they are declared, each after the members it holds a
// reference to, so nothing is read before it exists; the executor's record
// of references is made last, over all of them. What runs a request can be
// read here: the protocol choice first, then the mode's runner and the
// steps it holds.
//
// Built once by the application and then only read; any number of task
// workers may run through it at once. Neither copied nor moved: the members
// refer to each other.
#pragma once

#include "providers/generation/audio/audio_runner.h"
#include "providers/generation/executor.h"
#include "providers/generation/image/image_runner.h"
#include "providers/generation/image/local_mask.h"
#include "providers/generation/managed/managed_runners.h"
#include "providers/generation/protocol_choice.h"
#include "providers/generation/protocols/protocol_task_run.h"
#include "providers/generation/protocols/protocol_task_runners.h"
#include "providers/generation/runners/provider_preparation.h"
#include "providers/generation/text/text_runners.h"
#include "providers/generation/video/video_runner.h"

namespace zolvex::generation {

class ProviderRunners {
 public:
  // `upscale` and `erase` run on the managed service's tasks, which the
  // application owns; they outlive this. Null: such requests fail by name.
  explicit ProviderRunners(ProtocolTaskDeps deps, const UpscaleRunner* upscale = nullptr,
                           const SubtitleEraseRunner* erase = nullptr);
  ProviderRunners(const ProviderRunners&) = delete;
  ProviderRunners& operator=(const ProviderRunners&) = delete;

  // The executor's record over the members.
  const Runners& Table() const { return table_; }

 private:
  const ProtocolTaskDeps deps_;
  const ProviderMediaPreparation preparation_;
  const RegistryProtocolChoice protocols_;
  const DeclaredProtocolRun declared_{deps_};
  const ManagedImageTask managed_image_;
  const ManagedVideoTask managed_video_;
  const ManagedEnvelopeDecision envelope_;
  const SmartEraseSpecPrompt smart_erase_prompt_;
  const TextRunnerPorts text_ports_;
  const ProviderTextRunner text_{text_ports_};
  const ProviderAgentToolRunner agent_tool_{text_ports_};
  const ProviderImageRunner image_{{.managed_image = &managed_image_, .declared = &declared_}};
  const LocalMaskRepaint local_mask_;
  const ManagedLegacyVideo legacy_video_;
  const SeedancePlanVideo seedance_plan_;
  const SeedanceVideos seedance_videos_;
  const DeclaredVideoAdapter declared_video_{deps_};
  const ProviderVideoRunner video_{{.managed_media_envelope = &envelope_,
                                    .managed_video = &managed_video_,
                                    .managed_legacy_video = &legacy_video_,
                                    .protocol_adapter_task = &declared_video_,
                                    .seedance_agent_plan = &seedance_plan_,
                                    .seedance_videos = &seedance_videos_}};
  const SpeechAudioEvents speech_events_;
  const ProviderAudioRunner audio_{
      {.declarative = &declared_, .read_speech_events = &speech_events_}};
  const Runners table_;
};

}  // namespace zolvex::generation
