// The settings routes as the settings pages use them. The provider
// configuration is read through its masked form: a credential arrives only
// as the redaction marker (or "" when none is set), and a marker written
// back keeps the stored value, so the page never holds a key it did not
// have typed into it.
import { api, ApiError, type Json, type JsonObject } from "../api";

export const kRedacted = "__ZOLVEX_REDACTED__";

export interface ModelConfigRead {
  config: JsonObject | null;
  revision?: number;
}

export interface CatalogItem {
  id: string;
  displayName?: string;
  modelType?: string;
  // The provider's own price table for the model, kept as it came.
  pricing?: Json;
}

// What the server knows of one channel model: its kind, the channel's
// address and id, and optionally the sections the user edited.
export interface CapabilityDraft {
  capability: string;
  model: string;
  baseUrl?: string;
  channelId?: string;
  protocol?: string;
  capabilityConfig?: Json;
}

export interface PromptDefinition {
  operation: string;
  label?: string;
  category?: string;
  description?: string;
  placeholders?: Json;
}

export interface PromptPreference {
  definition: PromptDefinition;
  template: { content?: string } | null;
  customization?: { mode?: string; content?: string };
  outdated?: boolean;
}

export interface StyleProfile {
  id: string;
  name?: string;
  profileJson?: string;
  favorite?: boolean;
  lastUsedAt?: string;
  [key: string]: Json | undefined;
}

export interface Finding {
  id?: string;
  code?: string;
  title?: string;
  message?: string;
  severity?: string;
  status?: string;
  [key: string]: Json | undefined;
}

// One route of a configured logical model as route selection sees it now.
export interface RouteHealthRow {
  id: string;
  channelId: string;
  model: string;
  priority: number;
  weight: number;
  enabled: boolean;
  // The channel and its model can serve (the channel is enabled).
  usable: boolean;
  // Set while the router keeps the route out after provider failures.
  blockedUntil: string | null;
  blockedBy: string;
}

export interface RouteHealthModel {
  id: string;
  routes: RouteHealthRow[];
}

export const settings = {
  modelConfig: () => api.get<ModelConfigRead>("/settings/model-config"),
  modelRoutes: () => api.get<{ models: RouteHealthModel[] }>("/workspace/model-config/routes"),
  saveModelConfig: (config: JsonObject, expectedRevision: number | undefined) =>
    api.put<{ saved: boolean; revision?: number }>("/workspace/model-config", {
      config,
      ...(expectedRevision === undefined ? {} : { expectedRevision }),
    }),
  // The whole capability document the server would store for the model:
  // its defaults for the model and protocol with the drafted sections over
  // them, or the server's refusal of the draft.
  capabilityDocument: (draft: CapabilityDraft) =>
    api
      .post<{ capabilityConfig: JsonObject }>("/workspace/model-config/capability", draft)
      .then((d) => d.capabilityConfig),
  channelModels: (body: JsonObject) =>
    api.post<{ models: CatalogItem[] }>("/ai/models", body).then((d) => d.models ?? []),
  requestUrls: (baseUrl: string, apiFormat: string) =>
    api.post<{ catalog: string; text: Record<string, string> }>("/ai/request-urls", {
      baseUrl,
      apiFormat,
      protocols: ["chat"],
    }),
  promptTemplates: () =>
    api.get<{ preferences: PromptPreference[] }>("/settings/prompt-templates").then((d) => d.preferences ?? []),
  savePromptTemplate: (operation: string, mode: string, content: string) =>
    api.patch<{ customization: JsonObject }>(`/settings/prompt-templates/${encodeURIComponent(operation)}`, {
      mode,
      content,
    }),
  resetPromptTemplate: (operation: string) =>
    remove(`/settings/prompt-templates/${encodeURIComponent(operation)}`),
  styleProfiles: () => api.get<{ profiles: StyleProfile[] }>("/style-profiles").then((d) => d.profiles ?? []),
  createStyleProfile: (profileJson: string) =>
    api.post<{ profile: StyleProfile }>("/style-profiles", { profileJson }).then((d) => d.profile),
  useStyleProfile: (id: string) => api.post<{ id: string }>(`/style-profiles/${encodeURIComponent(id)}/use`),
  deleteStyleProfile: (id: string) => remove(`/style-profiles/${encodeURIComponent(id)}`),
  storageUsage: () =>
    api.get<{ usage: { usedBytes?: number; totalBytes?: number; [k: string]: Json | undefined }; zadavuDocumentMB?: number }>(
      "/resources/storage-usage",
    ),
  clearPlaybackCache: () => remove<{ cleared: number }>("/resources/playback-cache"),
  environment: () => api.post<JsonObject>("/diagnostics/environment", {}),
  previewBundle: (request: JsonObject) => api.post<JsonObject>("/diagnostics/preview", request),
};

// DELETE carries no body; its envelope is read as the other calls read it.
async function remove<T = JsonObject>(path: string): Promise<T> {
  const response = await reach(path, { method: "DELETE", cache: "no-store" });
  const text = await response.text();
  const body = envelope<T>(text);
  if (!response.ok || !body || body.code !== 0) throw refusal(response, text, body);
  return body.data as T;
}

interface Envelope<T> {
  code?: number;
  data?: T;
  msg?: string;
  reason?: string;
}

function envelope<T>(text: string): Envelope<T> | null {
  try {
    return JSON.parse(text) as Envelope<T>;
  } catch {
    return null;
  }
}

function refusal<T>(response: Response, text: string, body: Envelope<T> | null): ApiError {
  return new ApiError(response.status, body?.msg || text.trim() || `HTTP ${response.status}`, body?.reason ?? "");
}

async function reach(path: string, init: RequestInit): Promise<Response> {
  try {
    return await fetch("/api" + path, init);
  } catch {
    throw new ApiError(0, "无法连接本机服务，请稍后重试", "network");
  }
}

// The bundle export answers the ZIP itself; a refusal is the usual envelope.
export async function exportBundle(request: JsonObject): Promise<{ blob: Blob; fileName: string }> {
  const response = await reach("/diagnostics/export", {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify(request),
    cache: "no-store",
  });
  if (!response.ok) {
    const text = await response.text();
    throw refusal(response, text, envelope(text));
  }
  const disposition = response.headers.get("Content-Disposition") ?? "";
  const named = /filename\*?=(?:UTF-8'')?"?([^";]+)"?/i.exec(disposition);
  const fileName = named ? decodeURIComponent(named[1]) : "zolvex-diagnostics.zip";
  return { blob: await response.blob(), fileName };
}
