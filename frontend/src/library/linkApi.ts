// The project routes the library calls for one of its assets: which
// projects hold it, joining and leaving a project, tying one of its
// versions to a shot and untying it. Every refusal is the route's own.
import { api, type Schemas } from "../api";

export type ShotAssetReference = Schemas["ShotAssetReference"];

// The five categories a project files its assets under.
export const kProjectCategories: { value: string; word: string }[] = [
  { value: "material", word: "素材" },
  { value: "prop", word: "道具" },
  { value: "environment", word: "场景" },
  { value: "character", word: "角色" },
  { value: "other", word: "其他" },
];

export const categoryWord = (category: string) => kProjectCategories.find((c) => c.value === category)?.word ?? category;

// What a shot uses a version for.
export const kShotRoles: { value: string; word: string }[] = [
  { value: "reference", word: "参考" },
  { value: "keyframe", word: "关键帧" },
  { value: "start_frame", word: "首帧" },
  { value: "end_frame", word: "尾帧" },
  { value: "storyboard", word: "分镜" },
  { value: "output", word: "成片" },
];

export const roleWord = (role: string) => kShotRoles.find((r) => r.value === role)?.word ?? role;

export const assetLinks = {
  projectsOf: (assetId: string, signal?: AbortSignal) =>
    api.get("/projects", { query: { assetId }, signal }).then((d) => d.projects ?? []),
  join: (projectId: string, assetId: string, category: string) =>
    api.post("/projects/{id}/assets", { path: { id: projectId }, body: { assetId, category } }).then((d) => d.asset),
  leave: (projectId: string, assetId: string) =>
    api.delete("/projects/{id}/assets/{assetId}", { path: { id: projectId, assetId } }),
  tie: (projectId: string, shotId: string, assetVersionId: string, role: string) =>
    api
      .post("/projects/{id}/shots/{shotId}/assets", { path: { id: projectId, shotId }, body: { assetVersionId, role } })
      .then((d) => d.reference),
  untie: (projectId: string, shotId: string, referenceId: string) =>
    api.delete("/projects/{id}/shots/{shotId}/assets/{referenceId}", { path: { id: projectId, shotId, referenceId } }),
};
