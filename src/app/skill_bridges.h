// How the application and the operation session reach the skills library:
// the requirement check of pinned skills, the agents' pinned reads, the
// market reads (search, release, file; 10 s each) and the publication
// steps (preparation within a canvas and the status read). Methods of
// Service and OperationSession.
#pragma once

#include "kernel/not_built.h"

namespace zolvex::app {

// Script proposals and runs through the skill operations: not in this
// build.
inline const Error kErrSkillScriptOpsNotAvailable = NotBuilt("技能脚本运行");

}  // namespace zolvex::app
