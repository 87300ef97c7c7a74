// The shape an upscale input must have before anything is estimated,
// admitted or sent: one image or one video of the workspace's library, a
// model, and a whole factor from 1 to 4. Refusals are preparation user
// errors (category "invalid_params") with the user's reason and advice.
//
// A pure function; safe from any thread.
#pragma once

#include "base/kernel/error.h"
#include "providers/generation/types.h"

namespace zolvex::generation {

Status ValidateUpscaleInput(const Input& input);

}  // namespace zolvex::generation
