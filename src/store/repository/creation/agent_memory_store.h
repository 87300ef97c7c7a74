// Storage of an agent's long-term memory: lessons (a situation and what was
// learnt in it, filed by topic and category, owned by their author, with a
// hit and an injection counter) and each user's memory settings, whose
// compaction replaces part of a user's lessons in one step.
//
// The author id is trimmed before use everywhere, the lesson id in the
// single-lesson operations. Agent reads see approved lessons only and always
// filter by author (an empty author matches lessons with an empty author),
// except AgentLessonsByIDs, which an empty author does not restrict. Writes
// that name an author refuse a blank one as not found, so a missing author
// can never reach every author's lessons.
//
// Threading contract: free functions over a Repository; safe from any
// thread on the root repository. The counters add inside the database, so
// concurrent bumps never lose a count.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/kernel/clock.h"
#include "base/kernel/error.h"
#include "store/model/catalogue_records.h"
#include "store/repository/core/repository.h"

namespace zolvex::repository {

struct AgentLessonCategoryCount {
  std::string category;
  int64_t count = 0;
};

// The light form of a lesson used for matching.
struct AgentLessonCandidate {
  std::string id;
  std::string topic;
  std::string category;
  std::string steps_json;
};

// ---- Reads for agents (approved lessons)

// By hits then last update, both descending; limit 1..500, else 500.
Result<std::vector<model::AgentLesson>> ApprovedAgentLessons(const Repository& repo,
                                                             std::string_view author, int limit);
// The same order; limit 1..2000, else 2000.
Result<std::vector<AgentLessonCandidate>> ApprovedAgentLessonCandidates(const Repository& repo,
                                                                        std::string_view author,
                                                                        int limit);
Result<std::vector<AgentLessonCategoryCount>> ApprovedAgentLessonCategoryCounts(
    const Repository& repo, std::string_view author);
// Limit 1..500, else 500.
Result<std::vector<model::AgentLesson>> AgentLessonsByCategory(const Repository& repo,
                                                               std::string_view author,
                                                               std::string_view category,
                                                               int limit);
// The latest updated approved lesson of the topic; kErrNotFound when none.
Result<model::AgentLesson> AgentLessonByTopic(const Repository& repo, std::string_view author,
                                              std::string_view topic);
// Approved lessons among ids; an empty author does not restrict them.
Result<std::vector<model::AgentLesson>> AgentLessonsByIDs(const Repository& repo,
                                                          std::string_view author,
                                                          const std::vector<std::string>& ids);

// ---- The owner's management

// Newest update first; of that status when the trimmed status is not empty;
// limit 1..500, else 100.
Result<std::vector<model::AgentLesson>> UserAgentLessons(const Repository& repo,
                                                         std::string_view author,
                                                         std::string_view status, int limit);
Result<int64_t> CountAgentLessonsByAuthor(const Repository& repo, std::string_view author,
                                          std::string_view status);
// Restricted to the author when it is not empty; kErrNotFound when none.
Result<model::AgentLesson> AgentLessonForUser(const Repository& repo, std::string_view author,
                                              std::string_view id);
// Full save by id; a lesson of that id by another author is kErrNotFound and
// stays as it was.
Status SaveAgentLesson(const Repository& repo, model::AgentLesson& lesson);
// kErrNotFound unless exactly one of the author's lessons changed.
Status SetAgentLessonStatus(const Repository& repo, std::string_view author, std::string_view id,
                            std::string_view status);
Status DeleteAgentLesson(const Repository& repo, std::string_view author, std::string_view id);
// Add 1 to a counter of each of the author's lessons among ids (updated_at
// untouched); missing lessons are skipped.
Status BumpAgentLessonHits(const Repository& repo, std::string_view author,
                           const std::vector<std::string>& ids);
Status BumpAgentLessonInjected(const Repository& repo, std::string_view author,
                               const std::vector<std::string>& ids);
// Sets last_verified_at and updated_at to at; a missing lesson is no error.
Status TouchAgentLesson(const Repository& repo, std::string_view author, std::string_view id,
                        TimePoint at);
// In one transaction saves every lesson of write (all must be the author's,
// and so must the stored lessons they replace) and deletes the author's
// lessons among delete_ids; any refusal (kErrNotFound) writes nothing.
Status ApplyUserAgentMemoryCompact(const Repository& repo, std::string_view author,
                                   std::vector<model::AgentLesson>& write,
                                   const std::vector<std::string>& delete_ids);

// ---- Memory settings

Result<model::AgentMemorySetting> AgentMemorySetting(const Repository& repo,
                                                     std::string_view user_id);
Status SaveAgentMemorySetting(const Repository& repo, model::AgentMemorySetting& setting);
// Settings on a daily, weekly or monthly schedule, the longest uncompacted
// first (never compacted before all); limit 1..200, else 50.
Result<std::vector<model::AgentMemorySetting>> ScheduledAgentMemorySettings(const Repository& repo,
                                                                            int limit);

}  // namespace zolvex::repository
