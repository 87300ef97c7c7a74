import { errorText, newId, type Answer, type Json, type JsonObject } from "../api";
import { kRedacted, settings } from "./api";
import { kindHasDocument, parseDocument, parsePrice } from "./modelSettings";

// A channel of the provider configuration as its form edits it: the draft
// made from the stored channel, written back over it (keys the form does
// not know stay as they were), and each model's settings checked before a
// save.

export function isObject(v: Json | undefined): v is JsonObject {
  return typeof v === "object" && v !== null && !Array.isArray(v);
}

export function text(v: Json | undefined): string {
  return typeof v === "string" ? v : "";
}

export function channelsOf(config: JsonObject | null): JsonObject[] {
  const list = config && Array.isArray(config.channels) ? config.channels : [];
  return list.filter(isObject);
}

// "hasApiKey" is a mark of the masked read, not part of the configuration.
export function withChannels(config: JsonObject | null, channels: JsonObject[]): JsonObject {
  return {
    ...(config ?? {}),
    channels: channels.map((c) => {
      const { hasApiKey: _mark, ...rest } = c;
      return rest;
    }),
  };
}

export function keyState(channel: JsonObject): string {
  const key = text(channel.apiKey);
  if (key === kRedacted || channel.hasApiKey === true) return "已设置";
  return key ? "已填写" : "未设置";
}

export type Loaded = Answer<"/settings/model-config", "get">;

// The models the built-in assistant can serve with, keyed "channel id::
// model" as the configuration's "assistantModel" stores them: on a channel
// marked enabled (the assistant passes over one without the mark), a
// model whose profile says "text", or, on a plain channel of the user's
// own (not system, pinned or managed), the configured text model when it
// has no profile. Anything else the assistant would refuse
// ("model_not_configured"), so it is not offered.
export function assistantChoices(channels: JsonObject[], textModel = ""): { key: string; label: string }[] {
  const out: { key: string; label: string }[] = [];
  const split = textModel.indexOf("::");
  const textChannel = split >= 0 ? textModel.slice(0, split).trim() : "";
  const textName = (split >= 0 ? textModel.slice(split + 2) : textModel).trim();
  for (const c of channels) {
    const id = text(c.id);
    if (!id || c.enabled !== true) continue;
    const profiles = Array.isArray(c.modelProfiles) ? c.modelProfiles.filter(isObject) : [];
    // A channel that lists its models serves those alone; one that lists
    // none serves the models of its profiles.
    const names = Array.isArray(c.models) ? c.models.map((m) => text(m).trim()).filter(Boolean) : [];
    if (names.length === 0) for (const p of profiles) if (text(p.model) && !names.includes(text(p.model))) names.push(text(p.model));
    const plain = text(c.scope) !== "system" && c.pinned !== true && !text(c.credentialRef);
    for (const model of names) {
      const profile = profiles.find((p) => text(p.model) === model);
      const serves = profile
        ? text(profile.capability).trim() === "text"
        : plain && model === textName && (textChannel === "" || textChannel === id);
      if (!serves) continue;
      out.push({ key: `${id}::${model}`, label: `${text(c.name) || id} / ${model}` });
    }
  }
  return out;
}

// A model the channel serves, with what it makes, its capability document
// and its price. Only a model whose document or price this form set
// (`setHere`) writes them back; any other keeps its stored profile whole.
export interface PickedModel {
  model: string;
  displayName: string;
  capability: string;
  // The interface its tasks go to ("" : the channel's own).
  protocol: string;
  // Picked without a kind: the row asks for it.
  askKind: boolean;
  capabilityConfig: Json | undefined;
  pricing: Json | undefined;
  setHere: boolean;
  // The settings being typed (null: not touched), and the refusals shown
  // at each field.
  configText: string | null;
  priceText: string | null;
  configError: string;
  priceError: string;
  // The refusal of its interface by the save.
  protocolError: string;
}

export function picked(model: string, displayName: string, capability: string, more: Partial<PickedModel> = {}): PickedModel {
  return {
    model,
    displayName,
    capability,
    protocol: "",
    askKind: false,
    capabilityConfig: undefined,
    pricing: undefined,
    setHere: false,
    configText: null,
    priceText: null,
    configError: "",
    priceError: "",
    protocolError: "",
    ...more,
  };
}

export interface Draft {
  id: string;
  name: string;
  apiFormat: string;
  baseUrl: string;
  // The marker while the stored key is kept; anything else is a key typed
  // in this form.
  apiKey: string;
  enabled: boolean;
  // The interface every model of the channel goes to unless its own says
  // otherwise ("" : the one its protocol gives), and the save's refusal of it.
  interfaceType: string;
  interfaceError: string;
  models: PickedModel[];
  isNew: boolean;
}

export function draftOf(channel: JsonObject | null): Draft {
  if (!channel) {
    return { id: newId(), name: "", apiFormat: "openai", baseUrl: "", apiKey: "", enabled: true, interfaceType: "", interfaceError: "", models: [], isNew: true };
  }
  const profiles = Array.isArray(channel.modelProfiles) ? channel.modelProfiles.filter(isObject) : [];
  const names = Array.isArray(channel.models) ? channel.models.map(text).filter(Boolean) : [];
  for (const p of profiles) if (text(p.model) && !names.includes(text(p.model))) names.push(text(p.model));
  const models = names.map((model) => {
    const p = profiles.find((q) => text(q.model) === model);
    return picked(model, text(p?.displayName), text(p?.capability), {
      protocol: text(p?.protocol).trim(),
      capabilityConfig: p?.capabilityConfig,
      pricing: p?.pricing,
    });
  });
  return {
    id: text(channel.id),
    name: text(channel.name),
    apiFormat: text(channel.apiFormat) || "openai",
    baseUrl: text(channel.baseUrl),
    // The managed channel's key is read as "" with its "hasApiKey" mark;
    // the marker sent back keeps it as any other.
    apiKey: text(channel.apiKey) === kRedacted || (channel.hasApiKey === true && !text(channel.apiKey)) ? kRedacted : text(channel.apiKey),
    enabled: channel.enabled !== false,
    interfaceType: text(channel.interfaceType).trim(),
    interfaceError: "",
    models,
    isNew: false,
  };
}

