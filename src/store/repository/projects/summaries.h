// Read-only counts and light chapter lists with which the workbench shows
// projects: chapters without their texts, linked asset and canvas counts,
// the overview counters and the overview's first chapters.
//
// They take a project id and no user id: the caller has checked that the
// project is the user's. A project id that matches nothing gives empty
// lists and zero counts. No chapter read selects source_text, which holds
// whole chapter texts.
//
// Threading contract: as Repository.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/kernel/error.h"
#include "store/model/project_records.h"
#include "store/repository/core/repository.h"

namespace zolvex::repository {

struct ProjectOverviewMetrics {
  int64_t unit_count = 0;
  int64_t completed_unit_count = 0;
  int64_t total_word_count = 0;
  int64_t units_without_text = 0;
  int64_t units_without_shots = 0;  // chapters past "draft" without a shot
  int64_t zadavu_count = 0;
  int64_t asset_count = 0;
  int64_t shot_count = 0;
  int64_t pending_candidate_count = 0;
  int64_t ready_storyboard_count = 0;  // shots with a selected ready artifact of the type
  int64_t ready_previz_count = 0;
  int64_t ready_video_count = 0;
  // Succeeded "timeline_render" tasks made on the project or on one of its
  // canvases.
  int64_t timeline_render_succeeded_count = 0;
  int64_t stale_artifact_count = 0;
};

struct ProjectOverviewUnitRow {
  model::ProjectUnit unit;  // without source_text
  int64_t shot_count = 0;
  int64_t candidate_count = 0;
  int64_t zadavu_count = 0;
};

// Position, then creation time; without source_text and parent_id.
Result<std::vector<model::ProjectUnit>> ProjectUnitSummaries(const Repository& repo,
                                                             std::string_view project_id);
Result<int64_t> ProjectAssetCount(const Repository& repo, std::string_view project_id);
// Chapter id to the number of distinct canvases linked to it; chapters
// without links are absent.
Result<std::map<std::string, int64_t>> ProjectUnitZadavuCounts(const Repository& repo,
                                                               std::string_view project_id);
// The fourteen counters, taken in one statement.
// The statement, its one parameter the project id (for its query plan).
std::string_view ProjectOverviewMetricsStatement();
Result<ProjectOverviewMetrics> ProjectOverviewMetricsOf(const Repository& repo,
                                                        std::string_view project_id);
// Up to `limit` chapters (1 to 20; any other limit reads 8) with their
// counts, in chapter order, from one statement.
Result<std::vector<ProjectOverviewUnitRow>> ProjectOverviewUnits(const Repository& repo,
                                                                 std::string_view project_id,
                                                                 int limit);

}  // namespace zolvex::repository
