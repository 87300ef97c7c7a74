// The skill operations: the installed skills and their pinned versions, the
// public skills market and the private drafts and market submissions. Each
// handler decodes and bounds its parameters, finds its port on the bound
// domain, calls it once and maps its error.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agents/ops/registry.h"
#include "base/kernel/error.h"

namespace zolvex::ops {

// A pinned skill version as callers name it.
struct SkillPinRef {
  std::string skill_id;
  std::string version_id;
  std::string content_hash;
  std::string skill_name;
  std::string version;
};

struct SkillCatalogEntry {
  std::string skill_id;    // the pin's skill id, the catalogue's order
  boost::json::value pin;  // the pin as published
  std::string name;
  std::string description;
};

// Lines of a pinned text: offset is the first line (1-based; 0 and 1 read
// from the start), limit the most lines (0: as many as the reader allows).
struct SkillReadRange {
  int64_t offset = 0;
  int64_t limit = 0;
};

class SkillCatalog {
 public:
  virtual ~SkillCatalog() = default;
  // The user's installed skills sorted by skill id.
  virtual Result<std::vector<SkillCatalogEntry>> ReadSkillCatalog(std::string_view user_id) = 0;
};

class SkillResources {
 public:
  virtual ~SkillResources() = default;
  // The pinned version's resource and one of its package files, as JSON.
  virtual Result<std::string> ReadPinnedSkill(std::string_view user_id, const SkillPinRef& pin,
                                              const SkillReadRange& range) = 0;
  virtual Result<std::string> ReadPinnedSkillFile(std::string_view user_id, const SkillPinRef& pin,
                                                  std::string_view path,
                                                  const SkillReadRange& range) = 0;
};

// The public market's reads, as JSON; a failure of the market carries the
// operation error of MapSkillMarketError.
class SkillMarketDiscovery {
 public:
  virtual ~SkillMarketDiscovery() = default;
  virtual Result<std::string> SearchSkillMarket(std::string_view query, int page,
                                                int page_size) = 0;
  virtual Result<std::string> GetSkillMarketRelease(std::string_view market_skill_id,
                                                    std::string_view release_id) = 0;
  virtual Result<std::string> ReadSkillMarketFile(std::string_view market_skill_id,
                                                  std::string_view release_id,
                                                  std::string_view path, int64_t offset,
                                                  int64_t limit) = 0;
};

struct SkillDraftRequest {
  std::string name;
  std::string description;
  std::string instruction;
};

struct SkillPublicationRequest {
  std::string skill_id{};
  std::string zadavu_id{};
  boost::json::value metadata{};
  std::string publication_target{};
  std::string market_skill_id{};
};

class SkillPublishing {
 public:
  virtual ~SkillPublishing() = default;
  // The created skill item as JSON.
  virtual Result<std::string> CreateSkillDraft(std::string_view user_id,
                                               const SkillDraftRequest& draft) = 0;
  // The publish plan as JSON.
  virtual Result<std::string> PrepareSkillPublication(std::string_view user_id,
                                                      const SkillPublicationRequest& request) = 0;
  virtual Result<std::string> SkillPublicationStatus(std::string_view user_id,
                                                     std::string_view plan_id) = 0;
};

// A script run as the assistant asks for it.
struct SkillScriptRunParams {
  std::string zadavu_id;
  SkillPinRef pin;
  std::string script_path;
  std::vector<std::string> args;
  std::string stdin_text;
  int64_t timeout_sec = 0;
  bool use_workspace_output_dir = false;
  std::string note;
};

class SkillScriptExecutor {
 public:
  virtual ~SkillScriptExecutor() = default;
  // Runs the script at once or stores it as a proposal for the user to
  // confirm; the answer object as JSON.
  virtual Result<std::string> ProposeOrRunScript(const Context& ctx, std::string_view user_id,
                                                 std::string_view turn_id,
                                                 const SkillScriptRunParams& run) = 0;
};

// The operation error of a market refusal: the code follows the status, the
// message is the market's (its reason when empty), the details carry
// upstreamStatus and, when given, retryAfter.
zolvex::Error MapSkillMarketError(int status, std::string reason, std::string message,
                                  std::string_view retry_after,
                                  const zolvex::Error* cause = nullptr);

// A description cut to 300 characters and "…".
std::string TruncateSkillDescription(std::string_view description);

Result<boost::json::value> OpSkillCatalog(OpContext& ctx, std::string_view params);
Handler SkillReadHandler(std::string op_id);
Result<boost::json::value> OpSkillScriptRun(OpContext& ctx, std::string_view params);
Result<boost::json::value> OpSkillMarketSearch(OpContext& ctx, std::string_view params);
Handler SkillMarketReadHandler(std::string op_id);
Result<boost::json::value> OpSkillDraft(OpContext& ctx, std::string_view params);
Result<boost::json::value> OpSkillPublishPrepare(OpContext& ctx, std::string_view params);
Result<boost::json::value> OpSkillPublishStatus(OpContext& ctx, std::string_view params);

}  // namespace zolvex::ops