// The stored channel with the form's fields over it: its other keys and the
// other parts of each model profile are kept.
export function applyDraft(stored: JsonObject | null, d: Draft): JsonObject {
  const base: JsonObject = { ...(stored ?? {}) };
  const oldProfiles = stored && Array.isArray(stored.modelProfiles) ? stored.modelProfiles.filter(isObject) : [];
  const profiles: Json[] = d.models.map((m) => {
    const old = oldProfiles.find((p) => text(p.model) === m.model) ?? {};
    const p: JsonObject = { ...old, model: m.model };
    if (m.displayName) p.displayName = m.displayName;
    if (m.capability) p.capability = m.capability;
    else delete p.capability;
    if (m.protocol) p.protocol = m.protocol;
    else delete p.protocol;
    if (m.setHere) {
      if (m.capabilityConfig === undefined || m.capabilityConfig === null) delete p.capabilityConfig;
      else p.capabilityConfig = m.capabilityConfig;
      if (m.pricing === undefined || m.pricing === null) delete p.pricing;
      else p.pricing = m.pricing;
    }
    return p;
  });
  base.id = d.id;
  base.name = d.name.trim();
  base.apiFormat = d.apiFormat;
  base.baseUrl = d.baseUrl.trim();
  base.apiKey = d.apiKey === kRedacted ? kRedacted : d.apiKey.trim();
  base.enabled = d.enabled;
  if (d.interfaceType) base.interfaceType = d.interfaceType;
  else delete base.interfaceType;
  base.models = d.models.map((m) => m.model);
  base.modelProfiles = profiles;
  return base;
}

export function withModel(d: Draft, model: string, patch: Partial<PickedModel>): Draft {
  return { ...d, models: d.models.map((m) => (m.model === model ? { ...m, ...patch } : m)) };
}

// The document the server would store for a model of the form's channel,
// with `drafted` (sections the user typed) over the model's defaults.
export function documentFor(d: Draft, m: PickedModel, drafted?: JsonObject) {
  return settings.capabilityDocument({
    capability: m.capability,
    model: m.model,
    ...(m.protocol ? { protocol: m.protocol } : {}),
    ...(d.baseUrl.trim() ? { baseUrl: d.baseUrl.trim() } : {}),
    ...(d.id ? { channelId: d.id } : {}),
    ...(drafted ? { capabilityConfig: drafted } : {}),
  });
}

// Before a save every model's settings pass: a typed document goes to the
// server as a draft and what it answers is stored; a model of a known kind
// without any document gets its defaults; a typed price must be a price.
// A refusal is put at its model's field and nothing is saved.
export async function checkedModels(d: Draft): Promise<{ draft: Draft; ok: boolean }> {
  let ok = true;
  const models: PickedModel[] = [];
  for (const m of d.models) {
    let next = { ...m, configError: "", priceError: "", protocolError: "" };
    if (m.priceText !== null) {
      const price = parsePrice(m.priceText);
      if ("error" in price) {
        next.priceError = price.error;
        ok = false;
      } else {
        next = { ...next, pricing: price.pricing, setHere: true };
      }
    }
    if (m.configText !== null && m.configText.trim() !== "") {
      const parsed = parseDocument(m.configText);
      if ("error" in parsed) {
        next.configError = parsed.error;
        ok = false;
      } else {
        try {
          const doc = await documentFor(d, m, parsed.doc);
          next = { ...next, capabilityConfig: doc, configText: null, setHere: true };
        } catch (e) {
          next.configError = errorText(e);
          ok = false;
        }
      }
    } else if (m.configText !== null || (m.capabilityConfig === undefined && kindHasDocument(m.capability))) {
      try {
        next = { ...next, capabilityConfig: await documentFor(d, m), configText: null, setHere: true };
      } catch (e) {
        next.configError = errorText(e);
        ok = false;
      }
    }
    models.push(next);
  }
  return { draft: { ...d, interfaceError: "", models }, ok };
}


// A refused save's field ("channels.<i>.interfaceType",
// "channels.<i>.modelProfiles.<j>.protocol") put at the draft's own control
// when it names the draft's channel, the `index`th of the saved list; null
// when the field is none of the draft's.
export function refusedAt(d: Draft, index: number, field: string, words: string): Draft | null {
  if (field === `channels.${index}.interfaceType`) return { ...d, interfaceError: words };
  const prefix = `channels.${index}.modelProfiles.`;
  const suffix = ".protocol";
  if (!field.startsWith(prefix) || !field.endsWith(suffix)) return null;
  const at = Number(field.slice(prefix.length, -suffix.length));
  if (!Number.isInteger(at) || at < 0 || at >= d.models.length) return null;
  return { ...d, models: d.models.map((m, i) => (i === at ? { ...m, protocolError: words } : m)) };
}
