// What the workflow editor shows: a stored template's definition in
// catalogue terms with every generation step's parameters read back from
// its compiled recipe, and the operation catalogue with this machine's
// channel choices and the entries its media encoder cannot run.
//
// Functions; PresentOperations reads the provider configuration and probes
// ffmpeg on every call. Safe from any thread.
#pragma once

#include <vector>

#include "media/mediatools/tools.h"
#include "workbench/canvasworkflow/catalogue.h"
#include "workbench/canvasworkflow/compile_host.h"
#include "workbench/canvasworkflow/definition.h"
#include "workbench/canvasworkflow/recipe.h"

namespace zolvex::canvasworkflow {

inline constexpr char kNoMediaEncoder[] = "本机媒体编码器不可用，请更新安装版后重试";
inline constexpr char kNoH264Encoder[] = "本机媒体编码器缺少 H.264 编码支持，请更新安装版后重试";

// The definition as the editor shows it; never fails.
Definition EditorDefinition(const RecipesByNode& recipes, const Definition& definition);

// The catalogue with its model, describing and upscale channel options and
// the unavailable reasons of this machine; never fails.
std::vector<Operation> PresentOperations(const CompileHost& host,
                                         const mediatools::ToolEnvironment& tools = {});

}  // namespace zolvex::canvasworkflow
