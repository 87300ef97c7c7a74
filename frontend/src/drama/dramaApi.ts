// The routes the drama steps call that the page's project and settings
// modules do not hold: a chapter task's result applied as asset
// candidates or as the chapter's shots, a proposal dismissed, and the
// prompt settings rows with the built-in text.
import { api, type Options } from "../api";
import type { TemplatePreference } from "./promptRender";
import type { ShotInput } from "./storyboardPlan";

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
  applyAssetCandidates: (projectId: string, body: Options<"/projects/{id}/asset-candidates", "post">["body"]) =>
    api
      .post("/projects/{id}/asset-candidates", { path: { id: projectId }, body })
      .then((d) => d.candidates ?? []),
  // Kept for the record, out of the pending list and the assets gate.
  dismissCandidate: (projectId: string, candidateId: string) =>
    api
      .post("/projects/{id}/asset-candidates/{candidateId}/dismiss", { path: { id: projectId, candidateId } })
      .then((d) => d.candidate),
  // The chapter's whole storyboard replaced.
  replaceChapterShots: (projectId: string, unitId: string, request: ReplaceShotsRequest) =>
    api
      .put("/projects/{id}/units/{unitId}/shots", {
        path: { id: projectId, unitId },
        body: request,
      })
      .then((d) => d.shots ?? []),
  promptPreferences: (): Promise<TemplatePreference[]> =>
    api.get("/settings/prompt-templates").then((d) => (d.preferences ?? []) as TemplatePreference[]),
};
