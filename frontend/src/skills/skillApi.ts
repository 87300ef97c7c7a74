// The skill library and skills market routes as the skills page uses them.
import { api, fileUrl, type Schemas } from "../api";
import type { Options } from "../apiClient";

export type SkillCategory = Schemas["SkillCategory"];

export type Skill = Schemas["Skill"];

export type SkillList = Schemas["SkillList"];

export type SkillFile = Schemas["SkillFile"];

export type SkillFileContent = Schemas["SkillFileContent"];

export type Compatibility = Schemas["Compatibility"];

export type MarketSearchItem = Schemas["MarketSearchItem"];

export type MarketSearchResult = Schemas["MarketSearchResult"];

export type ReleaseFile = Schemas["ReleaseFile"];

export type MarketRelease = Schemas["MarketRelease"];

export type FileChunk = Schemas["FileChunk"];

export type SkillVersion = Schemas["SkillVersion"];

export type SkillCreate = NonNullable<Options<"/skills", "post">["body"]>;

export type SkillMutation = Schemas["SkillMutation"];

export type SkillSearchHit = Schemas["SkillSearchHit"];

export type GitHubInstall = NonNullable<Options<"/skills/install/github", "post">["body"]>;

export interface LibraryQuery {
  scope: string;
  search: string;
  tag: string;
  page: number;
  pageSize: number;
}


export const skillApi = {
  list: (q: LibraryQuery) => api.get("/skills", { query: { ...q } }),
  detail: (id: string) => api.get("/skills/{id}", { path: { id } }).then((d) => d.skill),
  files: (id: string) => api.get("/skills/{id}/files", { path: { id } }).then((d) => d.files ?? []),
  file: (id: string, path: string) =>
    api.get("/skills/{id}/file", { path: { id }, query: { path } }).then((d) => d.file),
  rawFileUrl: (id: string, path: string) => fileUrl("/skills/{id}/file/raw", { path: { id }, query: { path } }),
  // Adds the skill to, or takes it out of, the user's skills.
  setAdded: (id: string, on: boolean) =>
    (on
      ? api.post("/skills/{id}/add", { path: { id } })
      : api.delete("/skills/{id}/add", { path: { id } })
    ).then((d) => d.skill),
  setLiked: (id: string, on: boolean) =>
    (on
      ? api.post("/skills/{id}/like", { path: { id } })
      : api.delete("/skills/{id}/like", { path: { id } })
    ).then((d) => d.skill),
  remove: (id: string) => api.delete("/skills/{id}", { path: { id } }),
  // A Markdown skill of the user's own; `extraInfo` is free extra data as
  // JSON text.
  create: (body: SkillCreate) => api.post("/skills", { body }).then((d) => d.skill),
  // The whole listing: what the body leaves out is stored empty.
  update: (id: string, body: SkillMutation) => api.put("/skills/{id}", { path: { id }, body }).then((d) => d.skill),
  // A Markdown or ZIP file with the listing fields of the upload form.
  installFile: (form: FormData) => api.post("/skills/install", { body: form }).then((d) => d.skill),
  installGitHub: (body: GitHubInstall) => api.post("/skills/install/github", { body }).then((d) => d.skill),
  sync: (id: string) => api.post("/skills/{id}/sync", { path: { id } }).then((d) => d.skill),
  // The lines of the current version's text files that hold `q`.
  searchFiles: (id: string, q: string, signal?: AbortSignal) =>
    api.get("/skills/{id}/search", { path: { id }, query: { q }, signal }).then((d) => d.results ?? []),
  search: (q: string, page: number, pageSize: number) =>
    api.get("/skills/market/search", { query: { q, page, pageSize } }),
  release: (skillId: string, releaseId: string) =>
    api.get("/skills/market/releases/{skillId}/{releaseId}", { path: { skillId, releaseId } }),
  releaseFile: (skillId: string, releaseId: string, path: string, offset: number) =>
    api.get("/skills/market/releases/{skillId}/{releaseId}/file", {
      path: { skillId, releaseId },
      query: { path, offset },
    }),
  install: (skillId: string, releaseId: string) =>
    api.post("/skills/market/install", { body: { skillId, releaseId } }).then((d) => d.skill),
  versions: (skillId: string) =>
    api.get("/skills/market/versions/{skillId}", { path: { skillId } }).then((d) => d.versions ?? []),
  rollback: (skillId: string, versionId: string) =>
    api.post("/skills/market/rollback", { body: { skillId, versionId } }).then((d) => d.skill),
  fork: (skillId: string) => api.post("/skills/market/fork", { body: { skillId } }).then((d) => d.skill),
};

// The skill of the user's library installed from a market skill, if any:
// the user's own skills are read page by page.
export async function installedMarketSkill(marketSkillId: string): Promise<Skill | null> {
  for (let page = 1; page <= 50; page++) {
    const list = await skillApi.list({ scope: "created", search: "", tag: "", page, pageSize: 80 });
    const hit = (list.skills ?? []).find((s) => s.sourceType === "market" && s.sourceRef === marketSkillId);
    if (hit) return hit;
    if (!list.hasMore) return null;
  }
  return null;
}

// A release is unsigned when it carries neither an attestation nor a
// signature of its own.
export function releaseUnsigned(r: MarketRelease): boolean {
  return !r.attestation && !r.signature;
}

// ---- market sign-in, publishing and the public directory ----

// A started sign-in carries the user code and where to enter it; a poll
// says whether the user is connected and, while the market waits, why.
export type MarketAuthStatus = Schemas["MarketAuthStatus"];

export type PublicSkill = Schemas["PublicSkill"];

export type PublicSearchResult = Schemas["PublicSearchResult"];

export type PublishFile = Schemas["PublishFile"];

export type PublishMetadata = Schemas["PublishMetadata"];

export type PublishPreview = Schemas["PublishPreview"];

export type PublishPlan = Schemas["PublishPlan"];

export type PrepareRequest = Schemas["PrepareRequest"];

export const publishApi = {
  authorization: () => api.get("/skills/market/authorization"),
  startAuthorization: () => api.post("/skills/market/authorization/start"),
  disconnect: () => api.delete("/skills/market/authorization"),
  publicSearch: (q: string) => api.get("/skills/market/public", { query: { q } }),
  publicAbout: (ids: string[]) =>
    api.post("/skills/market/public/about", { body: { ids } }).then((d) => d.about ?? {}),
  plans: () => api.get("/skills/market/publish-plans").then((d) => d.plans ?? []),
  prepare: (request: PrepareRequest) => api.post("/skills/market/publish-plans", { body: request }).then((d) => d.plan),
  plan: (id: string) => api.get("/skills/market/publish-plans/{id}", { path: { id } }).then((d) => d.plan),
  upload: (id: string, archiveSha256: string) =>
    api
      .post("/skills/market/publish-plans/{id}/upload", { path: { id }, body: { confirmed: true, archiveSha256 } })
      .then((d) => d.plan),
  refresh: (id: string) => api.post("/skills/market/publish-plans/{id}/refresh", { path: { id } }).then((d) => d.plan),
  submit: (id: string, revision: number, previewDigest: string) =>
    api
      .post("/skills/market/publish-plans/{id}/submit", {
        path: { id },
        body: { confirmed: true, revision, previewDigest },
      })
      .then((d) => d.plan),
};
