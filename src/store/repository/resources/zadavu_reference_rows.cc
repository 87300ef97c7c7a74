/*
 * Keeps the resource ids a canvas document references as rows, beside one scan row per canvas that
 * marks them as current. KeepZadavuReferenceRows lists the unmarked canvases, then walks each
 * document and writes its mark and rows in a transaction of its own. The two searches rely on the
 * mark, not on the rows: one reports it per canvas, the other joins through it. They query the
 * tables directly, so HasZadavuReferenceRows has to hold before they are called.
 */
#include "store/repository/resources/zadavu_reference_rows.h"

#include <vector>

#include "store/model/canvas_reference_records.h"

namespace zolvex::repository {

Result<bool> HasZadavuReferenceRows(const Repository& repo) {
  ZX_ASSIGN_OR_RETURN(bool scans, HasTable(repo, model::kZadavuReferenceScanTable));
  if (!scans) return false;
  return HasTable(repo, model::kZadavuReferenceResourceTable);
}

Result<std::vector<ZadavuReferenceEntry>> ZadavuReferenceEntries(const Repository& repo,
                                                                 std::string_view user_id) {
  std::vector<ZadavuReferenceEntry> out;
  const sqldb::Value args[] = {user_id};
  // EXISTS looks at the mark, since a canvas whose document references nothing has a mark but no
  // resource rows and still counts as kept.
  ZX_RETURN_IF_ERROR(repo.conn().Query(
      "SELECT p.id, p.title, EXISTS (SELECT 1 FROM zadavu_reference_scans s WHERE s.zadavu_id = "
      "p.id) FROM zadavu_projects p WHERE p.user_id = ? ORDER BY p.id ASC",
      args, [&](const sqldb::Stmt& st) -> Status {
        out.push_back({std::string(st.Text(0)),
                       st.IsNull(1) ? std::string() : std::string(st.Text(1)), st.Int64(2) != 0});
        return Ok();
      }));
  return out;
}

Result<std::map<std::string, locator::IDSet>> KeptZadavuReferences(const Repository& repo,
                                                                   std::string_view user_id,
                                                                   const locator::IDSet& ids) {
  std::map<std::string, locator::IDSet> out;
  if (ids.empty()) return out;
  const std::vector<std::string> list(ids.begin(), ids.end());
  // The ids travel as one JSON text, so the statement stays the same for one id or thousands.
  const sqldb::Value args[] = {JsonTextArray(list), user_id};
  ZX_RETURN_IF_ERROR(repo.conn().Query(
      "SELECT r.zadavu_id, r.resource_id FROM zadavu_reference_resources r JOIN "
      "zadavu_reference_scans s ON s.zadavu_id = r.zadavu_id JOIN zadavu_projects p ON p.id = "
      "r.zadavu_id WHERE r.resource_id IN (SELECT value FROM json_each(?)) AND p.user_id = ?",
      args, [&](const sqldb::Stmt& st) -> Status {
        // With ids r1 and r2 and a canvas holding rows r1 and r3, its set becomes {r1}; a canvas
        // without a match gets no entry.
        out[std::string(st.Text(0))].insert(std::string(st.Text(1)));
        return Ok();
      }));
  return out;
}

Result<int> KeepZadavuReferenceRows(const Repository& repo, std::string_view user_id) {
  ZX_ASSIGN_OR_RETURN(bool has, HasZadavuReferenceRows(repo));
  if (!has) return 0;
  // Collected in full first, so this read is finished before the write transactions below begin.
  std::vector<std::string> unkept;
  {
    const sqldb::Value args[] = {user_id};
    ZX_RETURN_IF_ERROR(repo.conn().Query(
        "SELECT p.id FROM zadavu_projects p WHERE p.user_id = ? AND NOT EXISTS (SELECT 1 FROM "
        "zadavu_reference_scans s WHERE s.zadavu_id = p.id) ORDER BY p.id ASC",
        args, [&](const sqldb::Stmt& st) -> Status {
          unkept.emplace_back(st.Text(0));
          return Ok();
        }));
  }
  int written = 0;
  for (const std::string& id : unkept) {
    bool wrote = false;
    ZX_RETURN_IF_ERROR(repo.ImmediateTransaction([&](const Repository& tx) -> Status {
      // The document is walked where SQLite holds it: a canvas runs to
      // megabytes, and only its ids are wanted.
      std::optional<Result<locator::IDSet>> found;
      const sqldb::Value args[] = {id, user_id};
      // The mark is tested again because another writer may have added it since the list was read;
      // then no row comes back and found stays empty.
      ZX_RETURN_IF_ERROR(tx.conn().Query(
          "SELECT p.payload_json FROM zadavu_projects p WHERE p.id = ? AND p.user_id = ? AND "
          "NOT EXISTS (SELECT 1 FROM zadavu_reference_scans s WHERE s.zadavu_id = p.id)",
          args, [&](const sqldb::Stmt& st) -> Status {
            found.emplace(
                locator::AllDocumentReferencedIDs(st.IsNull(0) ? std::string_view() : st.Text(0)));
            return Ok();
          }));
      // Gone, kept meanwhile, or unreadable: nothing to write.
      if (!found || !*found) return Ok();
      const sqldb::Value scan[] = {id};
      // Rows without their mark cannot be told from the current document's.
      auto cleared =
          tx.conn().Exec("DELETE FROM zadavu_reference_resources WHERE zadavu_id = ?", scan);
      if (!cleared) return Fail(cleared.error());
      // The mark is written even for an empty set, or a document without references would be
      // walked again on every run.
      auto marked =
          tx.conn().Exec("INSERT INTO zadavu_reference_scans (zadavu_id) VALUES (?)", scan);
      if (!marked) return Fail(marked.error());
      if (!(*found)->empty()) {
        const std::vector<std::string> ids((*found)->begin(), (*found)->end());
        const sqldb::Value rows[] = {id, JsonTextArray(ids)};
        auto inserted = tx.conn().Exec(
            "INSERT INTO zadavu_reference_resources (zadavu_id, resource_id) SELECT ?, value FROM "
            "json_each(?)",
            rows);
        if (!inserted) return Fail(inserted.error());
      }
      wrote = true;
      return Ok();
    }));
    // Reached after the transaction succeeded: three unmarked canvases, one of them unreadable,
    // give 2. An error returns at once and leaves the earlier canvases written.
    if (wrote) ++written;
  }
  return written;
}

}  // namespace zolvex::repository
