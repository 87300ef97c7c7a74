// Audio tasks (speech, dubbing with reference material, music with lyrics)
// on the managed service's "managed-media-v1" envelope: the request is
// checked against the audio capability the service's discovery declares
// for the model, the operation is chosen and the options object is built
// from the configuration's audio settings before one task is submitted.
//
// Every refusal happens before anything is sent and is a
// RequestPreparationError telling the user what to change; only the state
// port's own error is returned as it came.
#pragma once

#include <memory>

#include "base/kernel/context.h"
#include "base/kernel/error.h"
#include "providers/generation/managed/managed_client.h"
#include "providers/generation/types.h"

namespace zolvex::generation {

// A task whose submission went out in an earlier run only resumes waiting
// for it: no discovery and no checks.
zolvex::Result<JsonMap> RunManagedAudioTask(const Context& ctx,
                                            std::shared_ptr<const MediaClient> client,
                                            const Input& input);

}  // namespace zolvex::generation
