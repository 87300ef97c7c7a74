// How the application and the operation session reach the skills library:
// the requirement check of pinned skills, the agents' pinned reads, the
// script proposals and runs of the assistant (ops/skill_scripts.h), the
// market reads (search, release, file; 10 s each) and the publication
// steps, which answer one NotBuilt until publishing is built. Methods of
// Service and OperationSession.
#pragma once

#include "kernel/not_built.h"

namespace zolvex::app {

// Skill publication through the market: not in this build.
inline const Error kErrSkillsMarketNotAvailable = NotBuilt("技能市场");

}  // namespace zolvex::app
