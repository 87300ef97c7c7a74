// The plug-in routes as the plug-ins page uses them: the installed list
// with the user's states, the market (curated rows, search, README), the
// update check, installs by source or archive, updates, the platform
// switch, the per-user switch and removal; the partner plug-ins and their
// synchronisation.
import { api } from "../api";

export interface PluginManifest {
  id: string;
  name?: string;
  version?: string;
  description?: string;
  author?: string;
}

export interface PluginView {
  manifest: PluginManifest;
  source: string;
  packageSpec?: string;
  status: string;
  error?: string;
}

export interface PluginState {
  pluginId: string;
  platformAvailable: boolean;
  userEnabled: boolean;
  effectiveEnabled: boolean;
  canToggle: boolean;
  blockedReason?: string;
}

export interface PluginList {
  plugins: PluginView[];
  states: Record<string, PluginState>;
  // Set when this start runs without plug-ins because their registry was
  // damaged: which ones are off and how to bring them back.
  notice?: string;
  // The administrator's "恢复插件" is offered.
  recovery?: boolean;
}

export interface MarketItem {
  id: string;
  name: string;
  packageName: string;
  version: string;
  description: string;
  author?: string;
  installed: boolean;
  enabled: boolean;
  recommended?: boolean;
}

export interface PluginUpdate {
  id: string;
  version: string;
  latest: string;
  official?: boolean;
}

// One partner plug-in as the partner catalogue gives it: whether its offer
// is live, installed and healthy, needs repair, or was retired by the
// registry; its links and logo (a local address), and the last install
// error of a synchronisation ("conflict": a plug-in of the same id that
// the user installed stands in the way).
export interface Partner {
  id: string;
  presetId: string;
  name: string;
  live: boolean;
  retired?: boolean;
  installed: boolean;
  repairNeeded?: boolean;
  enabled: boolean;
  iconPending?: boolean;
  installError?: string;
  installErrorKind?: string;
  from?: string;
  until?: string;
  keysUrl?: string;
  websiteUrl?: string;
  iconUrl?: string;
  promoText?: string;
}

// "complete" is false when the registry could not be read now (the list
// comes from this machine's copy); a synchronisation adds each failed
// plug-in's error by id.
export interface PartnerCatalogue {
  partners: Partner[];
  complete: boolean;
  errors?: Record<string, string>;
}

const q = encodeURIComponent;

export const pluginApi = {
  list: () => api.get<PluginList>("/plugins"),
  curated: (registry: string) => api.get<{ items: MarketItem[] }>(`/plugins/market/curated?registry=${q(registry)}`),
  search: (query: string, registry: string) =>
    api.get<{ items: MarketItem[] }>(`/plugins/market/search?q=${q(query)}&registry=${q(registry)}`),
  readme: (id: string, registry: string) =>
    api.get<{ readme: string }>(`/plugins/market/readme?id=${q(id)}&registry=${q(registry)}`),
  updates: (registry: string) => api.get<{ updates: PluginUpdate[] }>(`/plugins/updates?registry=${q(registry)}`),
  install: (source: string, registry: string) => api.post<unknown>("/plugins/install", { source, registry }),
  recover: () => api.post<{ notice: string }>("/plugins/registry/recover", {}),
  upload: (file: File, registry: string) => {
    const form = new FormData();
    form.append("file", file, file.name);
    form.append("registry", registry);
    return api.upload<unknown>("/plugins", form);
  },
  update: (id: string, registry: string) => api.post<unknown>(`/plugins/${q(id)}/update`, { registry }),
  setAvailable: (id: string, available: boolean) =>
    api.post<unknown>(`/plugins/${q(id)}/${available ? "enable" : "disable"}`),
  setActivation: (id: string, enabled: boolean) => api.put<unknown>(`/plugins/${q(id)}/activation`, { enabled }),
  remove: (id: string) => api.delete<unknown>(`/plugins/${q(id)}`),
  partners: (registry: string) => api.get<PartnerCatalogue>(`/plugins/partners?registry=${q(registry)}`),
  syncPartners: (registry: string) => api.post<PartnerCatalogue>("/plugins/partners/sync", { registry }),
};
