// The check, before anything is uploaded or sent, that every reference of a
// request can reach its provider in the form the channel needs. It uses the
// hydration policy, so what passes here is what hydration can produce, and
// it refuses with one error listing every unreachable reference. It changes
// nothing.
#pragma once

#include "base/kernel/context.h"
#include "base/kernel/error.h"
#include "providers/generation/types.h"

namespace zolvex::generation {

// An AppError: 400 "invalid_reference_transport" for a transport map entry
// that is not allowed, 400 "reference_media_requires_url" with
// {"requiredReferences": [...]} for unreachable references, 500 "internal"
// when the reference storage settings cannot be read.
Status ValidateMediaTransport(const Context& ctx, const Input& input);
// The BytePlus Ark video rules alone; nothing for other inputs.
Status ValidateBytePlusVideoTransport(const Context& ctx, const Input& input);

}  // namespace zolvex::generation
