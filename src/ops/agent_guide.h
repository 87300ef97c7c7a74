// The guide for outside agents: a skill Markdown document compiled into the
// program, the same text that the one-click agent integration installs as a
// skill and that the agent.guide operation publishes.
//
// Pure; safe from any thread. The text is fixed for the life of the program.
#pragma once

#include <string>

namespace zolvex::ops {

struct AgentGuide {
  std::string name;          // "zolvex-canvas"
  std::string version;       // the first 12 characters of content_hash
  std::string content_hash;  // lower-case hexadecimal SHA-256 of text
  std::string text;
};

const AgentGuide& CurrentAgentGuide();

}  // namespace zolvex::ops
