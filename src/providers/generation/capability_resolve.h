// Capability resolution: finds the capability document that governs a
// request's model (the managed catalogue's versioned entry, the system
// channel's stored document, the request's own, or the protocol's
// defaults), stores its image or video section in the Input and checks the
// task against it. `ApplyStandardCapabilities` is the body of the
// configuration port's `ApplyCapabilities`.
//
// Reads through the repository and the local configuration reader; safe
// from any thread. Only the Input it is given is changed.
#pragma once

#include <functional>
#include <string>

#include "base/kernel/context.h"
#include "base/kernel/error.h"
#include "providers/generation/types.h"
#include "store/repository/core/repository.h"

namespace zolvex::generation {

// The raw bytes of the local model configuration file.
using LocalConfigReader = std::function<Result<std::string>()>;

Status ResolveImageCapability(const repository::Repository& repo, const LocalConfigReader& reader,
                              Input& input);
// Passes the image validation, or its JSON form passes the catalogue's
// image normalisation.
bool ValidVersionedImageCapability(const std::optional<modelcatalog::ImageCapabilityConfig>& image);
Status ValidateResolvedImageCapability(const repository::Repository& repo,
                                       const LocalConfigReader& reader, Input& input);

Status ResolveVideoCapability(const Context& ctx, const repository::Repository& repo,
                              const LocalConfigReader& reader, Input& input);
Status ValidateResolvedVideoCapabilityContext(const Context& ctx,
                                              const repository::Repository& repo,
                                              const LocalConfigReader& reader, Input& input);

// Nothing for a null input or a mode other than "image" and "video".
Status ApplyStandardCapabilities(const Context& ctx, const repository::Repository& repo,
                                 const LocalConfigReader& reader, Input* input);

}  // namespace zolvex::generation
