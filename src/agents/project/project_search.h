// The search of agents beyond their canvas, kept to the canvas's
// short-drama project: the project's canvases and media, or, for a canvas
// without a project, the canvas itself (its title, its referenced assets and
// its media nodes). The same rule decides whether an asset or canvas the
// turn did not reference may still be read.
//
// Pure over the given repository and canvas service; safe from any thread.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/kernel/error.h"
#include "store/model/resource_records.h"
#include "store/repository/core/repository.h"
#include "workbench/canvas/service.h"

namespace zolvex::project {

struct ProjectSearchPorts {
  // Ok when the user's project exists and is not archived; may be empty.
  std::function<Status(std::string_view user_id, std::string_view project_id)> active_project;
  // Ok when the user's resource is ready.
  std::function<Status(std::string_view user_id, std::string_view resource_id)> ready_resource;
};

// The user's canvas, its project checked; 403 "forbidden" when the canvas
// is not the user's.
Result<model::ZadavuProject> CurrentAgentProject(const repository::Repository& repo,
                                                 const ProjectSearchPorts& ports,
                                                 std::string_view user_id,
                                                 std::string_view zadavu_id);

// {"zadavuId","projectId","page","pageSize","items","total","hasMore"};
// scope "zadavu" searches canvases, any other word media.
Result<boost::json::value> SearchProject(const repository::Repository& repo,
                                         const canvas::Service& canvases,
                                         const ProjectSearchPorts& ports, std::string_view user_id,
                                         std::string_view zadavu_id, int64_t page,
                                         std::string_view scope, std::string_view query,
                                         std::string_view kind, int64_t page_size);

// Ok when `referenced_id` (kind "asset" or "zadavu") belongs to the project
// of the user's canvas, or, for a canvas without one, is an asset the
// canvas references; else 403 "forbidden".
Status ValidateProjectReference(const repository::Repository& repo, const ProjectSearchPorts& ports,
                                std::string_view user_id, std::string_view zadavu_id,
                                std::string_view kind, std::string_view referenced_id);

// The asset ids a canvas document references ("assetId" members anywhere),
// trimmed, unique, ascending; empty for text that is not JSON.
std::vector<std::string> DocumentAssetReferences(std::string_view document);
// The resource ids a JSON value names: "resourceId" members and the
// resource locators of "storageKey" and "content", unique, ascending.
std::vector<std::string> ReferencedMediaResourceIDs(const boost::json::value& v);

}  // namespace zolvex::project
