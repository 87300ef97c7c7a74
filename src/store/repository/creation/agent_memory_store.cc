/*
 * Builds the queries behind lesson storage and memory settings and runs them on the connection of
 * the repository passed in, keeping no state of its own. Agent reads share an author-and-approved
 * filter, and the ranked ones share one order. Writes that name an author refuse a blank one
 * before they run SQL, and for a status change or a delete the number of rows changed then decides
 * between success and not found. Compaction is the one operation that opens a transaction here.
 */
#include "store/repository/creation/agent_memory_store.h"

#include "base/kernel/text.h"

namespace zolvex::repository {

namespace {

using model::AgentLesson;

// An out-of-range limit is replaced by the fallback, not cut to the nearest bound: with max 500
// and fallback 100, a limit of 600 gives 100. Zero and negative limits take the same path.
int Clamp(int limit, int max, int fallback) {
  return limit >= 1 && limit <= max ? limit : fallback;
}

// Expects the author already trimmed. An empty one stays an ordinary equality filter, so it does
// not widen the query.
sqldb::Query<AgentLesson> Approved(const std::string& author) {
  sqldb::Query<AgentLesson> q;
  q.Where("author_user_id", author).Where("status", model::kAgentLessonApproved);
  return q;
}

// Changes q in place and returns it for chaining, so callers keep q in a named variable.
// ApprovedAgentLessonCandidates repeats this order in its own SQL, and the two must change
// together.
sqldb::Query<AgentLesson>& InAgentOrder(sqldb::Query<AgentLesson>& q) {
  return q.OrderByDesc("hits").OrderByDesc("updated_at");
}

// The author's lessons for a write; a blank author owns nothing.
Result<sqldb::Query<AgentLesson>> Owned(std::string_view author) {
  std::string a = Trim(author);
  if (a.empty()) return Fail(kErrNotFound);
  sqldb::Query<AgentLesson> q;
  q.Where("author_user_id", a);
  return q;
}

// Takes the row count of an update or delete. A count of 0 means no row had both the id and the
// author, so a missing lesson and another author's give the same error.
Status ExactlyOne(Result<int64_t> r) {
  if (!r) return Fail(r.error());
  if (*r != 1) return Fail(kErrNotFound);
  return Ok();
}

// column_sql becomes part of the statement text, so it must be a fixed string from the code; the
// ids and the author are bound as parameters.
Status Bump(const Repository& repo, std::string_view column_sql, std::string_view author,
            const std::vector<std::string>& ids) {
  // An empty list succeeds before the author is looked at, so even a blank author gets Ok here.
  if (ids.empty()) return Ok();
  std::string a = Trim(author);
  if (a.empty()) return Fail(kErrNotFound);
  // The ids travel as one JSON array that json_each expands into rows, so the statement has two
  // parameters however many ids there are. An id listed twice still adds 1, because IN only tests
  // membership.
  const sqldb::Value args[] = {JsonTextArray(ids), a};
  std::string sql = "UPDATE agent_lessons SET " + std::string(column_sql) +
                    " WHERE id IN (SELECT value FROM json_each(?)) AND author_user_id = ?";
  auto r = repo.conn().Exec(sql, args);
  if (!r) return Fail(r.error());
  return Ok();
}

}  // namespace

Result<std::vector<AgentLesson>> ApprovedAgentLessons(const Repository& repo,
                                                      std::string_view author, int limit) {
  auto q = Approved(Trim(author));
  return InAgentOrder(q).Limit(Clamp(limit, 500, 500)).All(repo.conn());
}

Result<std::vector<AgentLessonCandidate>> ApprovedAgentLessonCandidates(const Repository& repo,
                                                                        std::string_view author,
                                                                        int limit) {
  std::vector<AgentLessonCandidate> out;
  ZX_RETURN_IF_ERROR(repo.conn().Query(
      "SELECT id, topic, category, steps_json FROM agent_lessons"
      " WHERE author_user_id = ? AND status = ? ORDER BY hits DESC, updated_at DESC LIMIT ?",
      {Trim(author), model::kAgentLessonApproved, Clamp(limit, 2000, 2000)},
      [&](const sqldb::Stmt& st) -> Status {
        // Columns are read by position, so this list must follow the SELECT: 0 id, 1 topic, 2
        // category, 3 steps_json.
        out.push_back({std::string(st.Text(0)), std::string(st.Text(1)), std::string(st.Text(2)),
                       std::string(st.Text(3))});
        return Ok();
      }));
  return out;
}

// A category without approved lessons gives no row and is absent from the result, not present with
// 0. The query sets no order of categories.
Result<std::vector<AgentLessonCategoryCount>> ApprovedAgentLessonCategoryCounts(
    const Repository& repo, std::string_view author) {
  std::vector<AgentLessonCategoryCount> out;
  ZX_RETURN_IF_ERROR(repo.conn().Query(
      "SELECT category, COUNT(*) FROM agent_lessons WHERE author_user_id = ? AND status = ?"
      " GROUP BY category",
      {Trim(author), model::kAgentLessonApproved}, [&](const sqldb::Stmt& st) -> Status {
        out.push_back({std::string(st.Text(0)), st.Int64(1)});
        return Ok();
      }));
  return out;
}

Result<std::vector<AgentLesson>> AgentLessonsByCategory(const Repository& repo,
                                                        std::string_view author,
                                                        std::string_view category, int limit) {
  auto q = Approved(Trim(author));
  q.Where("category", category);
  return InAgentOrder(q).Limit(Clamp(limit, 500, 500)).All(repo.conn());
}

// Several approved lessons may share a topic, and the order picks one. The topic is compared as
// passed, without trimming.
Result<AgentLesson> AgentLessonByTopic(const Repository& repo, std::string_view author,
                                       std::string_view topic) {
  return Approved(Trim(author)).Where("topic", topic).OrderByDesc("updated_at").First(repo.conn());
}

Result<std::vector<AgentLesson>> AgentLessonsByIDs(const Repository& repo, std::string_view author,
                                                   const std::vector<std::string>& ids) {
  if (ids.empty()) return std::vector<AgentLesson>{};
  sqldb::Query<AgentLesson> q;
  q.Where(sqldb::In("id", TextValues(ids))).Where("status", model::kAgentLessonApproved);
  if (std::string a = Trim(author); !a.empty()) q.Where("author_user_id", a);
  // No order is set, so the lessons need not come back in the order of ids.
  return q.All(repo.conn());
}

Result<std::vector<AgentLesson>> UserAgentLessons(const Repository& repo, std::string_view author,
                                                  std::string_view status, int limit) {
  sqldb::Query<AgentLesson> q;
  q.Where("author_user_id", Trim(author));
  // A status of blanks counts as no filter; any other is compared as passed.
  if (!Trim(status).empty()) q.Where("status", status);
  return q.OrderByDesc("updated_at").Limit(Clamp(limit, 500, 100)).All(repo.conn());
}

// Filters like UserAgentLessons but without a limit, so the count can exceed that list: 601
// lessons count as 601 while the list holds 500 at most.
Result<int64_t> CountAgentLessonsByAuthor(const Repository& repo, std::string_view author,
                                          std::string_view status) {
  sqldb::Query<AgentLesson> q;
  q.Where("author_user_id", Trim(author));
  if (!Trim(status).empty()) q.Where("status", status);
  return q.Count(repo.conn());
}

// Applies no status filter, so a pending lesson is found as well as an approved one.
Result<AgentLesson> AgentLessonForUser(const Repository& repo, std::string_view author,
                                       std::string_view id) {
  sqldb::Query<AgentLesson> q;
  q.Where("id", Trim(id));
  if (std::string a = Trim(author); !a.empty()) q.Where("author_user_id", a);
  return q.First(repo.conn());
}

Status SaveAgentLesson(const Repository& repo, AgentLesson& lesson) {
  return SaveOwned(repo, lesson, "author_user_id");
}

Status SetAgentLessonStatus(const Repository& repo, std::string_view author, std::string_view id,
                            std::string_view status) {
  ZX_ASSIGN_OR_RETURN(auto q, Owned(author));
  // Both columns change in one UPDATE, so a new status also moves the lesson forward wherever
  // updated_at decides the order.
  return ExactlyOne(q.Where("id", Trim(id))
                        .Set("status", status)
                        .Set("updated_at", repo.Now())
                        .Update(repo.conn()));
}

Status DeleteAgentLesson(const Repository& repo, std::string_view author, std::string_view id) {
  ZX_ASSIGN_OR_RETURN(auto q, Owned(author));
  // Deleting the same id a second time changes 0 rows and so reports not found.
  return ExactlyOne(q.Where("id", Trim(id)).Delete(repo.conn()));
}

// Hits are the first ranking key of the agent reads, so a bump can move a lesson forward there;
// the injected counter has no part in that order.
Status BumpAgentLessonHits(const Repository& repo, std::string_view author,
                           const std::vector<std::string>& ids) {
  return Bump(repo, "hits = hits + 1", author, ids);
}

Status BumpAgentLessonInjected(const Repository& repo, std::string_view author,
                               const std::vector<std::string>& ids) {
  return Bump(repo, "injected = injected + 1", author, ids);
}

Status TouchAgentLesson(const Repository& repo, std::string_view author, std::string_view id,
                        TimePoint at) {
  ZX_ASSIGN_OR_RETURN(auto q, Owned(author));
  auto r =
      q.Where("id", Trim(id)).Set("last_verified_at", at).Set("updated_at", at).Update(repo.conn());
  // Only a failed statement is an error: the row count is not checked, unlike in
  // SetAgentLessonStatus.
  if (!r) return Fail(r.error());
  return Ok();
}

Status ApplyUserAgentMemoryCompact(const Repository& repo, std::string_view author,
                                   std::vector<AgentLesson>& write,
                                   const std::vector<std::string>& delete_ids) {
  std::string a = Trim(author);
  if (a.empty()) return Fail(kErrNotFound);
  // The work runs on a copy because the loop rewrites authors and the saves take each record by
  // reference. The caller's list is replaced only after the transaction succeeds, so a refusal
  // leaves it unchanged.
  std::vector<AgentLesson> staged = write;
  ZX_RETURN_IF_ERROR(repo.Transaction([&](const Repository& tx) -> Status {
    for (AgentLesson& lesson : staged) {
      // A failure returned from here also undoes the lessons saved earlier in the loop. Authors
      // are compared trimmed, so " u1 " passes for "u1".
      if (Trim(lesson.author_user_id) != a) return Fail(kErrNotFound);
      // The stored row's author decides too, not only the one the record
      // names; the lesson is stored under the author as the reads name it.
      lesson.author_user_id = a;
      ZX_RETURN_IF_ERROR(SaveOwned(tx, lesson, "author_user_id"));
    }
    if (delete_ids.empty()) return Ok();
    // Runs after the saves, so an id both written and listed for deletion ends up deleted. The row
    // count is not checked, and ids of other authors are skipped silently.
    auto r = sqldb::Query<AgentLesson>()
                 .Where(sqldb::In("id", TextValues(delete_ids)))
                 .Where("author_user_id", a)
                 .Delete(tx.conn());
    if (!r) return Fail(r.error());
    return Ok();
  }));
  write = std::move(staged);
  return Ok();
}

Result<model::AgentMemorySetting> AgentMemorySetting(const Repository& repo,
                                                     std::string_view user_id) {
  return sqldb::Query<model::AgentMemorySetting>()
      .Where("user_id", Trim(user_id))
      .First(repo.conn());
}

Status SaveAgentMemorySetting(const Repository& repo, model::AgentMemorySetting& setting) {
  return Save(repo, setting);
}

Result<std::vector<model::AgentMemorySetting>> ScheduledAgentMemorySettings(const Repository& repo,
                                                                            int limit) {
  // SQLite sorts NULL before any value in ascending order, which puts settings without a last
  // compaction first. Intervals are matched exactly, so "Daily" is not picked up.
  return sqldb::Query<model::AgentMemorySetting>()
      .Where(sqldb::In("compact_interval",
                       {model::kCompactDaily, model::kCompactWeekly, model::kCompactMonthly}))
      .OrderBy("last_compact_at")
      .Limit(Clamp(limit, 200, 50))
      .All(repo.conn());
}

}  // namespace zolvex::repository
