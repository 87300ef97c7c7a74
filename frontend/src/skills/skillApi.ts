// The skill library and skills market routes as the skills page uses them.
import { api } from "../api";

export interface SkillCategory {
  value: string;
  label: string;
}

export interface Skill {
  skillId: string;
  skillName: string;
  description: string;
  instruction?: string;
  versionId: string;
  version: string;
  contentHash: string;
  fileCount: number;
  totalBytes: number;
  sourceType: string;
  sourceUrl: string;
  sourceRef: string;
  sourceCommit: string;
  tag: string;
  isPrivate: boolean;
  likeCount: number;
  isLike: boolean;
  addedCount: number;
  isAdded: boolean;
  isOwner: boolean;
  updatedAt: string;
  effectiveUser: { name: string; avatarUrl: string; uid: string };
  // A market skill's current version: whether its release was checked
  // against a configured signing key (absent for other sources).
  marketSigned?: boolean;
  // Only on the answer of a market install that made an older release
  // current over a newer one: the release it replaced.
  replacedNewerRelease?: { releaseId: string; version: string };
}

export interface SkillList {
  skills: Skill[] | null;
  totalCount: number;
  hasMore: boolean;
  page: number;
  pageSize: number;
  categories: SkillCategory[] | null;
}

export interface SkillFile {
  path: string;
  kind: string;
  mimeType: string;
  size: number;
  sha256: string;
}

export interface SkillFileContent {
  file: SkillFile;
  content: string;
  binary: boolean;
}

export interface Compatibility {
  status: string;
  reasons: string[] | null;
}

export interface MarketSearchItem {
  kind: string;
  skillId: string;
  releaseId: string;
  versionLabel: string;
  name: string;
  description: string;
  author: string;
  license: string;
  sourceUrl: string;
  requirements: string[] | null;
  compatibility: Compatibility;
  verification: string;
}

export interface MarketSearchResult {
  items: MarketSearchItem[] | null;
  total: number;
  page: number;
  pageSize: number;
}

export interface ReleaseFile {
  path: string;
  sha256: string;
  size: number;
  mimeType: string;
}

export interface MarketRelease {
  skillId: string;
  releaseId: string;
  name: string;
  description: string;
  license: string;
  sourceUrl: string;
  versionLabel: string;
  requirements: string[] | null;
  requirementNotes?: string;
  minClientVersion?: string;
  tags?: string[];
  author: string;
  contentHash: string;
  archiveSha256: string;
  archiveBytes: number;
  files: ReleaseFile[] | null;
  publishedAt: string;
  signature?: string;
  attestation?: { algorithm: string; keyId: string };
  compatibility?: Compatibility;
}

export interface FileChunk {
  file: ReleaseFile;
  encoding: string;
  content: string;
  offset: number;
  nextOffset: number;
  eof: boolean;
}

export interface SkillVersion {
  id: string;
  skillId: string;
  versionLabel: string;
  contentHash: string;
  fileCount: number;
  totalBytes: number;
  sourceCommit: string;
  createdAt: string;
}

export interface LibraryQuery {
  scope: string;
  search: string;
  tag: string;
  page: number;
  pageSize: number;
}

const enc = encodeURIComponent;

function query(values: Record<string, string | number>): string {
  const q = new URLSearchParams();
  for (const [k, v] of Object.entries(values)) q.set(k, String(v));
  return q.toString();
}

