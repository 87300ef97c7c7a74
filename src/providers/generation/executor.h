// The one entry every generation request of a task runs through. Execute
// settles the mode, compiles the user's prompt template, resolves the
// provider configuration, applies style and capability rules, checks the
// configuration, prepares the reference media exactly once (never for a
// request that resumes an existing provider job) and dispatches by mode to
// a runner.
//
// The runners and the media preparation steps belong to other areas and
// reach the executor as one record of references, `Runners`, which the
// application composes once (generation::ProviderRunners). A runner that
// is missing, or a missing step that has work to do for the request, fails
// before anything is sent with a RequestPreparationError naming it;
// nothing is skipped.
//
// The task's CallRuntime is given to Execute by its caller. The runners and
// preparation steps reach their ports through the Context, as every
// provider call below them does, so Execute places that CallRuntime in the
// context it hands on; one the caller's context held already is shadowed.
//
// Execute runs on the task's worker and blocks until the runner returns;
// it keeps no state and starts no background work. The runners are only
// read.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/kernel/context.h"
#include "base/kernel/error.h"
#include "providers/generation/media_preparation.h"
#include "providers/generation/runner.h"
#include "providers/generation/types.h"

namespace zolvex::generation {

struct CallRuntime;

// References to the runners and steps of one program, which outlive every
// call; a null one is not wired in.
struct Runners {
  const TextRunner* text = nullptr;
  const AgentToolRunner* agent_tool = nullptr;
  const ImageRunner* image = nullptr;
  const VideoRunner* video = nullptr;
  const AudioRunner* audio = nullptr;
  const UpscaleRunner* upscale = nullptr;
  const SubtitleEraseRunner* subtitle_erase = nullptr;
  const ManagedImageRunner* managed_image = nullptr;
  const ManagedVideoRunner* managed_video = nullptr;
  const LocalMaskRunner* local_mask_image = nullptr;
  const ManagedEnvelopeChoice* managed_media_envelope = nullptr;
  const SmartErasePrompt* smart_erase_prompt = nullptr;
  // Asked first for text, image and audio requests; none: no request is
  // declared. A chosen adapter runs through `declared`.
  const ProtocolChoice* protocols = nullptr;
  const DeclaredProtocolRunner* declared = nullptr;
  // The media preparation steps; none: every step with work fails by name.
  const MediaPreparation* preparation = nullptr;
};

// The result map of the runner, unchanged; for a templated text request,
// only when the template's result check passes.
Result<JsonMap> Execute(const Context& ctx, const CallRuntime& runtime, Input input,
                        const Runners& runners);

// The check of a configuration before any media work.
Status ValidatePreparedInput(const Context& ctx, const Input& input);
// "生成任务缺少用户或任务身份" without a user or task id;
// "无法执行生成任务，请重试" without the image, receipt or limits port.
Status RequireTaskRuntime(const CallRuntime& runtime);
// The same for the CallRuntime stored in ctx; "无法执行生成任务，请重试" when
// none is.
Status RequireTaskRuntime(const Context& ctx);
// Canvas text tasks stream when the request and the model both allow it.
void ApplyZadavuTextStreaming(std::string_view task_type, Input& input);
// The error of a runner or preparation step that is not wired in
// ("生成执行步骤未接入：<step>", a RequestPreparationError).
Error RunnerNotConnected(std::string_view step);
// A route that could not be resolved from the local records: a request not
// sent, showing the cause's own text ("系统渠道不存在或已停用").
Error RouteNotSentError(const Error& cause);

}  // namespace zolvex::generation
