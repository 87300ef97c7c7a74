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
#include <string>
#include <string_view>

#include "base/kernel/context.h"
#include "base/kernel/error.h"
#include "providers/generation/types.h"

namespace zolvex::protocol {
class Adapter;
}

namespace zolvex::generation {

// The managed media service's client (providers/generation/managed/managed_client.h).
class MediaClient;
using ManagedMediaClient = MediaClient;

struct ManagedEnvelope {
  std::shared_ptr<const ManagedMediaClient> client;  // may be null
  bool use = false;  // the request runs on the managed media envelope
};

class TextRunner {
 public:
  virtual ~TextRunner() = default;
  virtual Result<JsonMap> RunText(const Context& ctx, Input& input) const = 0;
};

// A text request carrying agent turns.
class AgentToolRunner {
 public:
  virtual ~AgentToolRunner() = default;
  virtual Result<JsonMap> RunAgentTool(const Context& ctx, Input& input) const = 0;
};

class ImageRunner {
 public:
  virtual ~ImageRunner() = default;
  virtual Result<JsonMap> RunImage(const Context& ctx, Input& input) const = 0;
};

class VideoRunner {
 public:
  virtual ~VideoRunner() = default;
  virtual Result<JsonMap> RunVideo(const Context& ctx, Input& input) const = 0;
};

class AudioRunner {
 public:
  virtual ~AudioRunner() = default;
  virtual Result<JsonMap> RunAudio(const Context& ctx, Input& input) const = 0;
};

class UpscaleRunner {
 public:
  virtual ~UpscaleRunner() = default;
  virtual Result<JsonMap> RunUpscale(const Context& ctx, Input& input) const = 0;
};

class SubtitleEraseRunner {
 public:
  virtual ~SubtitleEraseRunner() = default;
  virtual Result<JsonMap> RunSubtitleErase(const Context& ctx, Input& input) const = 0;
};

// The prompt of the smart-erase mode the options and model choose, for a
// request that brings none.
class SmartErasePrompt {
 public:
  virtual ~SmartErasePrompt() = default;
  virtual std::string ErasePrompt(const SubtitleEraseOptions& options,
                                  std::string_view model) const = 0;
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

// The local repaint of an image request: it derives a request of its own
// and hands it to `configured`, the executor's run of a configured request.
class LocalMaskRunner {
 public:
  virtual ~LocalMaskRunner() = default;
  virtual Result<JsonMap> RunLocalMask(const Context& ctx, const ImageRunner& configured,
                                       Input& input) const = 0;
};

// The run of a request by a declared protocol adapter.
class DeclaredProtocolRunner {
 public:
  virtual ~DeclaredProtocolRunner() = default;
  // By the adapter the request's interface type names.
  virtual Result<JsonMap> RunDeclared(const Context& ctx, Input& input) const = 0;
  // By the given adapter.
  virtual Result<JsonMap> RunAdapter(const Context& ctx, const protocol::Adapter& adapter,
                                     Input& input) const = 0;
};

// Which declared protocol serves a text, image or audio request: the
// executor asks before the mode's own runner, and the adapter chosen runs
// the request in its place. Video is the video runner's to decide, since a
// managed or Seedance task must not be taken by a declaration.
class ProtocolChoice {
 public:
  virtual ~ProtocolChoice() = default;
  // Null leaves the request to its mode's runner.
  virtual std::shared_ptr<const protocol::Adapter> ChooseProtocol(const Context& ctx,
                                                                  const Input& input) const = 0;
};

}  // namespace zolvex::generation
