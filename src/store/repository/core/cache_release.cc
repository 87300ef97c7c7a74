/*
 * Empties or temporarily limits the SQLite page cache of a repository's connection; an absent
 * repository is passed over.
 */
#include "store/repository/core/cache_release.h"

#include <sqlite3.h>

namespace zolvex::repository {

void ReleaseCachedPages(const Repository& repo) {
  if (!repo.valid()) return;
  auto session = repo.conn().Acquire();
  if (session) sqlite3_db_release_memory(session->native());
}

Status WithSmallPageCache(const Repository& repo, int kib, const std::function<Status()>& fn) {
  if (!repo.valid()) return fn();
  auto size = repo.conn().QueryValue("PRAGMA cache_size");
  if (!size || !*size) return fn();
  // SQLite reports pages as a positive number and KiB as a negative one; keeping the sign lets the
  // restore use the value unchanged.
  const int64_t before = (*size)->AsInt();
  auto set = [&](int64_t value) {
    (void)repo.conn().Exec("PRAGMA cache_size = " + std::to_string(value));
  };
  set(-static_cast<int64_t>(kib));
  Status st = fn();
  set(before);
  return st;
}

}  // namespace zolvex::repository
