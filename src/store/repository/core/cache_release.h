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

#include "store/repository/core/repository.h"

namespace zolvex::repository {

// Frees the cached pages no statement holds; what a later statement needs
// is read again from the file (usually from the system's cache of it).
void ReleaseCachedPages(const Repository& repo);

}  // namespace zolvex::repository
