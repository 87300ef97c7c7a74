// How the application and the operation session reach the skills library:
// the requirement check of pinned skills, the agents' pinned reads and the
// parts that wait for the skills market client, which answer one NotBuilt
// until that client is built. Methods of Service and OperationSession.
#pragma once

#include "kernel/not_built.h"

namespace zolvex::app {

// The skills market reads and publication: not in this build.
inline const Error kErrSkillsMarketNotAvailable = NotBuilt("技能市场");
// Script proposals and runs through the skill operations: not in this
// build.
inline const Error kErrSkillScriptOpsNotAvailable = NotBuilt("技能脚本运行");

}  // namespace zolvex::app
