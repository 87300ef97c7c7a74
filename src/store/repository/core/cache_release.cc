#include "store/repository/core/cache_release.h"

#include <sqlite3.h>

namespace zolvex::repository {

void ReleaseCachedPages(const Repository& repo) {
  if (!repo.valid()) return;
  auto session = repo.conn().Acquire();
  if (session) sqlite3_db_release_memory(session->native());
}

}  // namespace zolvex::repository
