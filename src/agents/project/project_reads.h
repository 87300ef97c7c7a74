// The two project reads that join the project service with the task
// service: a project's detail and a chapter's workspace, each with the task
// summaries that belong to it. Their JSON is what GET /projects/:id and
// /projects/:id/units/:unitId/workspace answer.
//
// ProjectReads holds only pointers to the two services, which outlive it;
// it is safe from any thread, as they are. The read models are plain
// values.
#pragma once

#include <boost/json/fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "agents/project/service.h"
#include "base/kernel/error.h"
#include "tasks/task/presentation.h"

namespace zolvex::task {
class Service;
}

namespace zolvex::project {

// The snapshot's members ("project", "units", "canvases",
// "zadavuUnitLinks", "assetFolders", "shots", "shotRevisions",
// "shotArtifacts", "shotReferences", "assetCandidates") with "assets",
// "workflows" and "tasks"; the units without their texts and the canvases
// without their documents. The envelope writes the keys sorted.
struct ProjectDetail {
  Snapshot snapshot;
  std::vector<AssetSummary> assets;
  std::vector<WorkflowDetail> workflows;
  std::vector<task::Summary> tasks;
};

// The chapter workspace of the project service with "tasks": the
// project's active and recent tasks that name this chapter or one of its
// shots, the active ones first, each once.
struct ProjectUnitWorkspace {
  UnitWorkspace workspace;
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
// The text of WriteJson(value_from(w)) with sorted keys, as the answer's
// envelope writes it, appended to `out` without building the value.
void AppendSortedChapterWorkspaceJson(std::string& out, const ProjectUnitWorkspace& w);

class ProjectReads {
 public:
  struct Deps {
    const Service* projects = nullptr;
    const task::Service* tasks = nullptr;
  };
  explicit ProjectReads(Deps deps) : deps_(deps) {}

  // The project with its snapshot, asset summaries, workflows and up to
  // kProjectTaskSummaryLimit of its task summaries; the first error met,
  // unchanged. Without either service, NotBuilt.
  Result<ProjectDetail> Detail(std::string_view user_id, std::string_view project_id) const;
  // The chapter workspace with the project's active and recent tasks that
  // name the chapter or one of its shots.
  Result<ProjectUnitWorkspace> ChapterWorkspace(std::string_view user_id,
                                                std::string_view project_id,
                                                std::string_view unit_id) const;

 private:
  Deps deps_;
};

}  // namespace zolvex::project
