// The short-drama project routes under "/api": project folders, voice
// profiles, projects, their chapters and canvas links (this file's group),
// then the project assets and characters, the shots and workflow steps and
// the canvas production records, all over the workspace's project service
// and the application's project reads. Every route answers only while the
// feature "shortDrama" is on; without the project service none is
// registered and the paths answer 503 below.
//
// Each handler runs on its request's thread and keeps no state.
#pragma once

#include <cstdint>

#include "app/handler/services.h"
#include "system/http/router.h"

namespace zolvex::handler {

// Body caps in bytes.
inline constexpr int64_t kProjectRecordBodyLimit = 65536;     // projects, folders, links
inline constexpr int64_t kProjectReorderBodyLimit = 262144;   // a reorder list
inline constexpr int64_t kProjectUnitBodyLimit = 2097152;     // one chapter with its text
inline constexpr int64_t kProjectImportBodyLimit = 33554432;  // an import of many chapters
inline constexpr int64_t kProjectListPageSize = 50;           // GET /projects paged
inline constexpr int64_t kProjectCanvasPageSize = 40;         // GET /projects/:id/canvases

void RegisterProjectRoutes(http::Group& api, const Services* services);

}  // namespace zolvex::handler
