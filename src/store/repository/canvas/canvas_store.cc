#include "store/repository/canvas/canvas_store.h"

#include <algorithm>
#include <array>

#include "base/kernel/text.h"
#include "base/kernel/time_text.h"

namespace zolvex::repository {

namespace {

using model::ZadavuLibraryFolder;
using model::ZadavuProject;
using sqldb::Eq;
using sqldb::IsNull;
using sqldb::Query;

// The sort words and their fixed orders; the node count is read only from
// documents that are valid JSON with an array there.
constexpr std::string_view kOrderByName = "ORDER BY title ASC, id ASC";
constexpr std::string_view kOrderByNodes =
    "ORDER BY CASE WHEN json_valid(payload_json) AND "
    "json_type(payload_json, '$.nodes') = 'array' "
    "THEN json_array_length(payload_json, '$.nodes') ELSE 0 END DESC, id ASC";
constexpr std::string_view kOrderByUpdate = "ORDER BY updated_at DESC, id ASC";

}  // namespace

Result<int64_t> UserZadavuProjectsPageRows(const Repository& repo, std::string_view user_id,
                                           int64_t page, int64_t page_size,
                                           std::string_view project_filter, std::string_view search,
                                           std::string_view sort,
                                           std::vector<ZadavuProject>& rows) {
  rows.clear();
  std::string where = "WHERE user_id = ?";
  std::vector<sqldb::Value> args{std::string(user_id)};
  if (project_filter == "independent") {
    where += " AND (project_id IS NULL OR project_id = '')";
  } else if (!project_filter.empty() && project_filter != "all") {
    where += " AND project_id = ?";
    args.emplace_back(std::string(project_filter));
  }
  // SQLite's lower() folds ASCII only; the search text is folded the same
  // way so that both sides agree.
  if (std::string text = ToLowerAscii(Trim(search)); !text.empty()) {
    where += " AND lower(title) LIKE ? ESCAPE '\\'";
    args.emplace_back(ContainsLikePattern(text));
  }
  ZX_ASSIGN_OR_RETURN(
      auto count, repo.conn().QueryValue("SELECT COUNT(*) FROM zadavu_projects " + where, args));
  const int64_t total = count ? count->AsInt() : 0;
  const std::string_view order = sort == "name"    ? kOrderByName
                                 : sort == "nodes" ? kOrderByNodes
                                                   : kOrderByUpdate;
  // The order is found over the small columns: sorting the rows with
  // their documents would copy every matching document through SQLite's
  // sorter.
  std::string tail = where + " " + std::string(order) + " LIMIT ? OFFSET ?";
  args.emplace_back(page_size);
  args.emplace_back((page - 1) * page_size);
  // The revision and times come after the document in a stored row, so a
  // row read for them walks the document's overflow pages. The list's
  // index holds them; for one project's canvases the project's index
  // reads fewer rows.
  const bool one_project =
      !project_filter.empty() && project_filter != "all" && project_filter != "independent";
  if (!one_project) tail = "INDEXED BY idx_zadavu_projects_user_list " + tail;
  ZX_ASSIGN_OR_RETURN(
      rows, QueryColumns<ZadavuProject>(repo,
                                        {"id", "user_id", "project_id", "library_folder_id",
                                         "title", "revision", "created_at", "updated_at"},
                                        tail, args));
  return total;
}

Result<int64_t> UserZadavuProjectsPage(const Repository& repo, std::string_view user_id,
                                       int64_t page, int64_t page_size,
                                       std::string_view project_filter, std::string_view search,
                                       std::string_view sort, const CanvasRowVisitor& visit) {
  std::vector<ZadavuProject> listed;
  ZX_ASSIGN_OR_RETURN(const int64_t total,
                      UserZadavuProjectsPageRows(repo, user_id, page, page_size, project_filter,
                                                 search, sort, listed));
  // One row at a time into one record, so that a page of large documents
  // reuses one buffer instead of holding every document at once. A canvas
  // deleted between the two reads is left out.
  static const std::string by_id = "SELECT " + ZadavuProject::Table().select_list() +
                                   " FROM zadavu_projects WHERE id = ? AND user_id = ?";
  ZadavuProject row;
  for (const ZadavuProject& canvas : listed) {
    bool found = false;
    ZX_RETURN_IF_ERROR(repo.conn().Query(by_id, {canvas.id, std::string(user_id)},
                                         [&](const sqldb::Stmt& st) -> Status {
                                           found = true;
                                           return sqldb::Read(st, row);
                                         }));
    if (found) ZX_RETURN_IF_ERROR(visit(row));
  }
  return total;
}

Result<ZadavuProject> ZadavuProjectForUser(const Repository& repo, std::string_view user_id,
                                           std::string_view id) {
  return Query<ZadavuProject>()
      .Where(Eq("id", id))
      .Where(Eq("user_id", user_id))
      .First(repo.conn());
}

Result<ZadavuProject> ZadavuProjectMetadata(const Repository& repo, std::string_view user_id,
                                            std::string_view id) {
  const sqldb::Value args[] = {id, user_id};
  ZX_ASSIGN_OR_RETURN(auto rows, QueryColumns<ZadavuProject>(
                                     repo,
                                     {"id", "user_id", "project_id", "library_folder_id", "title",
                                      "revision", "created_at", "updated_at"},
                                     "WHERE id = ? AND user_id = ? ORDER BY id LIMIT 1", args));
  if (rows.empty()) return Fail(kErrNotFound);
  return std::move(rows[0]);
}

Result<int64_t> ZadavuProjectRevision(const Repository& repo, std::string_view user_id,
                                      std::string_view id) {
  ZX_ASSIGN_OR_RETURN(auto v, repo.conn().QueryValue("SELECT revision FROM zadavu_projects "
                                                     "WHERE id = ? AND user_id = ? LIMIT 1",
                                                     {id, user_id}));
  if (!v) return Fail(kErrNotFound);
  return v->AsInt();
}

Result<std::vector<ZadavuProject>> ZadavuProjects(const Repository& repo,
                                                  std::string_view user_id) {
  return Query<ZadavuProject>()
      .Where(Eq("user_id", user_id))
      .OrderByDesc("updated_at")
      .All(repo.conn());
}

namespace {

// The canvas list's statement, ZadavuProjectEntries' and
// AppendZadavuProjectList's.
constexpr std::string_view kListSql =
    "SELECT id, title, library_folder_id, revision, created_at, updated_at, rowid FROM "
    "zadavu_projects WHERE user_id = ? ORDER BY updated_at DESC";

}  // namespace

Status AppendZadavuProjectList(
    const Repository& repo, std::string_view user_id, std::string& out, char separator,
    const std::function<Status(std::string& out, const ZadavuProjectListRow& row)>& write) {
  // As ZadavuProjectEntries: the index walks a run of one update time by
  // id, and the list gives it newest row first. A run's texts are where
  // they were written in `out`; a run of more than one is sorted there.
  struct Written {
    size_t at = 0, end = 0;
    int64_t row = 0;
  };
  std::vector<Written> run;
  std::string run_time;  // the update time of the run, as stored
  bool run_null = false;
  std::string sorted;
  auto close_run = [&] {
    if (run.size() > 1) {
      std::vector<Written> order = run;
      std::sort(order.begin(), order.end(),
                [](const Written& a, const Written& b) { return a.row > b.row; });
      sorted.clear();
      for (size_t i = 0; i < order.size(); ++i) {
        if (i > 0) sorted.push_back(separator);
        sorted.append(out, order[i].at, order[i].end - order[i].at);
      }
      out.replace(run.front().at, run.back().end - run.front().at, sorted);
    }
    run.clear();
  };
  bool first = true;
  const sqldb::Value args[] = {user_id};
  Status read = repo.conn().Query(kListSql, args, [&](const sqldb::Stmt& st) -> Status {
    const ZadavuProjectListRow row{st.Text(0), st.Text(1), st.Text(2),
                                   st.Text(4), st.Text(5), st.Int64(3)};
    // NULL sorts apart from every text, the empty one included.
    const bool null_update = st.IsNull(5);
    if (run.empty() || null_update != run_null || row.updated_at != run_time) {
      close_run();
      run_time.assign(row.updated_at);
      run_null = null_update;
    }
    if (!first) out.push_back(separator);
    first = false;
    const size_t at = out.size();
    ZX_RETURN_IF_ERROR(write(out, row));
    run.push_back({at, out.size(), st.Int64(6)});
    return Ok();
  });
  ZX_RETURN_IF_ERROR(read);
  close_run();
  return Ok();
}

Result<ZadavuProjectList> ZadavuProjectEntries(const Repository& repo, std::string_view user_id) {
  // idx_zadavu_projects_user_list holds every column read here, so the
  // rows (whose documents fill their overflow pages) are never reached.
  // It walks canvases of one update time by id, where the update-time
  // index walks them by row, newest row first; the list keeps that order,
  // whichever index serves it, so ties are put back by row.
  struct Listed {
    ZadavuProjectList::Entry canvas;
    int64_t row = 0;
    bool ties_previous = false;
  };
  std::vector<Listed> listed;
  listed.reserve(64);
  ZadavuProjectList list;
  list.texts_.reserve(4096);
  bool previous_null = false;
  const sqldb::Value args[] = {user_id};
  Status read = repo.conn().Query(kListSql, args, [&](const sqldb::Stmt& st) -> Status {
    auto keep = [&](int c) {
      const std::string_view t = st.Text(c);
      ZadavuProjectList::Span s{static_cast<uint32_t>(list.texts_.size()),
                                static_cast<uint32_t>(t.size())};
      list.texts_.append(t);
      return s;
    };
    if (list.texts_.size() >= (uint32_t{1} << 31)) return Fail("canvas list too large");
    Listed& l = listed.emplace_back();
    l.canvas.id = keep(0);
    l.canvas.title = keep(1);
    l.canvas.library_folder_id = keep(2);
    l.canvas.revision = st.Int64(3);
    l.canvas.created_at = keep(4);
    l.canvas.updated_at = keep(5);
    l.row = st.Int64(6);
    // NULL sorts apart from every text, the empty one included.
    const bool null_update = st.IsNull(5);
    l.ties_previous =
        listed.size() > 1 && null_update == previous_null &&
        list.Text(l.canvas.updated_at) == list.Text(listed[listed.size() - 2].canvas.updated_at);
    previous_null = null_update;
    return Ok();
  });
  ZX_RETURN_IF_ERROR(read);
  for (size_t start = 0; start < listed.size();) {
    size_t end = start + 1;
    while (end < listed.size() && listed[end].ties_previous) ++end;
    if (end - start > 1) {
      std::sort(listed.begin() + static_cast<ptrdiff_t>(start),
                listed.begin() + static_cast<ptrdiff_t>(end),
                [](const Listed& a, const Listed& b) { return a.row > b.row; });
    }
    start = end;
  }
  list.entries_.reserve(listed.size());
  for (const Listed& l : listed) list.entries_.push_back(l.canvas);
  return list;
}

Result<std::vector<ZadavuProject>> ZadavuProjectSummaries(const Repository& repo,
                                                          std::string_view user_id) {
  ZX_ASSIGN_OR_RETURN(ZadavuProjectList list, ZadavuProjectEntries(repo, user_id));
  // A stored time reads as the column's own reader reads it: empty is the
  // zero time.
  auto instant = [&](ZadavuProjectList::Span s) -> Result<TimePoint> {
    if (s.size == 0) return TimePoint{};
    return ParseTime(list.Text(s));
  };
  std::vector<ZadavuProject> out;
  out.reserve(list.entries().size());
  for (const ZadavuProjectList::Entry& e : list.entries()) {
    ZadavuProject& z = out.emplace_back();
    z.id = list.Text(e.id);
    z.title = list.Text(e.title);
    z.library_folder_id = list.Text(e.library_folder_id);
    z.revision = e.revision;
    ZX_ASSIGN_OR_RETURN(z.created_at, instant(e.created_at));
    ZX_ASSIGN_OR_RETURN(z.updated_at, instant(e.updated_at));
  }
  return out;
}

Result<std::vector<ZadavuProject>> AllZadavuProjects(const Repository& repo) {
  return Query<ZadavuProject>().All(repo.conn());
}

Result<std::vector<ZadavuProject>> ZadavuProjectsInLibraryFolder(const Repository& repo,
                                                                 std::string_view user_id,
                                                                 std::string_view folder_id) {
  return Query<ZadavuProject>()
      .Where(Eq("user_id", user_id))
      .Where(Eq("library_folder_id", folder_id))
      .OrderBy("id")
      .All(repo.conn());
}

Status UpsertZadavuProject(const Repository& repo, ZadavuProject& canvas) {
  const int64_t r = canvas.revision;
  if (r < 0) return Fail(kErrZadavuRevisionChanged);
  if (r == 0) {
    ZadavuProject copy = canvas;
    copy.revision = 1;
    ZX_ASSIGN_OR_RETURN(bool inserted, InsertOnConflictDoNothing(repo, copy));
    if (!inserted) return Fail(kErrZadavuRevisionChanged);
    canvas = std::move(copy);
    return Ok();
  }
  // The texts are bound in place: a canvas payload runs to megabytes, and a
  // bound copy (ours and SQLite's) would double the memory the write touches.
  // OR FAIL: the triggers that drop the canvas's reference rows make this a
  // write of several tables, which under the default ABORT SQLite guards
  // with a statement journal, a copy of every page the new document
  // overwrites. The update changes one row, whose constraints are checked
  // before it is written, and its triggers only delete: a failed statement
  // leaves nothing of its own to undo.
  ZX_ASSIGN_OR_RETURN(sqldb::Session session, repo.conn().Acquire());
  int64_t changes = 0;
  {
    ZX_ASSIGN_OR_RETURN(sqldb::Stmt st,
                        session.Prepare("UPDATE OR FAIL zadavu_projects SET project_id = ?, "
                                        "library_folder_id = ?, title = ?, "
                                        "payload_json = ?, updated_at = ?, "
                                        "revision = ? WHERE id = ? AND "
                                        "user_id = ? AND revision = ?"));
    st.BindText(1, canvas.project_id);
    st.BindText(2, canvas.library_folder_id);
    st.BindText(3, canvas.title);
    st.BindText(4, canvas.payload_json);
    st.Bind(5, sqldb::Value(canvas.updated_at));
    st.BindInt64(6, r + 1);
    st.BindText(7, canvas.id);
    st.BindText(8, canvas.user_id);
    st.BindInt64(9, r);
    ZX_RETURN_IF_ERROR(st.Run());
    changes = session.Changes();
  }
  if (changes != 1) return Fail(kErrZadavuRevisionChanged);
  canvas.revision = r + 1;
  return Ok();
}

Result<std::vector<ZadavuLibraryFolder>> ZadavuLibraryFolders(const Repository& repo,
                                                              std::string_view user_id) {
  return Query<ZadavuLibraryFolder>()
      .Where(IsNull("deleted_at"))
      .Where(Eq("user_id", user_id))
      .OrderByDesc("updated_at")
      .OrderByDesc("created_at")
      .All(repo.conn());
}

Result<ZadavuLibraryFolder> ZadavuLibraryFolderForUser(const Repository& repo,
                                                       std::string_view user_id,
                                                       std::string_view id) {
  return Query<ZadavuLibraryFolder>()
      .Where(IsNull("deleted_at"))
      .Where(Eq("id", id))
      .Where(Eq("user_id", user_id))
      .First(repo.conn());
}

Result<ZadavuLibraryFolder> ZadavuLibraryFolderIncludingDeleted(const Repository& repo,
                                                                std::string_view user_id,
                                                                std::string_view id) {
  return Query<ZadavuLibraryFolder>()
      .Where(Eq("id", id))
      .Where(Eq("user_id", user_id))
      .First(repo.conn());
}

Status UpsertZadavuLibraryFolder(const Repository& repo, ZadavuLibraryFolder& folder) {
  auto found = ZadavuLibraryFolderIncludingDeleted(repo, folder.user_id, folder.id);
  if (!found) {
    if (!found.error().Is(kErrNotFound)) return Fail(found.error());
    return Create(repo, folder);
  }
  if (found->tombstoned_at) return Fail(kErrCanvasLibraryFolderDeleted);
  ZX_ASSIGN_OR_RETURN(auto res,
                      repo.conn().Exec("UPDATE zadavu_library_folders SET name = ?, "
                                       "cover_resource_id = ?, updated_at = ? "
                                       "WHERE deleted_at IS NULL AND id = ? AND user_id = ?",
                                       {folder.name, folder.cover_resource_id, folder.updated_at,
                                        folder.id, folder.user_id}));
  if (res.changes != 1) return Fail(kErrNotFound);
  folder.created_at = found->created_at;
  return Ok();
}

Status TombstoneZadavuLibraryFolder(const Repository& repo, std::string_view user_id,
                                    std::string_view id, TimePoint at) {
  ZX_ASSIGN_OR_RETURN(auto res,
                      repo.conn().Exec("UPDATE zadavu_library_folders SET cover_resource_id = '', "
                                       "deleted_at = ?, updated_at = ? "
                                       "WHERE deleted_at IS NULL AND id = ? AND user_id = ?",
                                       {at, at, id, user_id}));
  if (res.changes == 1) return Ok();
  ZX_ASSIGN_OR_RETURN(auto folder, ZadavuLibraryFolderIncludingDeleted(repo, user_id, id));
  if (folder.tombstoned_at) return Ok();
  return Fail(kErrNotFound);
}

Status RequireLiveZadavuLibraryFolder(const Repository& repo, std::string_view user_id,
                                      std::string_view folder_id) {
  if (folder_id.empty()) return Ok();
  ZX_ASSIGN_OR_RETURN(bool exists, HasTable(repo, ZadavuLibraryFolder::kTableName));
  if (!exists) return Ok();
  ZX_ASSIGN_OR_RETURN(auto n,
                      repo.conn().QueryValue("SELECT COUNT(*) FROM zadavu_library_folders "
                                             "WHERE deleted_at IS NULL AND id = ? AND user_id = ?",
                                             {folder_id, user_id}));
  if (!n || n->AsInt() != 1) return Fail(kErrCanvasLibraryFolderMissing);
  return Ok();
}

}  // namespace zolvex::repository
