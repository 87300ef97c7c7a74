// The drawing boards of a canvas (`zadavu_drawings`, keyed by user, canvas
// and drawing id): lists without the scene document, loads, the
// revision-guarded create and save, and deletion as a tombstone whose
// content is emptied (which also releases its image references). A
// tombstone is final: creates and saves of its key are
// kErrCanvasDrawingDeleted.
//
// Threading contract: as Repository; nothing here opens a transaction.
#pragma once

#include <string_view>
#include <vector>

#include "store/model/resource_records.h"
#include "store/repository/canvas/canvas_store.h"
#include "store/repository/core/repository.h"

namespace zolvex::repository {

inline const Error kErrCanvasDrawingDeleted = Error::New("zadavu drawing deleted");

// Live drawings, newest update first, then by drawing id; snapshot_json is
// not read.
Result<std::vector<model::ZadavuDrawing>> ZadavuDrawings(const Repository& repo,
                                                         std::string_view user_id,
                                                         std::string_view zadavu_id);
Result<model::ZadavuDrawing> ZadavuDrawingForUser(const Repository& repo, std::string_view user_id,
                                                  std::string_view zadavu_id,
                                                  std::string_view drawing_id);
Result<model::ZadavuDrawing> ZadavuDrawingIncludingDeleted(const Repository& repo,
                                                           std::string_view user_id,
                                                           std::string_view zadavu_id,
                                                           std::string_view drawing_id);
// Revision 0 creates, R > 0 saves at R; on success the record holds the
// stored revision.
Status UpsertZadavuDrawing(const Repository& repo, model::ZadavuDrawing& drawing);
// Deleting twice succeeds; a drawing that never existed is kErrNotFound.
Status TombstoneZadavuDrawing(const Repository& repo, std::string_view user_id,
                              std::string_view zadavu_id, std::string_view drawing_id,
                              TimePoint at);
Status TombstoneZadavuDrawingsForZadavu(const Repository& repo, std::string_view user_id,
                                        std::string_view zadavu_id, TimePoint at);

}  // namespace zolvex::repository
