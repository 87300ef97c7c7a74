// The routes the drama steps call that the page's project and settings
// modules do not (yet) hold: a chapter task's result applied as asset
// candidates or as the chapter's shots, a proposal dismissed, and the
// prompt settings rows with the built-in text. Kept apart so the typed
// client can take them over as they stand.
import { api, type JsonObject } from "../api";
import type { AssetCandidate, Shot } from "../projects/projectApi";
import type { TemplatePreference } from "./promptRender";
import type { ShotInput } from "./storyboardPlan";

const p = (id: string) => `/projects/${encodeURIComponent(id)}`;

export interface ReplaceShotsRequest {
  shots: ShotInput[];
  // The chapter's shot ids as the page read them (an empty list: it had
  // none); a chapter changed since answers 409.
  expectedShotIds?: string[];
  // The project revision the page read (at least 1).
  expectedRevision: number;
  // The storyboard task applied; its second apply with the same content
  // answers the first shots, with other content 409 (code 40901).
  sourceTaskId?: string;
}

export const dramaApi = {
  // The candidates stored by this apply (a repeat answers those of the
  // first); names the project has already are left out.
  applyAssetCandidates: (projectId: string, body: JsonObject) =>
    api.post<{ candidates: AssetCandidate[] }>(`${p(projectId)}/asset-candidates`, body).then((d) => d.candidates ?? []),
  // Kept for the record, out of the pending list and the assets gate.
  dismissCandidate: (projectId: string, candidateId: string) =>
    api
      .post<{ candidate: AssetCandidate }>(`${p(projectId)}/asset-candidates/${encodeURIComponent(candidateId)}/dismiss`)
      .then((d) => d.candidate),
  // The chapter's whole storyboard replaced.
  replaceChapterShots: (projectId: string, unitId: string, request: ReplaceShotsRequest) =>
    api
      .put<{ shots: Shot[] }>(`${p(projectId)}/units/${encodeURIComponent(unitId)}/shots`, request)
      .then((d) => d.shots ?? []),
  promptPreferences: () =>
    api.get<{ preferences: TemplatePreference[] }>("/settings/prompt-templates").then((d) => d.preferences ?? []),
};
