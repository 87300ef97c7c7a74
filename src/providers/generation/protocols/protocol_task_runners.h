// The declared-protocol task run as the executor and the image runner call
// it: a text, image or audio request whose interface type resolves to a
// declarative or module adapter runs here once the executor's protocol
// choice has picked the adapter, and the image runner hands its Seedream,
// Grok Images and other declared requests to the same run.
//
// Video is left to the video runner, which alone may start a declared video
// task (DeclaredVideoAdapter): it decides first whether the task belongs
// to the managed service or another video family, and hands declared ones
// to the same run, which stores their videos (or, without a file store,
// inlines them after the same check).
//
// Holds its dependencies by reference; they outlive it. Any thread may run
// through it.
#pragma once

#include "providers/generation/protocols/protocol_task_run.h"
#include "providers/generation/runner.h"

namespace zolvex::generation {

class DeclaredProtocolRun final : public DeclaredProtocolRunner {
 public:
  explicit DeclaredProtocolRun(const ProtocolTaskDeps& deps) : deps_(deps) {}
  Result<JsonMap> RunDeclared(const Context& ctx, Input& input) const override;
  Result<JsonMap> RunAdapter(const Context& ctx, const protocol::Adapter& adapter,
                             Input& input) const override;

 private:
  const ProtocolTaskDeps& deps_;
};

}  // namespace zolvex::generation
