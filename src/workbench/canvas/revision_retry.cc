/*
 * Tells a lost revision race from final failures, by error identity first, then by status and
 * wording.
 */
#include "workbench/canvas/revision_retry.h"

#include "base/kernel/app_error.h"
#include "base/kernel/text.h"
#include "store/repository/canvas/canvas_store.h"

namespace zolvex::canvas {

bool IsZadavuRevisionConflict(const Error& e) {
  if (e.Is(repository::kErrZadavuRevisionChanged)) return true;
  const AppError* a = FindAppError(e);
  if (a == nullptr || a->status != 409) return false;
  // MapSaveError replaces the store's error with a conflict, so rewording that message can end
  // retries.
  return a->message.find("已有更新") != std::string::npos ||
         ToLowerAscii(a->message).find("revision") != std::string::npos;
}

}  // namespace zolvex::canvas
