// The workflow routes the page calls, and the keys their answers are held
// under (all below `keys.workflows`, so a write there refreshes them all).
import { api } from "../api";
import { keys } from "../keys";
import type { WorkflowDefinition } from "../workflowDefinition";

export const workflowKeys = {
  list: [...keys.workflows, "list"] as const,
  operations: [...keys.workflows, "operations"] as const,
  one: (id: string) => [...keys.workflows, "one", id] as const,
  runs: (id: string) => [...keys.workflows, "one", id, "runs"] as const,
  run: (runId: string) => [...keys.workflows, "run", runId] as const,
};

export interface TemplateFields {
  name: string;
  description: string;
  definition: WorkflowDefinition;
}

export const workflows = {
  list: (signal?: AbortSignal) => api.get("/zadavu-workflows", { signal }).then((d) => d.workflows ?? []),
  operations: (signal?: AbortSignal) => api.get("/zadavu-workflow-operations", { signal }).then((d) => d.operations ?? []),
  editor: (id: string, signal?: AbortSignal) => api.get("/zadavu-workflows/{id}/editor", { path: { id }, signal }),
  runs: (id: string, signal?: AbortSignal) =>
    api.get("/zadavu-workflows/{id}/runs", { path: { id }, signal }).then((d) => d.runs ?? []),
  create: (fields: TemplateFields) => api.post("/zadavu-workflows", { body: fields }),
  // Saved as the next revision, refused when `expectedRevision` is no
  // longer the stored one.
  update: (id: string, fields: TemplateFields, expectedRevision: number) =>
    api.put("/zadavu-workflows/{id}", { path: { id }, body: { ...fields, expectedRevision } }),
  remove: (id: string) => api.delete("/zadavu-workflows/{id}", { path: { id } }),
};
