// The catalogue of the skills library: pages of skills by scope, search,
// category and sort, one skill in detail, the user's added and liked
// states, deletion, and the two access rules every skill read and change
// goes through (visible to the caller; owned by the caller).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/kernel/clock.h"
#include "base/kernel/error.h"
#include "store/model/catalogue_records.h"

namespace zolvex::skills {

struct SkillCategory {
  std::string value;
  std::string label;
};
const std::vector<SkillCategory>& SkillCategories();

// One skill as the page sees it.
struct SkillShowcaseMedia {
  std::string type{};  // "image" or "video"
  std::string showcase_uri{};
  std::string showcase_url{};
};

struct SkillItem {
  model::Skill row;  // the stored columns
  bool with_instruction = false;
  int64_t like_count = 0;   // live plus the base count
  int64_t added_count = 0;  // live plus the base count
  bool is_like = false;
  bool is_added = false;
  bool is_owner = false;
  // The stored showcase text as read ("showcaseMedia").
  std::vector<SkillShowcaseMedia> showcase_media{};
  // Set on the answer of a market install that made a release current
  // over a newer one ("replacedNewerRelease"): the release it replaced.
  struct ReplacedRelease {
    std::string release_id;
    std::string version_label;
  };
  std::optional<ReplacedRelease> replaced_newer_release{};
};

// The page's JSON of one skill (instruction only in a detail).
std::string SkillItemJson(const SkillItem& item);
struct SkillListRequest {
  int page = 1;
  int page_size = 20;
  std::string scope{};
  std::string search{};
  std::string tag{};
  std::string sort{};
};

struct SkillList {
  std::vector<SkillItem> skills;
  int64_t total_count = 0;
  bool has_more = false;
  int next_offset = 0;
  int page = 0;
  int page_size = 0;
};

// The body of a create or an edit.
struct SkillMutationRequest {
  std::string skill_name{};
  std::string description{};
  std::string instruction{};
  std::string tag{};
  bool is_private = false;
  std::string markdown_url{};
  std::vector<SkillShowcaseMedia> showcase_media{};
  std::string extra_info{};
};

struct NormalizedSkillMutation {
  SkillMutationRequest request;  // trimmed
  std::string showcase_media_json;
};

// Trims every text and checks lengths, the category, the addresses and the
// showcase list; the first failure is a 400 with its fixed message.
Result<NormalizedSkillMutation> NormalizeSkillMutationRequest(SkillMutationRequest request,
                                                              bool require_instruction);
// The stored showcase text: empty or "null" is no media; rows written
// before the keys were camelCase still read. Anything else that is not
// such a list fails with "技能展示媒体数据格式错误".
Result<std::vector<SkillShowcaseMedia>> ParseShowcaseMedia(std::string_view text);
// An absolute http or https address with a host.
bool ValidSkillURL(std::string_view url);

// The page's JSON of a list, with the category table.
std::string SkillListJson(const SkillList& list);

// Page size 1 to 80 (20 by default), page from 1, known scopes and sorts
// ("public" and "popular" otherwise), a tag outside the categories dropped.
SkillListRequest NormalizeSkillListRequest(SkillListRequest request);

}  // namespace zolvex::skills
