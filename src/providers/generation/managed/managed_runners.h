// The managed service's runners of the executor: the image task and the
// video task on the media envelope, the decision whether a managed
// configuration runs on that envelope at all, and the prompt of a smart
// erase. Stateless; any thread may call them.
#pragma once

#include "providers/generation/runner.h"

namespace zolvex::generation {

class ManagedImageTask final : public ManagedImageRunner {
 public:
  Result<JsonMap> RunManagedImage(const Context& ctx, Input& input) const override;
};

class ManagedVideoTask final : public ManagedVideoRunner {
 public:
  Result<JsonMap> RunManagedVideo(const Context& ctx,
                                  std::shared_ptr<const ManagedMediaClient> client,
                                  Input& input) const override;
};

// Leaves the client it asked in the decision, so the runner that follows
// reuses its discovery.
class ManagedEnvelopeDecision final : public ManagedEnvelopeChoice {
 public:
  Result<ManagedEnvelope> ChooseEnvelope(const Context& ctx, std::string_view kind,
                                         const Config& config) const override;
};

class SmartEraseSpecPrompt final : public SmartErasePrompt {
 public:
  std::string ErasePrompt(const SubtitleEraseOptions& options,
                          std::string_view model) const override;
};

}  // namespace zolvex::generation
