// The plug-in routes as the plug-ins page uses them: the installed list
// with the user's states, the market (curated rows, search, README), the
// update check, installs by source or archive, updates, the platform
// switch, the per-user switch and removal; the partner plug-ins and their
// synchronisation.
import { api, type Schemas } from "../api";

export type PluginManifest = Schemas["PluginManifest"];

export type PluginView = Schemas["PluginView"];

export type PluginState = Schemas["PluginState"];

export type PluginList = Schemas["PluginList"];

export type MarketItem = Schemas["MarketItem"];

export type PluginUpdate = Schemas["PluginUpdate"];

// One partner plug-in as the partner catalogue gives it: whether its offer
// is live, installed and healthy, needs repair, or was retired by the
// registry; its links and logo (a local address), and the last install
// error of a synchronisation ("conflict": a plug-in of the same id that
// the user installed stands in the way).
export type Partner = Schemas["Partner"];

// "complete" is false when the registry could not be read now (the list
// comes from this machine's copy); a synchronisation adds each failed
// plug-in's error by id.
export type PartnerCatalogue = Schemas["PartnerCatalogue"];

export const pluginApi = {
  list: () => api.get("/plugins"),
  curated: (registry: string) => api.get("/plugins/market/curated", { query: { registry } }),
  search: (query: string, registry: string) => api.get("/plugins/market/search", { query: { q: query, registry } }),
  readme: (id: string, registry: string) => api.get("/plugins/market/readme", { query: { id, registry } }),
  updates: (registry: string) => api.get("/plugins/updates", { query: { registry } }),
  install: (source: string, registry: string) => api.post("/plugins/install", { body: { source, registry } }),
  recover: () => api.post("/plugins/registry/recover", { body: {} }),
  upload: (file: File, registry: string) => {
    const form = new FormData();
    form.append("file", file, file.name);
    form.append("registry", registry);
    return api.post("/plugins", { body: form });
  },
  update: (id: string, registry: string) => api.post("/plugins/{id}/update", { path: { id }, body: { registry } }),
  setAvailable: (id: string, available: boolean) =>
    available ? api.post("/plugins/{id}/enable", { path: { id } }) : api.post("/plugins/{id}/disable", { path: { id } }),
  setActivation: (id: string, enabled: boolean) =>
    api.put("/plugins/{id}/activation", { path: { id }, body: { enabled } }),
  remove: (id: string) => api.delete("/plugins/{id}", { path: { id } }),
  partners: (registry: string) => api.get("/plugins/partners", { query: { registry } }),
  syncPartners: (registry: string) => api.post("/plugins/partners/sync", { body: { registry } }),
};
