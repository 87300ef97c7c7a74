// Reading a skill's SKILL.md: optional YAML front matter between two "---"
// lines (name, description, version, metadata.version), with the first
// level-1 heading and the first paragraph of the body as fallbacks. A
// technical name (letters, digits, "-", "." and "_") whose body opens with a
// Chinese title is shown under that title.
//
// Pure; safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zolvex::skillhub {

struct SkillMarkdownMetadata {
  std::string name;            // the display name
  std::string technical_name;  // the front matter's name, trimmed
  std::string description;
  std::string version;
  bool malformed_frontmatter = false;  // a "---" block that never closed
};

// Never fails: any bytes give a result, possibly with empty fields.
SkillMarkdownMetadata ParseSkillMarkdown(std::string_view markdown);

// At most limit code points: a longer text keeps limit - 1 of them, trimmed,
// and ends in "…".
std::string FitSkillRunes(std::string_view text, size_t limit);

// The first level-1 heading outside code fences, closing "#"s removed;
// empty when there is none.
std::string FirstMarkdownTitle(std::string_view body);

}  // namespace zolvex::skillhub
