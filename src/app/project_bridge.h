// The read models of short-drama projects that the application assembles
// from the project service and the task service: a project's detail and a
// chapter's workspace, each with the task summaries that belong to it.
// Their JSON is what GET /projects/:id and /projects/:id/units/:unitId/
// workspace answer.
//
// Plain values; safe to copy between threads.
#pragma once

#include <boost/json/fwd.hpp>
#include <vector>

#include "project/service.h"
#include "task/presentation.h"

namespace zolvex::app {

// The snapshot's members ("project", "units", "canvases",
// "zadavuUnitLinks", "assetFolders", "shots", "shotRevisions",
// "shotArtifacts", "shotReferences", "assetCandidates") with "assets",
// "workflows" and "tasks"; the units without their texts and the canvases
// without their documents. The envelope writes the keys sorted.
struct ProjectDetail {
  project::Snapshot snapshot;
  std::vector<project::AssetSummary> assets;
  std::vector<project::WorkflowDetail> workflows;
  std::vector<task::Summary> tasks;
};

// The chapter workspace of the project service with "tasks": the
// project's active and recent tasks that name this chapter or one of its
// shots, the active ones first, each once.
struct ProjectUnitWorkspace {
  project::UnitWorkspace workspace;
  std::vector<task::Summary> tasks;
};

// How many task summaries each read asks for.
inline constexpr int kProjectTaskSummaryLimit = 100;

// The summaries of a chapter: `active` first, then `recent`, the first of
// each task id kept, and only those whose client context names the chapter
// or one of `shot_ids`.
std::vector<task::Summary> ChapterTaskSummaries(std::vector<task::Summary> active,
                                                std::vector<task::Summary> recent,
                                                std::string_view unit_id,
                                                const std::vector<std::string>& shot_ids);

void tag_invoke(boost::json::value_from_tag, boost::json::value& out, const ProjectDetail& d);
void tag_invoke(boost::json::value_from_tag, boost::json::value& out,
                const ProjectUnitWorkspace& w);

}  // namespace zolvex::app
