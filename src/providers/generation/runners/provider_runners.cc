/*
 * Wires the provider runners together and fills the table of pointers the executor reads.
 */
#include "providers/generation/runners/provider_runners.h"

#include <utility>

namespace zolvex::generation {
namespace {

// The declared run serves text tasks too; the streamed post and the
// protocol send are the provider transport's.
TextRunnerPorts TextPortsOver(const DeclaredProtocolRunner& declared) {
  TextRunnerPorts ports = ProviderTextRunnerPorts();
  // Keeps the address, not a copy, so `declared` must outlive every runner that uses these ports.
  ports.declarative = &declared;
  return ports;
}

}  // namespace

// Members initialise in declaration order, whatever the order written here: deps_ must come before
// declared_, which is built from it, and declared_ before text_ports_. A null `upscale` or `erase`
// goes into the table as null.
ProviderRunners::ProviderRunners(ProtocolTaskDeps deps, const UpscaleRunner* upscale,
                                 const SubtitleEraseRunner* erase)
    : deps_(std::move(deps)),
      text_ports_(TextPortsOver(declared_)),
      table_{.text = &text_,
             .agent_tool = &agent_tool_,
             .image = &image_,
             .video = &video_,
             .audio = &audio_,
             .upscale = upscale,
             .subtitle_erase = erase,
             .managed_image = &managed_image_,
             .managed_video = &managed_video_,
             .local_mask_image = &local_mask_,
             .managed_media_envelope = &envelope_,
             .smart_erase_prompt = &smart_erase_prompt_,
             .protocols = &protocols_,
             .declared = &declared_,
             .preparation = &preparation_} {}

}  // namespace zolvex::generation
