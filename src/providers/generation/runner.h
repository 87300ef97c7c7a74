// The runners the executor hands a request to, one interface per kind of
// request, each with its one method. The runners themselves belong to the
// areas that speak their providers; the application composes them once and
// hands the executor a `Runners` record of references to them.
//
// A test that needs a runner of its own subclasses the interface, or wraps
// the one it would get (a class that forwards to an inner runner); no
// runner is a function handed in.
//
// Implementations keep no per-call state: any number of task workers may
// call one object at once.
#pragma once

#include <memory>
#include <string_view>

#include "base/kernel/context.h"
#include "base/kernel/error.h"
#include "providers/generation/types.h"

namespace zolvex::generation {

// The managed media service's client (providers/generation/managed/managed_client.h).
class MediaClient;
using ManagedMediaClient = MediaClient;

struct ManagedEnvelope {
  std::shared_ptr<const ManagedMediaClient> client;  // may be null
  bool use = false;  // the request runs on the managed media envelope
};

class VideoRunner {
 public:
  virtual ~VideoRunner() = default;
  virtual Result<JsonMap> RunVideo(const Context& ctx, Input& input) const = 0;
};

// The managed service's image task ("zolvex" credentials).
class ManagedImageRunner {
 public:
  virtual ~ManagedImageRunner() = default;
  virtual Result<JsonMap> RunManagedImage(const Context& ctx, Input& input) const = 0;
};

// The managed service's task on the media envelope's client.
class ManagedVideoRunner {
 public:
  virtual ~ManagedVideoRunner() = default;
  virtual Result<JsonMap> RunManagedVideo(const Context& ctx,
                                          std::shared_ptr<const ManagedMediaClient> client,
                                          Input& input) const = 0;
};

// Whether a managed ("zolvex") configuration runs on the media envelope.
class ManagedEnvelopeChoice {
 public:
  virtual ~ManagedEnvelopeChoice() = default;
  virtual Result<ManagedEnvelope> ChooseEnvelope(const Context& ctx, std::string_view kind,
                                                 const Config& config) const = 0;
};

}  // namespace zolvex::generation
