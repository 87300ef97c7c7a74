// How the application and the operation session reach the skills library:
// the library and its checks built with the service, the agents' pinned reads, the
// script proposals and runs of the assistant (agents/ops/skill_scripts.h), the
// market reads (search, release, file; 10 s each) and the publication
// steps (preparation within a canvas and the status read). Methods of
// Service and OperationSkillPorts.
#pragma once
