/*
 * Keeps a project's asset candidates: lists and pages them, inserts new ones, and settles pending
 * ones by confirming or dismissing them. Reads filter by project id. Writes run in a transaction
 * that first checks the user's project and ends by raising its revision, which an insert that adds
 * no row skips. Confirming and dismissing both rely on a conditional update that matches a pending
 * row, so a candidate is settled once and a second attempt rolls back.
 */
#include "store/repository/projects/candidates.h"

#include "base/kernel/utf8.h"
#include "store/repository/core/store_errors.h"
#include "store/repository/projects/folders.h"
#include "store/repository/projects/guards.h"
#include "store/sqldb/query.h"

namespace zolvex::repository {

Result<std::vector<model::ProjectAssetCandidate>> ProjectAssetCandidates(
    const Repository& repo, std::string_view project_id) {
  // The id settles the order of candidates created at the same time, so repeated reads agree.
  return sqldb::Query<model::ProjectAssetCandidate>()
      .Where("project_id", project_id)
      .OrderBy("created_at")
      .OrderBy("id")
      .All(repo.conn());
}

Result<model::ProjectAssetCandidate> ProjectAssetCandidate(const Repository& repo,
                                                           std::string_view project_id,
                                                           std::string_view candidate_id) {
  // Asking for both ids makes a candidate of another project look the same as one that does not
  // exist.
  return sqldb::Query<model::ProjectAssetCandidate>()
      .Where("id", candidate_id)
      .Where("project_id", project_id)
      .First(repo.conn());
}

Result<ProjectAssetCandidatesPage> ProjectAssetCandidatesPageOf(
    const Repository& repo, std::string_view project_id, const ProjectAssetCandidatesQuery& query) {
  // Fixed fragments only; every value the user gave is bound.
  std::string where = "WHERE \"project_id\" = ?";
  // Values are bound by position, so each fragment added to `where` must add its value here in the
  // same order.
  std::vector<sqldb::Value> args{project_id};
  const std::pair<const char*, std::string_view> filters[] = {
      {" AND \"unit_id\" = ?", TrimSpace(query.unit_id)},
      {" AND \"status\" = ?", TrimSpace(query.status)},
      {" AND \"category\" = ?", TrimSpace(query.category)},
  };
  // A blank filter adds neither text nor value. With only a status set, the clause is project and
  // status with two bound values.
  for (const auto& [fragment, value] : filters) {
    if (value.empty()) continue;
    where += fragment;
    args.emplace_back(value);
  }
  const std::string_view name = TrimSpace(query.name_query);
  if (!name.empty()) {
    std::string lowered(name);
    for (char& c : lowered) {
      // Folds A to Z only, to match SQLite's built-in LOWER, which by default leaves other letters
      // alone. Bytes of multi-byte UTF-8 characters fall outside the range and stay intact.
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    where += " AND LOWER(\"name\") LIKE ?";
    // The trimmed name may stand anywhere in the stored one: " Li Wei " becomes "%li wei%".
    args.emplace_back("%" + lowered + "%");
  }
  ProjectAssetCandidatesPage out;
  // Counts before the page values are appended, while `args` holds exactly what `where` has
  // placeholders for. The total covers all pages.
  ZX_ASSIGN_OR_RETURN(
      std::optional<sqldb::Value> total,
      repo.conn().QueryValue("SELECT COUNT(*) FROM \"project_asset_candidates\" " + where, args));
  out.total = total ? total->AsInt() : 0;
  const int64_t size = query.page_size;
  args.emplace_back(size);
  // Pages count from 1: page 3 of size 20 skips (3 - 1) * 20 = 40 rows, page 1 skips none. The
  // cast makes the arithmetic 64-bit, so a large page number does not overflow int. LIMIT is bound
  // first, then OFFSET, as in the statement.
  args.emplace_back((static_cast<int64_t>(query.page) - 1) * size);
  // Built once, as it depends on the table definition alone. The column list comes from the record
  // type, which keeps the select in step with the fields it fills.
  static const std::string head = "SELECT " + model::ProjectAssetCandidate::Table().select_list() +
                                  " FROM \"project_asset_candidates\" ";
  ZX_ASSIGN_OR_RETURN(
      out.candidates,
      QueryRecords<model::ProjectAssetCandidate>(
          repo, head + where + " ORDER BY \"created_at\" DESC LIMIT ? OFFSET ?", args));
  return out;
}

Result<std::vector<model::ProjectAssetCandidate>> CreateProjectAssetCandidatesAndBumpTx(
    const Repository& tx, std::string_view user_id, std::string_view project_id,
    std::span<const model::ProjectAssetCandidate> candidates) {
  ZX_RETURN_IF_ERROR(RequireActiveProjectTx(tx, user_id, project_id));
  const sqldb::TableDef& table = model::ProjectAssetCandidate::Table();
  // A conflict makes the insert do nothing and still succeed, so one taken row does not end the
  // batch. Columns and placeholders both come from the table definition, whose order BindRecord
  // has to follow.
  static const std::string sql = "INSERT INTO " + sqldb::QuoteIdent(table.name()) + " (" +
                                 table.select_list() + ") VALUES (" +
                                 Placeholders(table.columns().size()) + ") ON CONFLICT DO NOTHING";
  std::vector<model::ProjectAssetCandidate> inserted;
  {
    // One session serves the whole loop, so Changes() reports on the connection that ran the
    // insert. The block ends its use before the revision is raised through `tx`.
    ZX_ASSIGN_OR_RETURN(sqldb::Session session, tx.conn().Acquire());
    for (const model::ProjectAssetCandidate& c : candidates) {
      ZX_ASSIGN_OR_RETURN(sqldb::Stmt st, session.Prepare(sql));
      sqldb::BindRecord(st, table, &c);
      ZX_RETURN_IF_ERROR(st.Run());
      // 1 means the row went in, 0 that it met a conflict. Of three rows whose second id is taken,
      // the first and third are returned; of two input rows with the same id, the first.
      if (session.Changes() == 1) inserted.push_back(c);
    }
  }
  // Nothing changed, so the project revision stays as it is.
  if (inserted.empty()) return inserted;
  ZX_RETURN_IF_ERROR(BumpProjectRevisionTx(tx, project_id, tx.Now()));
  return inserted;
}

Result<std::vector<model::ProjectAssetCandidate>> CreateProjectAssetCandidatesAndBump(
    const Repository& repo, std::string_view user_id, std::string_view project_id,
    std::span<const model::ProjectAssetCandidate> candidates) {
  // Filled inside the transaction and returned after it has succeeded; on failure the error is
  // returned and these rows are dropped.
  std::vector<model::ProjectAssetCandidate> out;
  ZX_RETURN_IF_ERROR(repo.Transaction([&](const Repository& tx) -> Status {
    ZX_ASSIGN_OR_RETURN(out,
                        CreateProjectAssetCandidatesAndBumpTx(tx, user_id, project_id, candidates));
    return Ok();
  }));
  return out;
}

Status ConfirmProjectAssetCandidateActive(const Repository& repo, std::string_view user_id,
                                          const model::ProjectAssetCandidate& candidate,
                                          const model::Asset& asset,
                                          const model::AssetVersion& version,
                                          const model::ProjectAssetLink& link, bool create_asset) {
  return repo.Transaction([&](const Repository& tx) -> Status {
    ZX_RETURN_IF_ERROR(RequireActiveProjectTx(tx, user_id, candidate.project_id));
    const std::string_view folder = TrimSpace(link.folder_id);
    // The folder is looked up within the link's project, so a folder of another project stops the
    // confirmation before any insert.
    if (!folder.empty()) ZX_RETURN_IF_ERROR(ProjectAssetFolder(tx, link.project_id, folder));
    // The version is stored for a new asset only; with an existing asset that argument goes
    // unused.
    if (create_asset) {
      ZX_RETURN_IF_ERROR(sqldb::Insert(tx.conn(), asset));
      ZX_RETURN_IF_ERROR(sqldb::Insert(tx.conn(), version));
    } else {
      // Just the outcome matters: the row is discarded, and an asset missing or owned by another
      // user ends the transaction.
      ZX_RETURN_IF_ERROR(sqldb::Query<model::Asset>()
                             .Where("id", asset.id)
                             .Where("user_id", asset.user_id)
                             .First(tx.conn()));
    }
    ZX_ASSIGN_OR_RETURN(int64_t linked, sqldb::Query<model::ProjectAssetLink>()
                                            .Where("project_id", link.project_id)
                                            .Where("asset_id", asset.id)
                                            .Count(tx.conn()));
    // When the project already has the asset, the stored link keeps its own folder and the one in
    // `link` has no effect.
    if (linked == 0) ZX_RETURN_IF_ERROR(sqldb::Insert(tx.conn(), link));
    // The pending check sits in the update itself, so testing and changing the status are one
    // statement. Once a first confirmation has set another status, a second one matches no row.
    ZX_ASSIGN_OR_RETURN(
        sqldb::ExecResult r,
        tx.conn().Exec("UPDATE \"project_asset_candidates\" SET \"status\" = ?, "
                       "\"resolved_asset_id\" = ?, \"updated_at\" = ? WHERE \"id\" = ? AND "
                       "\"project_id\" = ? AND \"status\" = 'pending_confirmation'",
                       {candidate.status, candidate.resolved_asset_id, candidate.updated_at,
                        candidate.id, candidate.project_id}));
    // No row changed means the candidate is gone, in another project or already settled. Failing
    // here also undoes the asset, version and link inserted above.
    if (r.changes != 1) return Fail(kErrUnsupportedData);
    return BumpProjectRevisionTx(tx, candidate.project_id, candidate.updated_at);
  });
}

Status DismissProjectAssetCandidateActive(const Repository& repo, std::string_view user_id,
                                          const model::ProjectAssetCandidate& candidate) {
  return repo.Transaction([&](const Repository& tx) -> Status {
    ZX_RETURN_IF_ERROR(RequireActiveProjectTx(tx, user_id, candidate.project_id));
    // Uses the same pending condition as confirming, so whichever of the two comes first wins. The
    // resolved asset is not touched.
    ZX_ASSIGN_OR_RETURN(
        sqldb::ExecResult r,
        tx.conn().Exec(
            "UPDATE \"project_asset_candidates\" SET \"status\" = ?, \"updated_at\" = ? "
            "WHERE \"id\" = ? AND \"project_id\" = ? AND \"status\" = "
            "'pending_confirmation'",
            {candidate.status, candidate.updated_at, candidate.id, candidate.project_id}));
    // Fails before the revision is raised, so a dismissal that changed nothing leaves the project
    // as it was.
    if (r.changes != 1) return Fail(kErrUnsupportedData);
    return BumpProjectRevisionTx(tx, candidate.project_id, candidate.updated_at);
  });
}

}  // namespace zolvex::repository
