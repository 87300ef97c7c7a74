// The settings routes as the settings pages use them. The provider
// configuration is read through its masked form: a credential arrives only
// as the redaction marker (or "" when none is set), and a marker written
// back keeps the stored value, so the page never holds a key it did not
// have typed into it.
import { api, type JsonObject, type Options, type Schemas } from "../api";
import { failureOf, raw } from "../apiClient";

export const kRedacted = "__ZOLVEX_REDACTED__";

export type ModelConfigRead = Schemas["ModelConfigRead"];

export type CatalogItem = Schemas["CatalogItem"];

// What the server knows of one channel model: its kind, the channel's
// address and id, and optionally the sections the user edited.
export type CapabilityDraft = Schemas["CapabilityDraft"];

export type PromptDefinition = Schemas["PromptDefinition"];

export type PromptPreference = Schemas["PromptPreference"];

export type StyleProfile = Schemas["StyleProfile"];

export type Finding = Schemas["EnvironmentCheck"];

// One route of a configured logical model as route selection sees it now.
export type RouteHealthRow = Schemas["RouteHealthRow"];

export type RouteHealthModel = Schemas["RouteHealthModel"];

export const settings = {
  modelConfig: () => api.get("/settings/model-config"),
  modelRoutes: () => api.get("/workspace/model-config/routes"),
  saveModelConfig: (config: JsonObject, expectedRevision: number | undefined) =>
    api.put("/workspace/model-config", {
      body: { config, ...(expectedRevision === undefined ? {} : { expectedRevision }) },
    }),
  // The whole capability document the server would store for the model:
  // its defaults for the model and protocol with the drafted sections over
  // them, or the server's refusal of the draft.
  capabilityDocument: (draft: CapabilityDraft) =>
    api.post("/workspace/model-config/capability", { body: draft }).then((d) => d.capabilityConfig),
  channelModels: (body: Options<"/ai/models", "post">["body"]) =>
    api.post("/ai/models", { body }).then((d) => d.models ?? []),
  requestUrls: (baseUrl: string, apiFormat: string) =>
    api.post("/ai/request-urls", { body: { baseUrl, apiFormat, protocols: ["chat"] } }),
  promptTemplates: () => api.get("/settings/prompt-templates").then((d) => d.preferences ?? []),
  savePromptTemplate: (operation: string, mode: string, content: string) =>
    api.patch("/settings/prompt-templates/{operation}", { path: { operation }, body: { mode, content } }),
  resetPromptTemplate: (operation: string) => api.delete("/settings/prompt-templates/{operation}", { path: { operation } }),
  styleProfiles: () => api.get("/style-profiles").then((d) => d.profiles ?? []),
  createStyleProfile: (profileJson: string) =>
    api.post("/style-profiles", { body: { profileJson } }).then((d) => d.profile),
  // The document replaced as a whole; the profile's revision moves on.
  updateStyleProfile: (id: string, profileJson: string) =>
    api.patch("/style-profiles/{id}", { path: { id }, body: { profileJson } }).then((d) => d.profile),
  favoriteStyleProfile: (id: string, favorite: boolean) =>
    api.patch("/style-profiles/{id}/favorite", { path: { id }, body: { favorite } }),
  useStyleProfile: (id: string) => api.post("/style-profiles/{id}/use", { path: { id } }),
  deleteStyleProfile: (id: string) => api.delete("/style-profiles/{id}", { path: { id } }),
  storageUsage: () => api.get("/resources/storage-usage"),
  clearPlaybackCache: () => api.delete("/resources/playback-cache"),
  environment: () => api.post("/diagnostics/environment", { body: {} }),
  previewBundle: (request: Options<"/diagnostics/preview", "post">["body"]) =>
    api.post("/diagnostics/preview", { body: request }),
};

// The bundle export answers the ZIP itself; a refusal is the usual envelope.
export async function exportBundle(
  request: Options<"/diagnostics/export", "post">["body"],
): Promise<{ blob: Blob; fileName: string }> {
  const response = await raw.post("/diagnostics/export", { body: request });
  if (!response.ok) throw failureOf(response.status, await response.text());
  const disposition = response.headers.get("Content-Disposition") ?? "";
  const named = /filename\*?=(?:UTF-8'')?"?([^";]+)"?/i.exec(disposition);
  const fileName = named ? decodeURIComponent(named[1]) : "zolvex-diagnostics.zip";
  return { blob: await response.blob(), fileName };
}
