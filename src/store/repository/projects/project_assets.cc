/*
 * Reads and writes the link between a project and the user's assets through SQL on `assets`,
 * `project_asset_links`, `asset_versions` and the tables that reference versions. The reads build
 * their column lists from the model tables and turn rows into records, or gather plain texts and
 * counts in callbacks. The writes share one path inside a transaction: check that the project is
 * active, check the folder, link or references concerned, change the rows, then raise the project
 * revision last. An error at any step is returned from the transaction body, so the revision step
 * is reached only when the steps before it succeeded. No mutable state is kept between calls; the
 * static strings are SQL text built once.
 */
#include "store/repository/projects/project_assets.h"

#include <algorithm>
#include <map>

#include "base/kernel/utf8.h"
#include "store/repository/projects/folders.h"
#include "store/repository/projects/guards.h"
#include "store/sqldb/query.h"

namespace zolvex::repository {

namespace {

// Keeps the order of `table.columns()`, so anything selected after the list sits at index
// `columns().size()`; ProjectAssetSummaryRowsOf relies on that. The alias qualifies each name
// because the joined tables share column names such as "id" and "asset_id".
std::string Prefixed(const sqldb::TableDef& table, std::string_view alias) {
  std::string columns;
  for (const auto& c : table.columns()) {
    if (!columns.empty()) columns += ", ";
    columns += std::string(alias) + "." + sqldb::QuoteIdent(c.name);
  }
  return columns;
}

// Changes only the bytes A to Z, for example 'Q' is 81 - 65 + 97 = 113, 'q'. Bytes of multi-byte
// UTF-8 characters lie outside that range and pass through unchanged, so the text stays valid.
std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Turns the yes or no of ProjectAssetLinked into a status. Writers that update only `assets` need
// it, since such an UPDATE would succeed for an asset the project does not link.
Status RequireLinkedTx(const Repository& tx, std::string_view project_id,
                       std::string_view asset_id) {
  ZX_ASSIGN_OR_RETURN(bool linked, ProjectAssetLinked(tx, project_id, asset_id));
  if (!linked) return Fail(kErrNotFound);
  return Ok();
}

// Collects column 0 of each row. The text is copied into a string because the result outlives the
// statement it was read from.
Result<std::vector<std::string>> Texts(const Repository& repo, std::string_view sql,
                                       std::initializer_list<sqldb::Value> args) {
  std::vector<std::string> out;
  ZX_RETURN_IF_ERROR(repo.conn().Query(sql, args, [&](const sqldb::Stmt& st) -> Status {
    out.push_back(std::string(st.Text(0)));
    return Ok();
  }));
  return out;
}

// The statement must take the project id as its single bound value and select the key first and
// the count second, as the callback reads them by position.
Result<std::vector<ProjectAssetCountRow>> CountRows(const Repository& repo, std::string_view sql,
                                                    std::string_view project_id) {
  std::vector<ProjectAssetCountRow> out;
  ZX_RETURN_IF_ERROR(repo.conn().Query(sql, {project_id}, [&](const sqldb::Stmt& st) -> Status {
    out.push_back({std::string(st.Text(0)), st.Int64(1)});
    return Ok();
  }));
  return out;
}

}  // namespace

Result<std::vector<model::Asset>> ProjectAssets(const Repository& repo, std::string_view user_id,
                                                std::string_view project_id) {
  static const std::string sql =
      "SELECT " + Prefixed(model::Asset::Table(), "a") +
      " FROM \"assets\" a JOIN \"project_asset_links\" l ON l.\"asset_id\" = a.\"id\" WHERE "
      "a.\"user_id\" = ? AND l.\"project_id\" = ? ORDER BY a.\"updated_at\" DESC";
  // Bound by position: the user's placeholder comes before the project's in the text above, so the
  // two must be swapped together or not at all.
  const sqldb::Value args[] = {user_id, project_id};
  return QueryRecords<model::Asset>(repo, sql, args);
}

Result<model::ProjectAssetLink> ProjectAssetLink(const Repository& repo,
                                                 std::string_view project_id,
                                                 std::string_view asset_id) {
  return sqldb::Query<model::ProjectAssetLink>()
      .Where("project_id", project_id)
      .Where("asset_id", asset_id)
      .First(repo.conn());
}

Result<bool> ProjectAssetLinked(const Repository& repo, std::string_view project_id,
                                std::string_view asset_id) {
  ZX_ASSIGN_OR_RETURN(int64_t n, sqldb::Query<model::ProjectAssetLink>()
                                     .Where("project_id", project_id)
                                     .Where("asset_id", asset_id)
                                     .Count(repo.conn()));
  return n > 0;
}

Result<int> NextProjectAssetPosition(const Repository& repo, std::string_view project_id,
                                     std::string_view folder_id) {
  // MAX over no rows is NULL, which COALESCE turns into -1, so an empty folder gives -1 + 1 = 0.
  // Positions 0, 1 and 4 give 5: gaps left by moved or unlinked assets are not filled. This only
  // reads, so the number is not reserved until a link is written with it.
  ZX_ASSIGN_OR_RETURN(std::optional<sqldb::Value> top,
                      repo.conn().QueryValue("SELECT COALESCE(MAX(\"position\"), -1) FROM "
                                             "\"project_asset_links\" WHERE \"project_id\" = ? "
                                             "AND \"folder_id\" = ?",
                                             {project_id, folder_id}));
  return static_cast<int>((top ? top->AsInt() : -1) + 1);
}

Result<int64_t> AssetVersionCount(const Repository& repo, std::string_view asset_id) {
  return sqldb::Query<model::AssetVersion>().Where("asset_id", asset_id).Count(repo.conn());
}

Result<std::vector<model::AssetVersion>> AssetVersions(const Repository& repo,
                                                       std::string_view asset_id) {
  return sqldb::Query<model::AssetVersion>()
      .Where("asset_id", asset_id)
      .OrderByDesc("version")
      .All(repo.conn());
}

// Merges two sources. Shot references count when the shot is in the project, whether or not the
// asset is linked; representations count only through the project's link, so an unlinked asset
// gets no roles from them.
Result<std::vector<std::string>> ProjectAssetUsageRoles(const Repository& repo,
                                                        std::string_view project_id,
                                                        std::string_view asset_id) {
  // In SQLite, CROSS JOIN fixes the join order as written, which keeps the planner from starting
  // at the shots. The asset id is bound first here, while the next statement takes the project id
  // first.
  ZX_ASSIGN_OR_RETURN(
      std::vector<std::string> roles,
      Texts(repo,
            // From the asset's few versions to their references, then the
            // shot: a project's shots are many, an asset's versions few.
            "SELECT DISTINCT r.\"role\" FROM \"asset_versions\" v CROSS JOIN "
            "\"shot_asset_references\" r ON r.\"asset_version_id\" = v.\"id\" CROSS JOIN "
            "\"shots\" s ON s.\"id\" = r.\"shot_id\" WHERE v.\"asset_id\" = ? AND "
            "s.\"project_id\" = ? ORDER BY r.\"role\"",
            {asset_id, project_id}));
  ZX_ASSIGN_OR_RETURN(
      std::vector<std::string> represented,
      Texts(repo,
            "SELECT DISTINCT r.\"role\" FROM \"asset_representations\" r JOIN \"asset_versions\" "
            "v ON v.\"id\" = r.\"asset_version_id\" JOIN \"project_asset_links\" l ON "
            "l.\"asset_id\" = v.\"asset_id\" WHERE l.\"project_id\" = ? AND v.\"asset_id\" = ?",
            {project_id, asset_id}));
  roles.insert(roles.end(), represented.begin(), represented.end());
  std::erase(roles, std::string());
  // DISTINCT removes repeats only within each statement, so a role found by both is still here
  // twice. std::unique drops only neighbours, hence the sort first: {a, c} and {a, b} become a, a,
  // b, c and then a, b, c.
  std::sort(roles.begin(), roles.end());
  roles.erase(std::unique(roles.begin(), roles.end()), roles.end());
  return roles;
}

// The order of the statements matters: the first fills `links`, which the third consults to decide
// whose representation roles to keep.
Result<ProjectAssetSummaryRows> ProjectAssetSummaryRowsOf(const Repository& repo,
                                                          std::string_view project_id,
                                                          std::span<const std::string> asset_ids) {
  ProjectAssetSummaryRows out;
  if (asset_ids.empty()) return out;
  // All ids travel as one bound JSON array that json_each unfolds into rows, so the SQL text and
  // the number of bound values stay the same for one asset or a thousand.
  const sqldb::Value ids = JsonTextArray(asset_ids);
  // The version count is a subquery placed after the link's columns, so each link still gives one
  // row however many versions its asset has. As the rows come from the links, an asset the project
  // does not link gets no version count either.
  static const std::string links_sql =
      "SELECT " + Prefixed(model::ProjectAssetLink::Table(), "l") +
      ", (SELECT COUNT(*) FROM \"asset_versions\" v WHERE v.\"asset_id\" = l.\"asset_id\") FROM "
      "\"project_asset_links\" l WHERE l.\"project_id\" = ? AND l.\"asset_id\" IN (SELECT value "
      "FROM json_each(?))";
  // Columns are numbered from 0, so if the link had 6 columns they would be 0 to 5 and the count
  // would be 6. A column added to the model moves this index with it.
  const int count_column = static_cast<int>(model::ProjectAssetLink::Table().columns().size());
  ZX_RETURN_IF_ERROR(
      repo.conn().Query(links_sql, {project_id, ids}, [&](const sqldb::Stmt& st) -> Status {
        model::ProjectAssetLink link;
        ZX_RETURN_IF_ERROR(sqldb::Read(st, link));
        if (const int64_t n = st.Int64(count_column); n > 0) out.version_counts[link.asset_id] = n;
        // The key is a copy of its own because the link, which holds the same text, is moved into
        // the map in the same call.
        std::string key = link.asset_id;
        out.links.emplace(std::move(key), std::move(link));
        return Ok();
      }));
  // As ProjectAssetUsageRoles: from the assets' few versions outwards to
  // the references of the project's shots, and to the representations of
  // the assets the project links. A role is wanted once per asset, and a
  // large project's assets are referenced thousands of times: the roles a
  // version is referenced in are stepped through on the index, each step
  // the next role after the last that one of the project's shots
  // references, found at its first such reference without walking the
  // references in between.
  auto add_role = [&](const sqldb::Stmt& st) -> Status {
    // Takes the asset id from column 0 and the role from column 1, an order both statements below
    // must keep. Blank roles are skipped before the map is touched, so an asset with only blank
    // roles gets no entry.
    std::string_view role = st.Text(1);
    if (!role.empty()) out.usage_roles[std::string(st.Text(0))].emplace_back(role);
    return Ok();
  };
  // `g` starts with one row per version holding its smallest role, and each step looks for the
  // smallest role greater than the last. With references a, a, a, b, d it yields a, b, d and then
  // NULL, which ends that version's chain and is filtered out at the end. The strict ">" is what
  // makes it finish. The numbered parameters let ?2 be used twice while being bound once; ?1 is
  // the id array and ?2 the project.
  ZX_RETURN_IF_ERROR(repo.conn().Query(
      "WITH RECURSIVE g(\"asset_id\", \"version_id\", \"role\") AS (SELECT v.\"asset_id\", "
      "v.\"id\", (SELECT r.\"role\" FROM \"shot_asset_references\" r CROSS JOIN \"shots\" s ON "
      "s.\"id\" = r.\"shot_id\" WHERE r.\"asset_version_id\" = v.\"id\" AND r.\"role\" IS NOT NULL "
      "AND s.\"project_id\" = ?2 ORDER BY r.\"role\" LIMIT 1) FROM \"asset_versions\" v WHERE "
      "v.\"asset_id\" IN (SELECT value "
      "FROM json_each(?1)) UNION ALL SELECT g.\"asset_id\", g.\"version_id\", (SELECT r.\"role\" "
      "FROM \"shot_asset_references\" r CROSS JOIN \"shots\" s ON s.\"id\" = r.\"shot_id\" WHERE "
      "r.\"asset_version_id\" = g.\"version_id\" AND r.\"role\" > g.\"role\" AND "
      "s.\"project_id\" = ?2 ORDER BY r.\"role\" LIMIT 1) FROM g WHERE g.\"role\" IS NOT NULL) "
      "SELECT g.\"asset_id\", g.\"role\" FROM g WHERE g.\"role\" IS NOT NULL",
      {ids, project_id}, add_role));
  ZX_RETURN_IF_ERROR(repo.conn().Query(
      "SELECT DISTINCT v.\"asset_id\", r.\"role\" FROM \"asset_versions\" v CROSS JOIN "
      "\"asset_representations\" r ON r.\"asset_version_id\" = v.\"id\" WHERE v.\"asset_id\" IN "
      "(SELECT value FROM json_each(?))",
      {ids}, [&](const sqldb::Stmt& st) -> Status {
        // Representations belong to the asset's versions and not to a project, so this test
        // supplies the link condition that ProjectAssetUsageRoles has in its join.
        if (!out.links.contains(std::string(st.Text(0)))) return Ok();
        return add_role(st);
      }));
  // The recursive statement works per version, so two versions used in the same role give it
  // twice, and a representation may repeat it again. Sorting brings the repeats together for
  // std::unique.
  for (auto& [asset, roles] : out.usage_roles) {
    std::sort(roles.begin(), roles.end());
    roles.erase(std::unique(roles.begin(), roles.end()), roles.end());
  }
  return out;
}

namespace {

// The query's filter as one condition on the asset `a` and its link `l`,
// with the values it binds. Fixed fragments only; every value the user
// gave is bound.
struct ProjectAssetFilterSql {
  // Starts with a bare test and holds one "?" per entry of `args`, in the same order. It names the
  // aliases `a` and `l`, so it fits only a statement that defines both.
  std::string condition;
  std::vector<sqldb::Value> args;
};

ProjectAssetFilterSql ProjectAssetFilterOf(std::string_view user_id,
                                           const ProjectAssetsQuery& query) {
  // The user test comes first and is unconditional, so the condition is never empty and each later
  // fragment can begin with " AND ".
  ProjectAssetFilterSql f{"a.\"user_id\" = ?", {user_id}};
  const std::pair<const char*, std::string_view> filters[] = {
      {" AND a.\"category\" = ?", TrimSpace(query.category)},
      {" AND a.\"kind\" = ?", TrimSpace(query.kind)},
      {" AND a.\"status\" = ?", TrimSpace(query.status)},
  };
  // Fragment and value are added together, which keeps placeholders and values in step. With a
  // blank category and kind "x", the condition tests the user and the kind, and the values are the
  // user id and "x".
  for (const auto& [fragment, value] : filters) {
    if (value.empty()) continue;
    f.condition += fragment;
    f.args.emplace_back(value);
  }
  // Tests for presence and not for blankness: a folder of only spaces is trimmed to an empty one
  // and still narrows the result to the top level, where a blank category would be ignored.
  if (query.folder_id) {
    f.condition += " AND l.\"folder_id\" = ?";
    f.args.emplace_back(TrimSpace(*query.folder_id));
  }
  const std::string_view search = TrimSpace(query.search);
  if (!search.empty()) {
    f.condition += " AND LOWER(a.\"title\") LIKE ?";
    // Both sides are lower-cased, so " Red " becomes "%red%" and finds "Bored" as well as "RED
    // car".
    f.args.emplace_back("%" + AsciiLower(search) + "%");
  }
  return f;
}

// Shared by both asset statements of ProjectAssetsPage. It ends in a complete WHERE test with the
// project's placeholder, so more tests can follow with " AND ", and any placeholder written before
// it must be bound before the project id.
constexpr char kProjectAssetsJoin[] =
    " FROM \"assets\" a JOIN \"project_asset_links\" l ON l.\"asset_id\" = a.\"id\" WHERE "
    "l.\"project_id\" = ?";

// Counts links without reading their assets. A folder that holds no links yields no row, so a
// caller cannot take this as the list of folders.
Result<std::vector<ProjectAssetCountRow>> FolderCounts(const Repository& repo,
                                                       std::string_view project_id) {
  return CountRows(repo,
                   "SELECT \"folder_id\", COUNT(*) FROM \"project_asset_links\" WHERE "
                   "\"project_id\" = ? GROUP BY \"folder_id\"",
                   project_id);
}

}  // namespace

Result<ProjectAssetsPageResult> ProjectAssetsPage(const Repository& repo, std::string_view user_id,
                                                  std::string_view project_id,
                                                  const ProjectAssetsQuery& query) {
  const ProjectAssetFilterSql filter = ProjectAssetFilterOf(user_id, query);
  ProjectAssetsPageResult out;
  // The project's category counts and the filter's total in one pass over
  // its links: each link costs a read of its asset, and the two would
  // otherwise read all of them twice. Counted here rather than grouped in
  // SQL, which would sort every row first.
  std::vector<sqldb::Value> args = filter.args;
  // The filter stands in the SELECT list, ahead of the join's WHERE, so its values are bound
  // before the project id.
  args.emplace_back(project_id);
  std::map<std::string, int64_t, std::less<>> categories;
  // The filter is selected as a value and not used to drop rows, because rows it rejects must
  // still count towards their category. With 3 links in "x", 2 in "y" and a filter on "x", and all
  // assets the user's, the categories give 3 and 2 and the total is 3.
  ZX_RETURN_IF_ERROR(
      repo.conn().Query("SELECT a.\"category\", " + filter.condition + kProjectAssetsJoin, args,
                        [&](const sqldb::Stmt& st) -> Status {
                          const std::string_view category = st.Text(0);
                          // std::less<> lets the map be searched with a string_view, so a string
                          // is built only for the first row of each category.
                          auto it = categories.find(category);
                          if (it == categories.end())
                            it = categories.emplace(std::string(category), 0).first;
                          ++it->second;
                          if (st.Int64(1) != 0) ++out.total;
                          return Ok();
                        }));
  // The map hands the categories over in key order, so the facet list comes out sorted by name.
  for (auto& [category, count] : categories) out.facets.categories.push_back({category, count});
  ZX_ASSIGN_OR_RETURN(out.facets.folders, FolderCounts(repo, project_id));
  // In the page statement the join comes before the filter, so the order turns round: project id,
  // filter values, then limit and offset.
  args.assign({project_id});
  args.insert(args.end(), filter.args.begin(), filter.args.end());
  const int64_t size = query.page_size;
  args.emplace_back(size);
  // Page 1 of size 20 skips 0 rows and page 3 skips 40. The page is widened to 64 bits before the
  // arithmetic, so a large page number does not overflow an int. Page and size are used as given
  // and must already be normalised.
  args.emplace_back((static_cast<int64_t>(query.page) - 1) * size);
  static const std::string head = "SELECT " + Prefixed(model::Asset::Table(), "a");
  ZX_ASSIGN_OR_RETURN(out.assets, QueryRecords<model::Asset>(
                                      repo,
                                      head + kProjectAssetsJoin + " AND " + filter.condition +
                                          " ORDER BY a.\"updated_at\" DESC LIMIT ? OFFSET ?",
                                      args));
  return out;
}

// There is no filter total to gather here, so SQL does the grouping that ProjectAssetsPage does in
// its callback. A change to what counts as a category must be made in both.
Result<ProjectAssetFacetCounts> ProjectAssetFacets(const Repository& repo,
                                                   std::string_view project_id) {
  ProjectAssetFacetCounts out;
  ZX_ASSIGN_OR_RETURN(out.categories,
                      CountRows(repo,
                                "SELECT a.\"category\", COUNT(*) FROM \"assets\" a JOIN "
                                "\"project_asset_links\" pal ON pal.\"asset_id\" = a.\"id\" "
                                "WHERE pal.\"project_id\" = ? GROUP BY a.\"category\"",
                                project_id));
  ZX_ASSIGN_OR_RETURN(out.folders, FolderCounts(repo, project_id));
  return out;
}

Result<bool> LinkProjectAsset(const Repository& repo, const model::Asset& asset,
                              const std::optional<model::AssetVersion>& version,
                              const model::ProjectAssetLink& link, bool write_document) {
  // Set inside the transaction body and returned after it, so that an asset already linked ends as
  // a success with false and not as an error.
  bool created = false;
  ZX_RETURN_IF_ERROR(repo.Transaction([&](const Repository& tx) -> Status {
    // The project is checked against the asset's own `user_id`; there is no separate user
    // argument.
    ZX_RETURN_IF_ERROR(RequireActiveProjectTx(tx, asset.user_id, link.project_id));
    const std::string_view folder = TrimSpace(link.folder_id);
    // A blank folder means the top level, which has no folder to look up.
    if (!folder.empty()) ZX_RETURN_IF_ERROR(ProjectAssetFolder(tx, link.project_id, folder));
    ZX_ASSIGN_OR_RETURN(
        std::optional<model::Asset> stored,
        FirstRecord<model::Asset>(
            tx, "WHERE \"id\" = ? LIMIT 1",
            std::span<const sqldb::Value>(std::initializer_list<sqldb::Value>{asset.id})));
    if (!stored) ZX_RETURN_IF_ERROR(sqldb::Insert(tx.conn(), asset));
    ZX_ASSIGN_OR_RETURN(bool linked, ProjectAssetLinked(tx, link.project_id, asset.id));
    // Leaves before the link, the version and the asset update, and before the revision is raised,
    // so repeating a link request does not count as a change to the project.
    if (linked) return Ok();
    ZX_RETURN_IF_ERROR(sqldb::Insert(tx.conn(), link));
    created = true;
    if (version) ZX_RETURN_IF_ERROR(sqldb::Insert(tx.conn(), *version));
    // Needed only for an asset that was there before: one inserted above already carries this
    // title and payload.
    if (write_document && stored) {
      ZX_RETURN_IF_ERROR(tx.conn().Exec(
          "UPDATE \"assets\" SET \"title\" = ?, \"payload_json\" = ? WHERE \"id\" = ? AND "
          "\"user_id\" = ?",
          {asset.title, asset.payload_json, asset.id, asset.user_id}));
    }
    ZX_ASSIGN_OR_RETURN(
        sqldb::ExecResult r,
        tx.conn().Exec("UPDATE \"assets\" SET \"category\" = ?, \"status\" = ?, "
                       "\"primary_version_id\" = ?, \"updated_at\" = ? WHERE \"id\" = ? AND "
                       "\"user_id\" = ?",
                       {asset.category, asset.status, asset.primary_version_id, asset.updated_at,
                        asset.id, asset.user_id}));
    // The lookup above goes by id alone, while the update also asks for the user. A stored asset
    // that belongs to someone else therefore matches no row and ends here as not found.
    if (r.changes != 1) return Fail(kErrNotFound);
    return BumpProjectRevisionTx(tx, link.project_id, tx.Now());
  }));
  return created;
}

// Writes the given position as it is and does not renumber the other links of the old or new
// folder. NextProjectAssetPosition gives a value for the end of a folder.
Status MoveProjectAssetActive(const Repository& repo, std::string_view user_id,
                              std::string_view project_id, std::string_view asset_id,
                              std::string_view folder_id, int position) {
  return repo.Transaction([&](const Repository& tx) -> Status {
    ZX_RETURN_IF_ERROR(RequireActiveProjectTx(tx, user_id, project_id));
    if (!folder_id.empty()) ZX_RETURN_IF_ERROR(ProjectAssetFolder(tx, project_id, folder_id));
    ZX_ASSIGN_OR_RETURN(
        sqldb::ExecResult r,
        tx.conn().Exec("UPDATE \"project_asset_links\" SET \"folder_id\" = ?, \"position\" = ? "
                       "WHERE \"project_id\" = ? AND \"asset_id\" = ?",
                       {folder_id, position, project_id, asset_id}));
    // At most one link exists per project and asset, so 0 changes means the asset is not linked.
    // SQLite also counts a matched row whose values stay the same, so a move to the current place
    // succeeds and raises the revision.
    if (r.changes != 1) return Fail(kErrNotFound);
    return BumpProjectRevisionTx(tx, project_id, tx.Now());
  });
}

Status UpdateProjectAssetCategoryAndBump(const Repository& repo, std::string_view user_id,
                                         std::string_view project_id, int64_t expected_revision,
                                         const model::Asset& asset) {
  return repo.Transaction([&](const Repository& tx) -> Status {
    ZX_RETURN_IF_ERROR(RequireActiveProjectTx(tx, user_id, project_id));
    // The UPDATE below knows only the asset and its user, so without this check the category could
    // be changed through a project that does not link the asset.
    ZX_RETURN_IF_ERROR(RequireLinkedTx(tx, project_id, asset.id));
    ZX_ASSIGN_OR_RETURN(
        sqldb::ExecResult r,
        tx.conn().Exec("UPDATE \"assets\" SET \"category\" = ?, \"updated_at\" = ? WHERE "
                       "\"id\" = ? AND \"user_id\" = ?",
                       {asset.category, asset.updated_at, asset.id, asset.user_id}));
    if (r.changes != 1) return Fail(kErrNotFound);
    // The revision is compared after the category was written, so a mismatch must fail the whole
    // transaction for the category to stay as it was. The asset and the project get the same
    // update time.
    return BumpProjectRevisionCASTx(tx, project_id, expected_revision, asset.updated_at);
  });
}

// The reference count and the delete share one transaction, so the answer still holds when the
// link goes. Only shots of this project are counted: references from another project's shots do
// not hold the link back.
Status UnlinkProjectAssetAndBump(const Repository& repo, std::string_view user_id,
                                 std::string_view project_id, std::string_view asset_id) {
  return repo.Transaction([&](const Repository& tx) -> Status {
    ZX_RETURN_IF_ERROR(RequireActiveProjectTx(tx, user_id, project_id));
    ZX_ASSIGN_OR_RETURN(
        std::optional<sqldb::Value> refs,
        tx.conn().QueryValue(
            "SELECT COUNT(*) FROM \"shot_asset_references\" r JOIN \"shots\" s ON s.\"id\" = "
            "r.\"shot_id\" JOIN \"asset_versions\" v ON v.\"id\" = r.\"asset_version_id\" "
            "WHERE s.\"project_id\" = ? AND v.\"asset_id\" = ?",
            {project_id, asset_id}));
    if (refs && refs->AsInt() > 0) return Fail(kErrProjectAssetStillReferenced);
    ZX_ASSIGN_OR_RETURN(sqldb::ExecResult r,
                        tx.conn().Exec("DELETE FROM \"project_asset_links\" WHERE \"project_id\" "
                                       "= ? AND \"asset_id\" = ?",
                                       {project_id, asset_id}));
    // Reached with 0 changes when the project never linked the asset or it was unlinked before, so
    // a second unlink reports not found.
    if (r.changes != 1) return Fail(kErrNotFound);
    return BumpProjectRevisionTx(tx, project_id, tx.Now());
  });
}

// Only the version's number is set here; its id and asset id, and the version id in each picture,
// must be filled in by the caller. `asset` and `version` are changed before the last steps, so
// after an error they may hold values that were not stored.
Status CreateProjectAssetVersionAndBump(const Repository& repo, std::string_view user_id,
                                        std::string_view project_id, model::Asset& asset,
                                        model::AssetVersion& version,
                                        std::span<const model::AssetRepresentation> pictures) {
  return repo.Transaction([&](const Repository& tx) -> Status {
    ZX_RETURN_IF_ERROR(RequireActiveProjectTx(tx, user_id, project_id));
    ZX_RETURN_IF_ERROR(RequireLinkedTx(tx, project_id, asset.id));
    // An asset without versions gives 0 and so number 1; versions 1 and 3 give 4. Reading the
    // highest number in the same transaction as the insert keeps two writers from taking the same
    // one, and any number the caller set is overwritten.
    ZX_ASSIGN_OR_RETURN(std::optional<sqldb::Value> top,
                        tx.conn().QueryValue("SELECT COALESCE(MAX(\"version\"), 0) FROM "
                                             "\"asset_versions\" WHERE \"asset_id\" = ?",
                                             {asset.id}));
    version.version = static_cast<int>((top ? top->AsInt() : 0) + 1);
    // The version goes in before its pictures, which refer to it by id, and before the asset is
    // pointed at it as primary.
    ZX_RETURN_IF_ERROR(sqldb::Insert(tx.conn(), version));
    for (const model::AssetRepresentation& picture : pictures) {
      ZX_RETURN_IF_ERROR(sqldb::Insert(tx.conn(), picture));
    }
    asset.primary_version_id = version.id;
    asset.status = "draft";
    ZX_ASSIGN_OR_RETURN(
        sqldb::ExecResult r,
        tx.conn().Exec(
            "UPDATE \"assets\" SET \"primary_version_id\" = ?, \"status\" = ?, "
            "\"updated_at\" = ? WHERE \"id\" = ? AND \"user_id\" = ?",
            {asset.primary_version_id, asset.status, asset.updated_at, asset.id, asset.user_id}));
    if (r.changes != 1) return Fail(kErrNotFound);
    return BumpProjectRevisionTx(tx, project_id, asset.updated_at);
  });
}

// Joining through the project's link makes a version of an unlinked asset look the same as one
// that does not exist: both give kErrNotFound.
Result<model::AssetVersion> AssetVersionForProject(const Repository& repo,
                                                   std::string_view project_id,
                                                   std::string_view version_id) {
  // The lambda runs once, on the first call, and the static string then serves all later calls.
  static const std::string sql = [] {
    std::string columns;
    for (const auto& c : model::AssetVersion::Table().columns()) {
      if (!columns.empty()) columns += ", ";
      columns += "v." + sqldb::QuoteIdent(c.name);
    }
    return "SELECT " + columns +
           " FROM \"asset_versions\" v JOIN \"project_asset_links\" l ON l.\"asset_id\" = "
           "v.\"asset_id\" WHERE l.\"project_id\" = ? AND v.\"id\" = ? LIMIT 1";
  }();
  const sqldb::Value args[] = {project_id, version_id};
  ZX_ASSIGN_OR_RETURN(std::vector<model::AssetVersion> rows,
                      QueryRecords<model::AssetVersion>(repo, sql, args));
  if (rows.empty()) return Fail(kErrNotFound);
  // The row is an element of the vector and not a local of its own, so it would be copied without
  // the explicit move.
  return std::move(rows.front());
}

// Meant to run on the transaction of the write that depends on it, so that the link cannot
// disappear between the test and that write. Whether a row came back is all that counts; the id's
// value is not looked at.
Status RequireProjectAssetVersionTx(const Repository& tx, std::string_view project_id,
                                    std::string_view version_id) {
  ZX_ASSIGN_OR_RETURN(
      std::optional<sqldb::Value> found,
      tx.conn().QueryValue("SELECT v.\"id\" FROM \"asset_versions\" v JOIN "
                           "\"project_asset_links\" l ON l.\"asset_id\" = v.\"asset_id\" WHERE "
                           "l.\"project_id\" = ? AND v.\"id\" = ? LIMIT 1",
                           {project_id, version_id}));
  if (!found) return Fail(kErrNotFound);
  return Ok();
}

}  // namespace zolvex::repository
