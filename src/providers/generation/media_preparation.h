// The media preparation of a request before its runner: one class whose
// members the executor calls in the order they are declared, each only
// when the request has work for it and never for a request that resumes a
// provider job (the agent placeholders excepted, which every agent turn
// resolves).
//
// The steps belong to other areas (references, managed uploads, declared
// protocols, agent requests). A subclass overrides those it provides; a step
// left as this base's fails before anything is sent with a
// RequestPreparationError naming it, so nothing is skipped unseen.
//
// The members keep no state of their own; any number of task workers may
// call one object at once.
#pragma once

#include <string_view>

#include "base/kernel/context.h"
#include "base/kernel/error.h"
#include "providers/generation/types.h"

namespace zolvex::generation {

class MediaPreparation {
 public:
  virtual ~MediaPreparation() = default;

  // Whether every reference can travel the way its provider reads it.
  virtual Status ValidateMediaTransport(const Context& ctx, std::string_view user_id,
                                        Input& input) const;
  virtual Status HydrateVideoReferenceMetadata(const Context& ctx, std::string_view user_id,
                                               Input& input) const;
  virtual Status HydrateMedia(const Context& ctx, std::string_view user_id, Input& input) const;
  // The uploads of a managed ("zolvex") request's references.
  virtual Status PrepareZolvexVideoReferences(const Context& ctx, std::string_view user_id,
                                              Input& input) const;
  virtual Status PrepareFullVideoReferences(const Context& ctx, std::string_view user_id,
                                            Input& input) const;
  // The uploads a declared protocol makes itself.
  virtual Status PrepareProtocolMediaUploads(const Context& ctx, std::string_view user_id,
                                             Input& input) const;
  virtual Status ResolveAgentPlaceholders(const Context& ctx, std::string_view user_id,
                                          Input& input) const;
};

}  // namespace zolvex::generation
