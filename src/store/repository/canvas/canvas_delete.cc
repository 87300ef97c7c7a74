#include "store/repository/canvas/canvas_delete.h"

#include "store/model/resource_records.h"
#include "store/repository/canvas/canvas_history.h"
#include "store/repository/canvas/drawing_store.h"

namespace zolvex::repository {

Status DeleteZadavuProject(const Repository& repo, std::string_view user_id,
                           std::string_view zadavu_id) {
  return repo.Transaction([&](const Repository& tx) -> Status {
    auto exec = [&](std::string_view sql, std::initializer_list<sqldb::Value> args) -> Status {
      auto r = tx.conn().Exec(sql, args);
      if (!r) return Fail(r.error());
      return Ok();
    };
    // A write first, so the transaction holds the write lock from here on.
    // Its row count says whether the caller owns the canvas.
    ZX_ASSIGN_OR_RETURN(sqldb::ExecResult touched,
                        tx.conn().Exec("UPDATE zadavu_projects SET revision = revision "
                                       "WHERE user_id = ? AND id = ?",
                                       {user_id, zadavu_id}));
    const bool owned = touched.changes == 1;
    std::vector<std::string> snapshots;
    ZX_RETURN_IF_ERROR(
        tx.conn().Query("SELECT id FROM zadavu_snapshots WHERE user_id = ? AND zadavu_id = ?",
                        {user_id, zadavu_id}, [&](const sqldb::Stmt& st) -> Status {
                          snapshots.emplace_back(st.Text(0));
                          return Ok();
                        }));
    ZX_RETURN_IF_ERROR(DeleteZadavuSnapshots(tx, snapshots));
    ZX_ASSIGN_OR_RETURN(bool links, HasTable(tx, "zadavu_unit_links"));
    // Unit links carry no owner of their own; they go only with a canvas the
    // caller owns, never because another user named the same canvas id.
    if (links && owned) {
      ZX_RETURN_IF_ERROR(exec("DELETE FROM zadavu_unit_links WHERE zadavu_id = ?", {zadavu_id}));
    }
    ZX_ASSIGN_OR_RETURN(bool drawings, HasTable(tx, model::ZadavuDrawing::kTableName));
    if (drawings) {
      ZX_RETURN_IF_ERROR(TombstoneZadavuDrawingsForZadavu(tx, user_id, zadavu_id, tx.Now()));
    }
    return exec("DELETE FROM zadavu_projects WHERE id = ? AND user_id = ?", {zadavu_id, user_id});
  });
}

}  // namespace zolvex::repository
