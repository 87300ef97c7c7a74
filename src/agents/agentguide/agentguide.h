// The guide for outside agents: a skill Markdown document compiled into the
// program. The one-click connection installs it as the "zolvex-canvas"
// skill of Codex and Claude Code, and the agent.guide operation returns it.
//
// Pure; safe from any thread. The text is fixed for the life of the program.
#pragma once

#include <string>

namespace zolvex::agentguide {

inline constexpr char kSkillName[] = "zolvex-canvas";

struct Guide {
  std::string name;          // "zolvex-canvas"
  std::string version;       // the first 12 characters of content_hash
  std::string content_hash;  // lower-case hexadecimal SHA-256 of text
  std::string text;
};

// SHA-256 of the guide text, 64 lower-case hexadecimal characters.
std::string ContentHash();
Guide Current();
// The guide text alone.
const std::string& Text();

}  // namespace zolvex::agentguide
