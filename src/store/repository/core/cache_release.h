// Gives back the page cache of the connection a repository runs on.
//
// The writer's cache is large so that a canvas save finds the old
// document's pages it walks more than once; a background pass that reads
// much that nothing reads again soon (every document of a workspace, a page
// of canvases) leaves it full for the life of the program. Such a pass
// calls this when it ends.
//
// Threading contract: any thread; it takes the connection as a statement
// would, so it waits for a statement running on it.
#pragma once

#include <functional>

#include "store/repository/core/repository.h"

namespace zolvex::repository {

// Frees the cached pages no statement holds; what a later statement needs
// is read again from the file (usually from the system's cache of it).
void ReleaseCachedPages(const Repository& repo);

// Runs fn with the connection's page cache held to `kib` KiB, then gives
// the cache its size back: a pass reading every document of a workspace
// otherwise fills the whole cache while it runs. Statements of others that
// run meanwhile share the small cache. fn's status is returned.
Status WithSmallPageCache(const Repository& repo, int kib, const std::function<Status()>& fn);

}  // namespace zolvex::repository
