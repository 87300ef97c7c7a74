// Skills as the assistant and outside agents follow them: a pin names one
// stored version of a skill by its id, version id and content hash; a
// pinned version is handed out only while it is enabled, added by the user
// and unchanged, and every byte read from its package is first checked
// against the version's file rows (size, SHA-256, UTF-8). Checked pages are
// kept in a small cache shared by every copy of the service.
//
// Pure types and free functions here; the operations are methods of
// skills::Service (service.h). Safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/kernel/error.h"
#include "store/model/catalogue_records.h"

namespace zolvex::skills {

struct Pin {
  std::string skill_id;
  std::string version_id;
  std::string content_hash;
  std::string skill_name{};  // informative only
  std::string version{};     // informative only

  // The pin without its informative fields; every lookup works on it.
  Pin Identity() const { return Pin{skill_id, version_id, content_hash}; }
  bool operator==(const Pin&) const = default;
};
std::string PinJson(const Pin& pin);

// The form check run before any lookup.
Status ValidatePin(const Pin& pin);

// A path in normal form below "scripts/" or "script/".
bool IsSkillScriptPath(std::string_view path);
// "node", "python3" or "bash" by extension (any case); nullopt without one.
std::optional<std::string> SkillScriptInterpreter(std::string_view path);

struct SkillReadOptions {
  int64_t offset = 0;     // first line wanted, 1-based; 0 and 1 mean line 1
  int64_t limit = 0;      // most lines; <= 0 or >= the line cap: the line cap
  int64_t max_lines = 0;  // <= 0: 2000
  int64_t max_bytes = 0;  // <= 0: 51,200
  bool unpaged = false;   // the whole file, past paging and the cache
};

struct SkillTextPagination {
  int64_t start_line = 0;
  int64_t end_line = 0;
  int64_t total_lines = 0;
  bool truncated = false;
  bool first_line_exceeds_limit = false;
  int64_t first_line_bytes = 0;
};

// A version's file as agents see it.
struct SkillPackageFileItem {
  std::string path;
  std::string kind;
  std::string mime_type;
  int64_t size = 0;
  std::string sha256;
};

struct AgentCatalogItem {
  Pin pin;  // all five fields
  std::string name;
  std::string description;
};

struct AgentResource {
  Pin pin;
  std::string name;
  std::string description;
  std::string version;
  std::string instruction;
  std::optional<SkillTextPagination> pagination;
  std::vector<SkillPackageFileItem> files;
  std::vector<std::string> unsupported_capabilities;
};

struct AgentFile {
  Pin pin;
  SkillPackageFileItem file;
  std::string content;
  std::optional<SkillTextPagination> pagination;
  bool execution_supported = false;
};

std::string AgentCatalogJson(const std::vector<AgentCatalogItem>& items);
std::string AgentResourceJson(const AgentResource& resource);
std::string AgentFileJson(const AgentFile& file);

// A pinned version that passed every check, with its file rows.
struct PinnedPackage {
  model::Skill skill;
  model::SkillVersion version;
  std::vector<model::SkillFile> files;
};

// The requirement words a market release stored with a version names; an
// empty text names none. A release that does not decode, or lacks its
// market skill id or release id, is an error.
Result<std::vector<std::string>> StoredReleaseRequirements(std::string_view release_json);

}  // namespace zolvex::skills
