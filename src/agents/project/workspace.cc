// The chapter workspace: one view of a chapter with everything production
// attached to it, refused when a shot references a version or an asset the
// project no longer offers.
#include "store/repository/projects/workspace.h"

#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "agents/project/service.h"
#include "base/kernel/app_error.h"
#include "store/repository/projects/units.h"
#include "store/repository/projects/workflows.h"

namespace zolvex::project {

Result<UnitWorkspace> Service::ProjectUnitWorkspace(std::string_view user_id,
                                                    std::string_view project_id,
                                                    std::string_view unit_id) const {
  UnitWorkspace view;
  // The loads run one after the other in one read transaction: on the one
  // connection loads at once bring no speed, and the transaction keeps a
  // write that commits meanwhile out of the view.
  ZX_RETURN_IF_ERROR(repo_.Transaction([&](const repository::Repository& tx) -> Status {
    Service inner(tx);
    ZX_RETURN_IF_ERROR(inner.Owned(user_id, project_id));
    ZX_ASSIGN_OR_RETURN(view.unit, repository::ProjectUnit(tx, project_id, unit_id));
    ZX_ASSIGN_OR_RETURN(view.shots, repository::ProjectUnitShots(tx, project_id, unit_id));
    ZX_ASSIGN_OR_RETURN(view.shot_revisions,
                        repository::ProjectUnitShotRevisions(tx, project_id, unit_id));
    ZX_ASSIGN_OR_RETURN(view.shot_artifacts,
                        repository::ProjectUnitShotArtifacts(tx, project_id, unit_id));
    ZX_ASSIGN_OR_RETURN(std::vector<model::ShotAssetReference> refs,
                        repository::ProjectUnitShotAssetReferences(tx, project_id, unit_id));
    ZX_ASSIGN_OR_RETURN(view.asset_candidates,
                        repository::ProjectUnitAssetCandidates(tx, project_id, unit_id));
    // Shots of a chapter share versions: each is looked up once, and the
    // chapter's assets are those of its versions.
    std::vector<std::string> version_ids;
    std::unordered_set<std::string_view> seen;
    seen.reserve(refs.size());
    for (const model::ShotAssetReference& r : refs) {
      if (seen.insert(r.asset_version_id).second) version_ids.push_back(r.asset_version_id);
    }
    ZX_ASSIGN_OR_RETURN(std::vector<model::AssetVersion> versions,
                        repository::ProjectAssetVersionsByIDs(tx, project_id, version_ids));
    std::vector<std::string> asset_ids;
    std::unordered_set<std::string_view> seen_assets;
    seen_assets.reserve(versions.size());
    for (const model::AssetVersion& v : versions) {
      if (seen_assets.insert(v.asset_id).second) asset_ids.push_back(v.asset_id);
    }
    ZX_ASSIGN_OR_RETURN(std::vector<model::Asset> assets,
                        repository::ProjectAssetsByIDs(tx, user_id, project_id, asset_ids));
    // The assets' versions, links and usage roles are read for all of them
    // at once; only a character's card reads on its own.
    ZX_ASSIGN_OR_RETURN(view.assets, inner.AssetSummariesOf(user_id, project_id, assets));
    ZX_ASSIGN_OR_RETURN(std::vector<model::WorkflowInstance> instances,
                        repository::ProjectWorkflowInstancesForUnit(tx, project_id, unit_id));
    for (model::WorkflowInstance& instance : instances) {
      ZX_ASSIGN_OR_RETURN(std::vector<model::WorkflowStepInstance> steps,
                          repository::WorkflowSteps(tx, instance.id));
      view.workflows.push_back({std::move(instance), std::move(steps)});
    }

    // Each asset's summary is made once and shared by its references; the
    // lookups key on the ids the vectors above keep alive.
    std::unordered_map<std::string_view, std::shared_ptr<const AssetSummary>> by_asset;
    by_asset.reserve(view.assets.size());
    for (const AssetSummary& s : view.assets) by_asset[s.id] = std::make_shared<AssetSummary>(s);
    ZX_ASSIGN_OR_RETURN(std::vector<model::AssetRepresentation> reps,
                        repository::AssetRepresentationsByVersionIDs(tx, version_ids));
    std::unordered_map<std::string_view, const model::AssetVersion*> by_version;
    by_version.reserve(versions.size());
    for (const model::AssetVersion& v : versions) by_version[v.id] = &v;
    std::unordered_map<std::string_view, std::vector<CharacterRepresentationSummary>> images;
    for (const model::AssetRepresentation& r : reps) {
      images[r.asset_version_id].push_back({r.id, r.resource_id, r.media_type, r.role});
    }
    static const std::vector<CharacterRepresentationSummary> kNoImages;
    view.shot_references.reserve(refs.size());
    for (model::ShotAssetReference& r : refs) {
      auto v = by_version.find(r.asset_version_id);
      if (v == by_version.end()) return Fail(NewAppError(400, "镜头引用的资产版本不可用"));
      auto a = by_asset.find(v->second->asset_id);
      if (a == by_asset.end()) return Fail(NewAppError(400, "镜头引用的项目资产不可用"));
      auto shown = images.find(v->second->id);
      ShotAssetReference& ref = view.shot_references.emplace_back();
      ref.reference = std::move(r);
      ref.asset = a->second;
      ref.referenced_version = {v->second->id, v->second->asset_id, v->second->version,
                                shown == images.end() ? kNoImages : shown->second};
    }
    return Ok();
  }));
  return view;
}

}  // namespace zolvex::project
