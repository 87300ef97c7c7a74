// The JSON of the project service's views and requests, under the keys the
// front end reads and sends. Records (projects, chapters, links, workflow
// rows) convert through their declared columns.
//
// Requests: a key that is absent or null leaves its field at its default
// (an optional field absent), so an edit names only what it changes. A key
// of the wrong type is refused with a plain error naming the key; the
// caller answers it as a bad request.
//
// Pure functions; safe from any thread.
#pragma once

#include <boost/json/fwd.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "agents/project/service.h"
#include "base/kernel/error.h"

namespace zolvex::project {

// {"project", "zadavuCount", "assetCount", "unitCount", "completedUnitCount"}
void tag_invoke(boost::json::value_from_tag, boost::json::value& out, const Summary& summary);
// {"projects", "page", "pageSize", "total", "hasMore"}
void tag_invoke(boost::json::value_from_tag, boost::json::value& out, const ListPage& page);
// {"instance", "steps"}
void tag_invoke(boost::json::value_from_tag, boost::json::value& out, const WorkflowDetail& detail);

// The asset library, characters and voices, in the fields' order with
// lowerCamelCase keys; empty optional members are left out, and a
// character's "definition" is written as the object it holds.
void tag_invoke(boost::json::value_from_tag, boost::json::value& out, const AssetSummary& s);
void tag_invoke(boost::json::value_from_tag, boost::json::value& out, const AssetPage& page);
void tag_invoke(boost::json::value_from_tag, boost::json::value& out,
                const CharacterCardSummary& card);
void tag_invoke(boost::json::value_from_tag, boost::json::value& out, const CharacterDetail& d);
void tag_invoke(boost::json::value_from_tag, boost::json::value& out,
                const VoiceProfileSummary& profile);
void tag_invoke(boost::json::value_from_tag, boost::json::value& out,
                const ZadavuProductionContext& context);
void tag_invoke(boost::json::value_from_tag, boost::json::value& out,
                const ZadavuProductionTaskResult& result);

// The chapter workspace ("unit", "workflows", "shots", "shotRevisions",
// "shotArtifacts", "shotReferences", "assetCandidates", "assets"); a shot
// reference carries its row's keys at the top with "asset" and
// "referencedVersion".
void tag_invoke(boost::json::value_from_tag, boost::json::value& out, const UnitWorkspace& w);
// The text WriteJson gives, with sorted keys (as the answer's envelope
// writes it), for value_from(w), appended to `out` without building the
// value; with `tasks`, the value's member "tasks" as well, whose JSON text
// `tasks` appends. The chapter workspace runs to megabytes.
void AppendSortedUnitWorkspaceJson(std::string& out, const UnitWorkspace& w,
                                   const std::function<void(std::string& out)>& tasks = {});
// The same for one asset summary.
void AppendSortedAssetSummaryJson(std::string& out, const AssetSummary& s);
// {"project"}
void tag_invoke(boost::json::value_from_tag, boost::json::value& out, const Core& core);
void tag_invoke(boost::json::value_from_tag, boost::json::value& out, const Overview& o);
void tag_invoke(boost::json::value_from_tag, boost::json::value& out, const UnitSummaries& u);
void tag_invoke(boost::json::value_from_tag, boost::json::value& out, const ZadavuPage& page);
void tag_invoke(boost::json::value_from_tag, boost::json::value& out, const Snapshot& snapshot);
void tag_invoke(boost::json::value_from_tag, boost::json::value& out,
                const AssetCandidatePage& page);
void tag_invoke(boost::json::value_from_tag, boost::json::value& out,
                const ChapterApplyReceiptView& receipt);

// {"shots", "expectedShotIds", "expectedRevision", "sourceTaskId"}:
// "expectedShotIds" absent or null is unset, [] is a real answer.
struct ReplaceProjectUnitShotsRequest {
  std::vector<ReplaceProjectUnitShotInput> shots;
  std::optional<std::vector<std::string>> expected_shot_ids;
  int64_t expected_revision = 0;
  std::string source_task_id;
};
Result<ReplaceProjectUnitShotsRequest> ParseReplaceProjectUnitShotsRequest(
    const boost::json::object& body);
// {"candidates", "source", "sourceTaskId"}.
struct CreateAssetCandidatesRequest {
  std::vector<AssetCandidateInput> candidates;
  std::string source;
  std::string source_task_id;
};
Result<CreateAssetCandidatesRequest> ParseCreateAssetCandidatesRequest(
    const boost::json::object& body);

// "folderId" absent or null is unset, present (even "") is set.
Result<LinkProjectAssetRequest> ParseLinkProjectAssetRequest(const boost::json::object& body);
Result<UpdateProjectAssetRequest> ParseUpdateProjectAssetRequest(const boost::json::object& body);
Result<CreateAssetVersionRequest> ParseCreateAssetVersionRequest(const boost::json::object& body);
// {"name", "definition"}: the definition an object, absent or null unset.
struct CharacterRequest {
  std::string name;
  std::optional<std::string> definition_json;
};
Result<CharacterRequest> ParseCharacterRequest(const boost::json::object& body);
// "representations": a list of {"role", "resourceId", "metadata"}; the
// metadata of any JSON type, kept as its text.
Result<std::vector<CharacterRepresentationInput>> ParseReplaceCharacterRepresentationsRequest(
    const boost::json::object& body);
Result<BindCharacterVoiceRequest> ParseBindCharacterVoiceRequest(const boost::json::object& body);
Result<RegisterTaskOutputRequest> ParseRegisterTaskOutputRequest(const boost::json::object& body);
Result<ZadavuProductionTaskRequest> ParseCanvasProductionTaskRequest(
    const boost::json::object& body);

Result<CreateProjectRequest> ParseCreateProjectRequest(const boost::json::object& body);
// Also reads "revision".
Result<UpdateProjectRequest> ParseUpdateProjectRequest(const boost::json::object& body);
Result<MoveProjectToFolderRequest> ParseMoveProjectToFolderRequest(const boost::json::object& body);
Result<CreateProjectFolderRequest> ParseCreateProjectFolderRequest(const boost::json::object& body);
Result<LinkZadavuUnitRequest> ParseLinkCanvasUnitRequest(const boost::json::object& body);
Result<CreateProjectUnitRequest> ParseCreateProjectUnitRequest(const boost::json::object& body);
// "units": a list of chapter requests.
Result<std::vector<CreateProjectUnitRequest>> ParseImportProjectUnitsRequest(
    const boost::json::object& body);
// "unitIds": a list of texts; also reads "revision".
Result<ReorderProjectUnitsRequest> ParseReorderProjectUnitsRequest(const boost::json::object& body);
// Also reads "revision", the project revision the client read.
Result<UpdateProjectUnitRequest> ParseUpdateProjectUnitRequest(const boost::json::object& body);
// "revision" is a ShotRevisionInput object; its "actionBeats" a list of
// objects, each kept as its JSON text. "expectedRevisionId" absent or null
// is unset, present (even "") is set.
Result<CreateProjectShotRequest> ParseCreateProjectShotRequest(const boost::json::object& body);
Result<ShotRevisionInput> ParseShotRevisionInput(const boost::json::object& body);
// The body of a new shot revision: its content and "expectedRevisionId",
// the shot's current revision id as the client read it.
struct ShotRevisionRequest {
  ShotRevisionInput input;
  std::optional<std::string> expected_revision_id;
};
Result<ShotRevisionRequest> ParseShotRevisionRequest(const boost::json::object& body);
Result<LinkShotAssetRequest> ParseLinkShotAssetRequest(const boost::json::object& body);
// An absent or null "outputJson" keeps the stored output; also reads
// "revision", the project revision the client read.
Result<UpdateWorkflowStepRequest> ParseUpdateWorkflowStepRequest(const boost::json::object& body);
Result<CreateProjectAssetFolderRequest> ParseCreateProjectAssetFolderRequest(
    const boost::json::object& body);
Result<UpdateProjectAssetFolderRequest> ParseUpdateProjectAssetFolderRequest(
    const boost::json::object& body);

}  // namespace zolvex::project
