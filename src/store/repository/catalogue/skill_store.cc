#include "store/repository/catalogue/skill_store.h"

#include <algorithm>

#include "base/kernel/text.h"

namespace zolvex::repository {

namespace {

// "s"."a", "s"."b", ... in declaration order.
std::string Columns(const sqldb::TableDef& t, std::string_view alias) {
  std::string out;
  for (size_t i = 0; i < t.columns().size(); ++i) {
    if (i) out += ", ";
    out += std::string(alias) + "." + sqldb::QuoteIdent(t.columns()[i].name);
  }
  return out;
}

Status ExecDone(Result<sqldb::ExecResult> r) {
  if (!r) return Fail(r.error());
  return Ok();
}

Status UpsertState(const Repository& repo, model::UserSkillState& state,
                   std::vector<std::string> columns) {
  TimePoint now = repo.Now();
  if (state.created_at == TimePoint{}) state.created_at = now;
  if (state.updated_at == TimePoint{}) state.updated_at = now;
  return sqldb::Upsert(
      repo.conn(), state,
      {.conflict_index = "idx_user_skill_state_user_skill", .update_columns = std::move(columns)});
}

// Clears added and auto-update of every state of the skills the condition
// selects, then retires those skills; rows already in that state are left
// alone, so a second run changes nothing.
Status Retire(const Repository& tx, const std::string& skill_cond,
              const std::vector<sqldb::Value>& cond_args) {
  TimePoint now = tx.Now();
  std::vector<sqldb::Value> args = {now};
  args.insert(args.end(), cond_args.begin(), cond_args.end());
  ZX_RETURN_IF_ERROR(ExecDone(
      tx.conn().Exec("UPDATE user_skill_states SET added = 0, auto_update = 0, updated_at = ?"
                     " WHERE (added = 1 OR auto_update = 1) AND skill_id IN"
                     " (SELECT id FROM skills WHERE " +
                         skill_cond + ")",
                     args)));
  return ExecDone(
      tx.conn().Exec("UPDATE skills SET status = 0, auto_update = 0, updated_at = ?"
                     " WHERE (status <> 0 OR auto_update = 1) AND " +
                         skill_cond,
                     args));
}

// The matching rows of a list: FROM and WHERE with their bound values.
struct SkillMatch {
  std::string from;
  std::string where;
  std::vector<sqldb::Value> args;
};

SkillMatch MatchOf(const SkillListFilter& filter) {
  SkillMatch m;
  m.from = " FROM skills s";
  // Most skills are live and public, so an index on either flag would walk
  // nearly every row and look each one up again: the unary plus keeps those
  // indexes out and the rows are read once, in table order.
  m.where = " WHERE +s.status = 1";
  if (filter.scope == "mine") {
    m.from += " LEFT JOIN user_skill_states us ON us.skill_id = s.id AND us.user_id = ?";
    m.args.emplace_back(filter.user_id);
    m.where +=
        " AND (s.owner_id = ? OR COALESCE(us.added, 0) = 1"
        " OR COALESCE(us.installed_version_id, '') <> '')";
    m.args.emplace_back(filter.user_id);
  } else if (filter.scope == "created") {
    m.where += " AND s.owner_id = ?";
    m.args.emplace_back(filter.user_id);
  } else if (filter.scope == "favorites") {
    m.from +=
        " JOIN user_skill_states us ON us.skill_id = s.id AND us.user_id = ? AND us.liked = 1";
    m.args.emplace_back(filter.user_id);
    m.where += " AND (s.owner_id = ? OR s.is_private = 0)";
    m.args.emplace_back(filter.user_id);
  } else {
    m.where += " AND +s.is_private = 0";
  }
  if (!filter.search.empty()) {
    std::string pattern = ContainsLikePattern(ToLowerAscii(filter.search));
    m.where +=
        " AND (lower(s.name) LIKE ? ESCAPE '\\' OR lower(s.description) LIKE ? ESCAPE '\\'"
        " OR lower(s.author_name) LIKE ? ESCAPE '\\')";
    for (int i = 0; i < 3; ++i) m.args.emplace_back(pattern);
  }
  if (!filter.tag.empty()) {
    m.where += " AND s.tag = ?";
    m.args.emplace_back(filter.tag);
  }
  return m;
}

// The live public skills as the popular index's leading columns match
// them: without the unary plus of MatchOf, so SQLite walks that index.
constexpr std::string_view kLivePublic = " WHERE s.status = 1 AND s.is_private = 0";

bool PlainPublicList(const SkillListFilter& filter) {
  return filter.scope != "mine" && filter.scope != "created" && filter.scope != "favorites" &&
         filter.search.empty() && filter.tag.empty();
}

Result<int64_t> SkillCount(const Repository& repo, const SkillListFilter& filter,
                           const SkillMatch& m) {
  if (PlainPublicList(filter)) {
    // The whole public catalogue: every skill, which SQLite counts from the
    // pages of an index without reading an entry, less those that are not
    // live (status anything but 1) and the live ones that are private (the
    // flag anything but 0). Each of those is one range of the status index
    // or of the popular index, whose leading columns are the two flags;
    // retired and private skills are the few, the live public ones are not
    // walked at all.
    static constexpr std::string_view kCount =
        "SELECT (SELECT COUNT(*) FROM skills)"
        " - (SELECT COUNT(*) FROM skills WHERE status < 1)"
        " - (SELECT COUNT(*) FROM skills WHERE status > 1)"
        " - (SELECT COUNT(*) FROM skills WHERE status IS NULL)"
        " - (SELECT COUNT(*) FROM skills WHERE status = 1 AND is_private < 0)"
        " - (SELECT COUNT(*) FROM skills WHERE status = 1 AND is_private > 0)"
        " - (SELECT COUNT(*) FROM skills WHERE status = 1 AND is_private IS NULL)";
    ZX_ASSIGN_OR_RETURN(auto total, repo.conn().QueryValue(kCount, {}));
    return total ? total->AsInt() : 0;
  }
  ZX_ASSIGN_OR_RETURN(auto total,
                      repo.conn().QueryValue("SELECT COUNT(*)" + m.from + m.where, m.args));
  return total ? total->AsInt() : 0;
}

}  // namespace

Result<SkillPage> Skills(const Repository& repo, const SkillListFilter& filter) {
  const SkillMatch m = MatchOf(filter);
  SkillPage page;
  ZX_ASSIGN_OR_RETURN(page.total, SkillCount(repo, filter, m));

  // The sort keys, then the row id, so that skills that tie come in table
  // order, on a page as in the whole list.
  constexpr std::string_view kAddedCount =
      "(SELECT COUNT(*) FROM user_skill_states a WHERE a.skill_id = s.id AND +a.added = 1)";
  std::string keys;
  if (filter.sort == "new") {
    keys = "s.created_at AS k1, 0 AS k2";
  } else if (filter.sort == "popular") {
    keys = "s.initial_added_count + " + std::string(kAddedCount) + " AS k1, s.updated_at AS k2";
  } else {
    keys = "s.sort_weight AS k1, s.updated_at AS k2";
  }
  const std::string order = " ORDER BY k1 DESC, k2 DESC, page_rowid ASC";
  const std::string columns = Columns(model::Skill::Table(), "s");
  if (filter.limit < 0 && filter.offset <= 0) {
    const std::string sql =
        "SELECT " + columns + ", " + keys + ", s.rowid AS page_rowid" + m.from + m.where + order;
    ZX_ASSIGN_OR_RETURN(page.skills, QueryRecords<model::Skill>(repo, sql, m.args));
    return page;
  }

  // A page sorts only the keys and row ids of the matching rows and reads
  // its own rows whole afterwards: carrying every column of every match
  // through the sort costs more than the page's second look-ups.
  std::vector<sqldb::Value> args;
  std::string ranked;
  if (filter.sort == "popular" && filter.limit >= 0) {
    // The added states are counted (on their skill_id index) only for the
    // skills that can reach the page: those first by their initial count
    // alone, and those that any user added. A skill in neither has its
    // initial count as its key, and the first ones by initial count all
    // come before it. For the whole public catalogue the first ones are a
    // walk from the front of the popular index, which holds that order
    // (ties by row id, ascending), so nothing is sorted but the candidates.
    const std::string first =
        PlainPublicList(filter) ? m.from + std::string(kLivePublic) : m.from + m.where;
    const std::string candidates =
        "SELECT r FROM (SELECT s.rowid AS r" + first +
        " ORDER BY s.initial_added_count DESC, s.updated_at DESC, s.rowid ASC LIMIT ?) UNION "
        "SELECT s.rowid" +
        m.from + m.where + " AND s.id IN (SELECT skill_id FROM user_skill_states WHERE added = 1)";
    ranked = "SELECT " + keys + ", s.rowid AS page_rowid FROM (" + candidates +
             ") AS c CROSS JOIN skills s ON s.rowid = c.r";
    args = m.args;
    args.emplace_back(std::max<int64_t>(filter.offset, 0) + filter.limit);
    args.insert(args.end(), m.args.begin(), m.args.end());
  } else {
    ranked = "SELECT " + keys + ", s.rowid AS page_rowid" + m.from + m.where;
    args = m.args;
  }
  std::string sql = "SELECT " + columns + " FROM (" + ranked + order + " LIMIT ?";
  args.emplace_back(filter.limit >= 0 ? filter.limit : int64_t{-1});
  if (filter.offset > 0) {
    sql += " OFFSET ?";
    args.emplace_back(filter.offset);
  }
  sql += ") AS page CROSS JOIN skills s ON s.rowid = page.page_rowid" + order;
  ZX_ASSIGN_OR_RETURN(page.skills, QueryRecords<model::Skill>(repo, sql, args));
  return page;
}

Result<model::Skill> Skill(const Repository& repo, std::string_view id) {
  return sqldb::Query<model::Skill>()
      .Where("id", id)
      .Where("status", model::kSkillStatusActive)
      .First(repo.conn());
}

Status CreateSkill(const Repository& repo, model::Skill& skill, model::UserSkillState& state) {
  return repo.Transaction([&](const Repository& tx) -> Status {
    ZX_RETURN_IF_ERROR(Create(tx, skill));
    return Create(tx, state);
  });
}

Status DeleteSkill(const Repository& repo, std::string_view id) {
  return repo.Transaction([&](const Repository& tx) -> Status {
    ZX_RETURN_IF_ERROR(
        ExecDone(tx.conn().Exec("DELETE FROM user_skill_states WHERE skill_id = ?", {id})));
    std::vector<sqldb::Value> versions;
    ZX_RETURN_IF_ERROR(tx.conn().Query("SELECT id FROM skill_versions WHERE skill_id = ?", {id},
                                       [&](const sqldb::Stmt& st) -> Status {
                                         versions.emplace_back(std::string(st.Text(0)));
                                         return Ok();
                                       }));
    if (!versions.empty()) {
      auto files = sqldb::Query<model::SkillFile>()
                       .Where(sqldb::In("skill_version_id", std::move(versions)))
                       .Delete(tx.conn());
      if (!files) return Fail(files.error());
    }
    ZX_RETURN_IF_ERROR(
        ExecDone(tx.conn().Exec("DELETE FROM skill_versions WHERE skill_id = ?", {id})));
    return ExecDone(tx.conn().Exec("DELETE FROM skills WHERE id = ?", {id}));
  });
}

Status UpsertBuiltinSkills(const Repository& repo, std::vector<model::Skill>& skills) {
  if (skills.empty()) return Fail(kErrBuiltinSkillsEmpty);
  static constexpr std::string_view kRefreshed[] = {"owner_id",
                                                    "author_name",
                                                    "author_avatar_url",
                                                    "name",
                                                    "description",
                                                    "instruction",
                                                    "status",
                                                    "source",
                                                    "tag",
                                                    "sort_weight",
                                                    "is_private",
                                                    "markdown_url",
                                                    "showcase_media_json",
                                                    "extra_info",
                                                    "initial_like_count",
                                                    "initial_added_count",
                                                    "created_at",
                                                    "updated_at"};
  const sqldb::TableDef& t = model::Skill::Table();
  std::vector<model::Skill> staged = skills;
  TimePoint now = repo.Now();
  std::string row = "(" + Placeholders(t.columns().size()) + ")";
  std::string sql = "INSERT INTO skills (" + t.select_list() + ") VALUES ";
  std::vector<sqldb::Value> args;
  std::vector<std::string> ids;
  for (size_t i = 0; i < staged.size(); ++i) {
    model::Skill& s = staged[i];
    if (s.created_at == TimePoint{}) s.created_at = now;
    if (s.updated_at == TimePoint{}) s.updated_at = now;
    sql += i ? ", " + row : row;
    for (const sqldb::Column& c : t.columns()) args.push_back(c.ops->to_value(c.Field(&s)));
    ids.emplace_back(s.id);
  }
  sql += " ON CONFLICT (id) DO UPDATE SET ";
  for (size_t i = 0; i < std::size(kRefreshed); ++i) {
    std::string col = sqldb::QuoteIdent(kRefreshed[i]);
    sql += (i ? ", " : "") + col + " = excluded." + col;
  }
  static const std::string stale =
      "source = 3 AND (source_type IS NULL OR source_type IN ('', 'builtin')) AND id NOT IN "
      "(SELECT value FROM json_each(?))";
  ZX_RETURN_IF_ERROR(repo.Transaction([&](const Repository& tx) -> Status {
    ZX_RETURN_IF_ERROR(ExecDone(tx.conn().Exec(sql, args)));
    return Retire(tx, stale, {JsonTextArray(ids)});
  }));
  skills = std::move(staged);
  return Ok();
}

Status RetireExternalSkills(const Repository& repo) {
  return repo.Transaction([&](const Repository& tx) -> Status {
    ZX_RETURN_IF_ERROR(Retire(tx, "source_type = ?", {sqldb::Value(model::kSkillSourceLocal)}));
    return ExecDone(
        tx.conn().Exec("DELETE FROM system_settings WHERE key = ?", {kLocalSkillsDirectoryKey}));
  });
}

Result<std::optional<model::UserSkillState>> UserSkillState(const Repository& repo,
                                                            std::string_view user_id,
                                                            std::string_view skill_id) {
  auto r = sqldb::Query<model::UserSkillState>()
               .Where("user_id", user_id)
               .Where("skill_id", skill_id)
               .First(repo.conn());
  if (r) return std::optional<model::UserSkillState>(std::move(*r));
  if (r.error().Is(kErrNotFound)) return std::optional<model::UserSkillState>();
  return Fail(r.error());
}

Result<std::vector<model::UserSkillState>> UserSkillStatesBySkillIDs(
    const Repository& repo, std::string_view user_id, const std::vector<std::string>& skill_ids) {
  if (skill_ids.empty()) return std::vector<model::UserSkillState>{};
  return sqldb::Query<model::UserSkillState>()
      .Where("user_id", user_id)
      .Where(sqldb::In("skill_id", TextValues(skill_ids)))
      .All(repo.conn());
}

Status SetUserSkillAdded(const Repository& repo, model::UserSkillState& state) {
  return UpsertState(repo, state, {"added", "installed_version_id", "auto_update", "updated_at"});
}

Status SetUserSkillLiked(const Repository& repo, model::UserSkillState& state) {
  return UpsertState(repo, state, {"liked", "updated_at"});
}

Result<std::unordered_map<std::string, SkillMetrics>> SkillMetricsOf(
    const Repository& repo, const std::vector<std::string>& skill_ids) {
  std::unordered_map<std::string, SkillMetrics> out;
  if (skill_ids.empty()) return out;
  static constexpr std::string_view sql =
      "SELECT skill_id, SUM(CASE WHEN added = 1 THEN 1 ELSE 0 END),"
      " SUM(CASE WHEN liked = 1 THEN 1 ELSE 0 END) FROM user_skill_states WHERE skill_id IN"
      " (SELECT value FROM json_each(?)) GROUP BY skill_id";
  const sqldb::Value args[] = {JsonTextArray(skill_ids)};
  ZX_RETURN_IF_ERROR(repo.conn().Query(sql, args, [&](const sqldb::Stmt& st) -> Status {
    std::string id(st.Text(0));
    out[id] = SkillMetrics{id, st.Int64(1), st.Int64(2)};
    return Ok();
  }));
  return out;
}

}  // namespace zolvex::repository