export const skillApi = {
  list: (q: LibraryQuery) => api.get<SkillList>(`/skills?${query({ ...q })}`),
  detail: (id: string) => api.get<{ skill: Skill }>(`/skills/${enc(id)}`).then((d) => d.skill),
  files: (id: string) =>
    api.get<{ files: SkillFile[] | null }>(`/skills/${enc(id)}/files`).then((d) => d.files ?? []),
  file: (id: string, path: string) =>
    api.get<{ file: SkillFileContent }>(`/skills/${enc(id)}/file?${query({ path })}`).then((d) => d.file),
  rawFileUrl: (id: string, path: string) => `/api/skills/${enc(id)}/file/raw?${query({ path })}`,
  setAdded: (id: string, on: boolean) =>
    (on ? api.post<{ skill: Skill }>(`/skills/${enc(id)}/add`) : api.delete<{ skill: Skill }>(`/skills/${enc(id)}/add`)).then(
      (d) => d.skill,
    ),
  setLiked: (id: string, on: boolean) =>
    (on ? api.post<{ skill: Skill }>(`/skills/${enc(id)}/like`) : api.delete<{ skill: Skill }>(`/skills/${enc(id)}/like`)).then(
      (d) => d.skill,
    ),
  remove: (id: string) => api.delete<{ deleted: boolean }>(`/skills/${enc(id)}`),

  search: (q: string, page: number, pageSize: number) =>
    api.get<MarketSearchResult>(`/skills/market/search?${query({ q, page, pageSize })}`),
  release: (skillId: string, releaseId: string) =>
    api.get<MarketRelease>(`/skills/market/releases/${enc(skillId)}/${enc(releaseId)}`),
  releaseFile: (skillId: string, releaseId: string, path: string, offset: number) =>
    api.get<FileChunk>(`/skills/market/releases/${enc(skillId)}/${enc(releaseId)}/file?${query({ path, offset })}`),
  install: (skillId: string, releaseId: string) =>
    api.post<{ skill: Skill }>("/skills/market/install", { skillId, releaseId }).then((d) => d.skill),
  versions: (skillId: string) =>
    api.get<{ versions: SkillVersion[] | null }>(`/skills/market/versions/${enc(skillId)}`).then((d) => d.versions ?? []),
  rollback: (skillId: string, versionId: string) =>
    api.post<{ skill: Skill }>("/skills/market/rollback", { skillId, versionId }).then((d) => d.skill),
  fork: (skillId: string) => api.post<{ skill: Skill }>("/skills/market/fork", { skillId }).then((d) => d.skill),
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
export interface MarketAuthStatus {
  userCode?: string;
  verificationUrl?: string;
  expiresIn?: number;
  interval?: number;
  connected?: boolean;
  pending?: boolean;
  reason?: string;
  websiteUrl: string;
}

export interface PublicSkill {
  id: string;
  source: string;
  skillId: string;
  name: string;
  installs: number;
  isOfficial?: boolean;
  description?: string;
  sourceUrl: string;
}

export interface PublicSearchResult {
  items: PublicSkill[] | null;
  total: number;
  fallback?: boolean;
  notice?: string;
}

export interface PublishFile {
  path: string;
  sha256: string;
  size: number;
  mimeType: string;
}

export interface PublishMetadata {
  skillId?: string;
  name: string;
  description: string;
  license: string;
  sourceUrl: string;
  versionLabel: string;
  requirements: string[] | null;
  requirementNotes?: string;
}

export interface PublishPreview {
  author: string;
  submissionId: string;
  revision: number;
  previewDigest: string;
  files: PublishFile[] | null;
  metadata: PublishMetadata;
  warnings: string[] | null;
}

export interface PublishPlan {
  publicationTarget: string;
  marketSkillId?: string;
  reviewReason?: string;
  instruction: string;
  planId: string;
  skillId: string;
  versionId: string;
  contentHash: string;
  archiveSha256: string;
  metadata: PublishMetadata;
  files: PublishFile[] | null;
  status: string;
  submissionId?: string;
  revision?: number;
  preview?: PublishPreview;
  createdAt: string;
}

export interface PrepareRequest {
  skillId?: string;
  planId?: string;
  publicationTarget: string;
  marketSkillId?: string;
  metadata: Partial<PublishMetadata>;
}

const planPath = (id: string, step = "") => `/skills/market/publish-plans/${enc(id)}${step}`;

export const publishApi = {
  authorization: () => api.get<MarketAuthStatus>("/skills/market/authorization"),
  startAuthorization: () => api.post<MarketAuthStatus>("/skills/market/authorization/start"),
  disconnect: () => api.delete<{ connected: boolean }>("/skills/market/authorization"),
  publicSearch: (q: string) => api.get<PublicSearchResult>(`/skills/market/public?${query({ q })}`),
  publicAbout: (ids: string[]) =>
    api.post<{ about: Record<string, string> }>("/skills/market/public/about", { ids }).then((d) => d.about ?? {}),
  plans: () => api.get<{ plans: PublishPlan[] | null }>("/skills/market/publish-plans").then((d) => d.plans ?? []),
  prepare: (request: PrepareRequest) => api.post<{ plan: PublishPlan }>("/skills/market/publish-plans", request).then((d) => d.plan),
  plan: (id: string) => api.get<{ plan: PublishPlan }>(planPath(id)).then((d) => d.plan),
  upload: (id: string, archiveSha256: string) =>
    api.post<{ plan: PublishPlan }>(planPath(id, "/upload"), { confirmed: true, archiveSha256 }).then((d) => d.plan),
  refresh: (id: string) => api.post<{ plan: PublishPlan }>(planPath(id, "/refresh")).then((d) => d.plan),
  submit: (id: string, revision: number, previewDigest: string) =>
    api.post<{ plan: PublishPlan }>(planPath(id, "/submit"), { confirmed: true, revision, previewDigest }).then((d) => d.plan),
};
