import { useCallback, useEffect, useState } from "react";
import { ApiError, errorText, newId, type Answer, type Json, type JsonObject } from "../api";
import { ActionState, useAction, type Action } from "./action";
import { kRedacted, settings, type CatalogItem } from "./api";
import { Routing } from "./Routing";
import { documentText, kCapabilities, kindHasDocument, parseDocument, parsePrice, priceFieldOf } from "./modelSettings";

// The channels of the provider configuration, edited one at a time. The
// whole document goes back with every save, at the revision it was read
// at: keys the page does not know stay as they were, and a save that lost
// the race to another window is refused by the route, never merged here.

const kFormats = [
  { value: "openai", label: "OpenAI 兼容" },
  { value: "gemini", label: "Google Gemini" },
  { value: "claude", label: "Anthropic Claude" },
];

function isObject(v: Json | undefined): v is JsonObject {
  return typeof v === "object" && v !== null && !Array.isArray(v);
}

function text(v: Json | undefined): string {
  return typeof v === "string" ? v : "";
}

function channelsOf(config: JsonObject | null): JsonObject[] {
  const list = config && Array.isArray(config.channels) ? config.channels : [];
  return list.filter(isObject);
}

// "hasApiKey" is a mark of the masked read, not part of the configuration.
function withChannels(config: JsonObject | null, channels: JsonObject[]): JsonObject {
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

type Loaded = Answer<"/settings/model-config", "get">;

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

// The assistant's model: choosing one turns the assistant on, choosing
// none turns it off.
function AssistantModel({
  config,
  channels,
  action,
  onChoose,
}: {
  config: JsonObject | null;
  channels: JsonObject[];
  action: Action;
  onChoose: (key: string) => void;
}) {
  const chosen = text(config?.assistantModel).trim();
  const choices = assistantChoices(channels, text(config?.textModel));
  const listed = chosen === "" || choices.some((c) => c.key === chosen);
  return (
    <section className="zx-settings-assistant-model">
      <h2>创作助手</h2>
      <label>
        模型{" "}
        <select aria-label="创作助手模型" value={chosen} disabled={action.pending} onChange={(e) => onChoose(e.target.value)}>
          <option value="">未选择（助手不可用）</option>
          {!listed && <option value={chosen}>{chosen}（渠道中没有这个模型）</option>}
          {choices.map((c) => (
            <option key={c.key} value={c.key}>
              {c.label}
            </option>
          ))}
        </select>
      </label>
      {choices.length === 0 && <p className="zx-muted">先在渠道里添加一个文本模型（模型类型选“文本”）</p>}
    </section>
  );
}

// A model the channel serves, with what it makes, its capability document
// and its price. Only a model whose document or price this form set
// (`setHere`) writes them back; any other keeps its stored profile whole.
interface PickedModel {
  model: string;
  displayName: string;
  capability: string;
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
}

function picked(model: string, displayName: string, capability: string, more: Partial<PickedModel> = {}): PickedModel {
  return {
    model,
    displayName,
    capability,
    askKind: false,
    capabilityConfig: undefined,
    pricing: undefined,
    setHere: false,
    configText: null,
    priceText: null,
    configError: "",
    priceError: "",
    ...more,
  };
}

interface Draft {
  id: string;
  name: string;
  apiFormat: string;
  baseUrl: string;
  // The marker while the stored key is kept; anything else is a key typed
  // in this form.
  apiKey: string;
  enabled: boolean;
  models: PickedModel[];
  isNew: boolean;
}

function draftOf(channel: JsonObject | null): Draft {
  if (!channel) {
    return { id: newId(), name: "", apiFormat: "openai", baseUrl: "", apiKey: "", enabled: true, models: [], isNew: true };
  }
  const profiles = Array.isArray(channel.modelProfiles) ? channel.modelProfiles.filter(isObject) : [];
  const names = Array.isArray(channel.models) ? channel.models.map(text).filter(Boolean) : [];
  for (const p of profiles) if (text(p.model) && !names.includes(text(p.model))) names.push(text(p.model));
  const models = names.map((model) => {
    const p = profiles.find((q) => text(q.model) === model);
    return picked(model, text(p?.displayName), text(p?.capability), { capabilityConfig: p?.capabilityConfig, pricing: p?.pricing });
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
    models,
    isNew: false,
  };
}

// The stored channel with the form's fields over it: its other keys and the
// other parts of each model profile are kept.
function applyDraft(stored: JsonObject | null, d: Draft): JsonObject {
  const base: JsonObject = { ...(stored ?? {}) };
  const oldProfiles = stored && Array.isArray(stored.modelProfiles) ? stored.modelProfiles.filter(isObject) : [];
  const profiles: Json[] = d.models.map((m) => {
    const old = oldProfiles.find((p) => text(p.model) === m.model) ?? {};
    const p: JsonObject = { ...old, model: m.model };
    if (m.displayName) p.displayName = m.displayName;
    if (m.capability) p.capability = m.capability;
    else delete p.capability;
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
  base.models = d.models.map((m) => m.model);
  base.modelProfiles = profiles;
  return base;
}

function withModel(d: Draft, model: string, patch: Partial<PickedModel>): Draft {
  return { ...d, models: d.models.map((m) => (m.model === model ? { ...m, ...patch } : m)) };
}

// The document the server would store for a model of the form's channel,
// with `drafted` (sections the user typed) over the model's defaults.
function documentFor(d: Draft, m: PickedModel, drafted?: JsonObject) {
  return settings.capabilityDocument({
    capability: m.capability,
    model: m.model,
    ...(d.baseUrl.trim() ? { baseUrl: d.baseUrl.trim() } : {}),
    ...(d.id ? { channelId: d.id } : {}),
    ...(drafted ? { capabilityConfig: drafted } : {}),
  });
}

// Before a save every model's settings pass: a typed document goes to the
// server as a draft and what it answers is stored; a model of a known kind
// without any document gets its defaults; a typed price must be a price.
// A refusal is put at its model's field and nothing is saved.
async function checkedModels(d: Draft): Promise<{ draft: Draft; ok: boolean }> {
  let ok = true;
  const models: PickedModel[] = [];
  for (const m of d.models) {
    let next = { ...m, configError: "", priceError: "" };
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
  return { draft: { ...d, models }, ok };
}

function ModelSettings({ m, update }: { m: PickedModel; update: (patch: Partial<PickedModel>) => void }) {
  const price = m.priceText ?? priceFieldOf(m.pricing);
  const keptPrice = m.priceText === null && m.pricing !== undefined && m.pricing !== null && price === "";
  return (
    <div className="zx-settings-model-settings" role="group" aria-label={`${m.model} 的设置`}>
      <label className="zx-field">
        能力配置（JSON）
        <textarea
          rows={10}
          spellCheck={false}
          aria-label={`${m.model} 的能力配置`}
          aria-invalid={m.configError !== ""}
          value={m.configText ?? documentText(m.capabilityConfig)}
          placeholder="留空则使用该模型的默认能力"
          onChange={(e) => update({ configText: e.target.value, configError: "" })}
        />
      </label>
      {m.configError && (
        <p className="zx-error" role="alert" data-testid="config-error">
          {m.configError}
        </p>
      )}
      <label className="zx-field">
        单价（元 / 张或次）
        <input
          inputMode="decimal"
          aria-label={`${m.model} 的单价`}
          aria-invalid={m.priceError !== ""}
          value={price}
          placeholder={keptPrice ? "保留现有价格" : "未设置"}
          onChange={(e) => update({ priceText: e.target.value, priceError: "" })}
        />
      </label>
      {keptPrice && <p className="zx-muted">现有价格：{typeof m.pricing === "string" ? m.pricing : JSON.stringify(m.pricing)}</p>}
      {m.priceError && (
        <p className="zx-error" role="alert" data-testid="price-error">
          {m.priceError}
        </p>
      )}
    </div>
  );
}

function ChannelForm({
  stored,
  draft,
  update,
  onSave,
  onCancel,
  saving,
}: {
  stored: JsonObject | null;
  draft: Draft;
  update: (fn: (d: Draft) => Draft) => void;
  onSave: () => void;
  onCancel: () => void;
  saving: ReturnType<typeof useAction>;
}) {
  const fetching = useAction();
  const [catalog, setCatalog] = useState<CatalogItem[] | null>(null);
  const [catalogUrl, setCatalogUrl] = useState("");
  const [manual, setManual] = useState("");
  const [open, setOpen] = useState("");
  const set = (patch: Partial<Draft>) => update((d) => ({ ...d, ...patch }));
  const setModel = (model: string, patch: Partial<PickedModel>) => update((d) => withModel(d, model, patch));

  // A model of a known kind shows the document it will have as soon as it
  // is picked: the server's defaults for it (its family's sizes and limits).
  const fillDefaults = (m: PickedModel) => {
    if (!kindHasDocument(m.capability)) return;
    documentFor(draft, m)
      .then((doc) =>
        update((d) => {
          const now = d.models.find((x) => x.model === m.model);
          // Typed or re-kinded since: that wins.
          if (!now || now.configText !== null || now.capability !== m.capability) return d;
          return withModel(d, m.model, { capabilityConfig: doc, setHere: true, configError: "" });
        }),
      )
      .catch((e) => setModel(m.model, { configError: errorText(e) }));
  };

  const chooseKind = (m: PickedModel, capability: string) => {
    const next = { ...m, capability, askKind: false };
    setModel(m.model, { capability, askKind: false });
    if (m.configText === null) fillDefaults(next);
  };

  // Where the model list will be read from, as the route words it.
  useEffect(() => {
    const base = draft.baseUrl.trim();
    if (!base) {
      setCatalogUrl("");
      return;
    }
    let live = true;
    const timer = setTimeout(() => {
      settings
        .requestUrls(base, draft.apiFormat)
        .then((r) => live && setCatalogUrl(r.catalog || ""))
        .catch(() => live && setCatalogUrl(""));
    }, 300);
    return () => {
      live = false;
      clearTimeout(timer);
    };
  }, [draft.baseUrl, draft.apiFormat]);

  const fetchModels = () =>
    fetching.run(async () => {
      const body: JsonObject = { baseUrl: draft.baseUrl.trim(), apiFormat: draft.apiFormat, channelId: draft.id };
      // A kept key stays on the server; only a key typed here is sent.
      if (draft.apiKey && draft.apiKey !== kRedacted) body.apiKey = draft.apiKey.trim();
      const items = await settings.channelModels(body);
      setCatalog(items);
      return items.length ? `找到 ${items.length} 个模型` : "模型服务没有返回模型";
    });

  // A picked model takes the price its provider lists and the document its
  // kind gives; a model listed without a kind is asked for one.
  const pick = (item: CatalogItem) => {
    if (draft.models.some((m) => m.model === item.id)) return;
    const capability = kCapabilities.some((c) => c.value === item.modelType) ? String(item.modelType) : "";
    const hasPrice = item.pricing !== undefined && item.pricing !== null;
    const m = picked(item.id, item.displayName ?? "", capability, {
      askKind: !capability,
      pricing: hasPrice ? item.pricing : undefined,
      setHere: hasPrice,
    });
    update((d) => (d.models.some((x) => x.model === m.model) ? d : { ...d, models: [...d.models, m] }));
    fillDefaults(m);
  };
  const addManual = () => {
    const id = manual.trim();
    if (!id || draft.models.some((m) => m.model === id)) return;
    update((d) => ({ ...d, models: [...d.models, picked(id, "", "", { askKind: true })] }));
    setManual("");
  };
  const keyStored = stored !== null && (text(stored.apiKey) === kRedacted || stored.hasApiKey === true);

  return (
    <form
      className="zx-settings-form"
      aria-label="渠道设置"
      onSubmit={(e) => {
        e.preventDefault();
        onSave();
      }}
    >
      <h3>{draft.isNew ? "添加渠道" : `编辑渠道：${draft.name || draft.id}`}</h3>
      <label className="zx-field">
        名称
        <input value={draft.name} onChange={(e) => set({ name: e.target.value })} />
      </label>
      <label className="zx-field">
        协议
        <select value={draft.apiFormat} onChange={(e) => set({ apiFormat: e.target.value })}>
          {kFormats.map((f) => (
            <option key={f.value} value={f.value}>
              {f.label}
            </option>
          ))}
          {!kFormats.some((f) => f.value === draft.apiFormat) && <option value={draft.apiFormat}>{draft.apiFormat}</option>}
        </select>
      </label>
      <label className="zx-field">
        接口地址
        <input value={draft.baseUrl} placeholder="https://api.example.com/v1" onChange={(e) => set({ baseUrl: e.target.value })} />
      </label>
      {/* The line keeps its place while the address is asked for, so the
          buttons below do not move under a pointer about to press one. */}
      <p
        className="zx-muted zx-settings-catalog-url"
        data-testid="catalog-url"
        title={catalogUrl || undefined}
        style={catalogUrl ? undefined : { visibility: "hidden" }}
      >
        模型目录：{catalogUrl || "\u00a0"}
      </p>
      <label className="zx-field">
        API Key
        <input
          type="password"
          autoComplete="off"
          value={draft.apiKey}
          placeholder="未设置"
          onFocus={(e) => {
            // Typing over the stored key's marker replaces it whole.
            if (draft.apiKey === kRedacted) e.target.select();
          }}
          onChange={(e) => set({ apiKey: e.target.value })}
        />
      </label>
      {keyStored && (
        <p className="zx-muted" data-testid="key-note">
          {draft.apiKey === kRedacted ? "已保存密钥（脱敏显示），不修改则保持不变" : "保存后将使用新填写的密钥"}
          {draft.apiKey !== kRedacted && (
            <button type="button" className="zx-button small" onClick={() => set({ apiKey: kRedacted })}>
              保留原密钥
            </button>
          )}
        </p>
      )}
      <label className="zx-check">
        <input type="checkbox" checked={draft.enabled} onChange={(e) => set({ enabled: e.target.checked })} />
        启用
      </label>

      <fieldset className="zx-settings-models">
        <legend>模型</legend>
        {draft.models.length === 0 && <p className="zx-muted">还没有模型</p>}
        <ul>
          {draft.models.map((m) => (
            <li key={m.model} data-model={m.model}>
              <div className="zx-settings-model-row">
                <span className="zx-settings-model-name">{m.displayName ? `${m.displayName}（${m.model}）` : m.model}</span>
                <select aria-label={`${m.model} 的类型`} value={m.capability} onChange={(e) => chooseKind(m, e.target.value)}>
                  <option value="">未指定</option>
                  {kCapabilities.map((c) => (
                    <option key={c.value} value={c.value}>
                      {c.label}
                    </option>
                  ))}
                </select>
                <button
                  type="button"
                  className="zx-button small"
                  aria-expanded={open === m.model}
                  aria-label={`设置 ${m.model}`}
                  onClick={() => setOpen(open === m.model ? "" : m.model)}
                >
                  设置
                </button>
                <button
                  type="button"
                  className="zx-button small"
                  onClick={() => update((d) => ({ ...d, models: d.models.filter((x) => x.model !== m.model) }))}
                >
                  移除
                </button>
              </div>
              {m.askKind && !m.capability && (
                <div className="zx-settings-ask" role="group" aria-label={`${m.model} 是什么模型`}>
                  <span>模型服务没有说明 {m.model} 的类型，请选择：</span>
                  {kCapabilities.map((c) => (
                    <button key={c.value} type="button" className="zx-button small" onClick={() => chooseKind(m, c.value)}>
                      {c.label}
                    </button>
                  ))}
                </div>
              )}
              {!m.askKind && !m.capability && <p className="zx-muted">未指定类型的模型不会出现在画布节点的模型列表中</p>}
              {(open === m.model || m.configError || m.priceError) && (
                <ModelSettings m={m} update={(patch) => setModel(m.model, patch)} />
              )}
            </li>
          ))}
        </ul>
        <div className="zx-toolbar">
          <button type="button" className="zx-button" disabled={fetching.pending || !draft.baseUrl.trim()} onClick={() => void fetchModels()}>
            获取模型列表
          </button>
          <input aria-label="手动添加模型" placeholder="模型名称" value={manual} onChange={(e) => setManual(e.target.value)} />
          <button type="button" className="zx-button" onClick={addManual}>
            添加
          </button>
        </div>
        <ActionState action={fetching} pendingText="正在获取模型列表…" />
        {catalog && catalog.length > 0 && (
          <ul className="zx-settings-catalog" aria-label="模型列表">
            {catalog.map((item) => {
              const added = draft.models.some((m) => m.model === item.id);
              return (
                <li key={item.id}>
                  <span>{item.displayName && item.displayName !== item.id ? `${item.displayName}（${item.id}）` : item.id}</span>
                  {item.modelType && <span className="zx-muted">{item.modelType}</span>}
                  <button type="button" className="zx-button small" disabled={added} onClick={() => pick(item)}>
                    {added ? "已添加" : `选用 ${item.id}`}
                  </button>
                </li>
              );
            })}
          </ul>
        )}
      </fieldset>

      <div className="zx-toolbar">
        <button type="submit" className="zx-button primary" disabled={saving.pending}>
          保存渠道
        </button>
        <button type="button" className="zx-button" onClick={onCancel}>
          取消
        </button>
      </div>
      <ActionState action={saving} pendingText="正在保存…" />
    </form>
  );
}

export function Providers() {
  const [loaded, setLoaded] = useState<Loaded | null>(null);
  const [loadError, setLoadError] = useState("");
  // The channel being edited: its id in the document, or "" for a new one.
  const [editing, setEditing] = useState<string | null>(null);
  const [draft, setDraft] = useState<Draft | null>(null);
  const [notice, setNotice] = useState("");
  const updateDraft = useCallback((fn: (d: Draft) => Draft) => setDraft((d) => (d ? fn(d) : d)), []);
  const saving = useAction();
  const listAction = useAction();
  const [confirmRemove, setConfirmRemove] = useState("");

  const reload = useCallback(async () => {
    try {
      const r = await settings.modelConfig();
      setLoaded({ config: r.config, revision: r.revision });
      setLoadError("");
      return r;
    } catch (e) {
      setLoadError(errorText(e));
      // A stored configuration the program cannot read: the page starts
      // from an empty one at revision 0, whose first save writes a new file
      // and keeps the damaged one aside; the refusal stays in view.
      if (e instanceof ApiError && e.status === 409 && e.reason === "provider_config_corrupt") {
        setLoaded({ config: {}, revision: 0 });
      }
      return null;
    }
  }, []);

  useEffect(() => {
    void reload();
  }, [reload]);

  const channels = channelsOf(loaded?.config ?? null);

  // A refused save keeps the form as typed. A conflict also brings in what
  // the other window stored; this form's change is shown again over it,
  // for the user to save once more or drop.
  const write = async (next: JsonObject, what: string): Promise<string> => {
    try {
      await settings.saveModelConfig(next, loaded?.revision);
    } catch (e) {
      if (e instanceof ApiError && e.status === 409) await reload();
      throw e;
    }
    await reload();
    return what;
  };

  const saveDraft = () => {
    if (!draft || !loaded) return;
    if (!draft.name.trim()) return saving.fail("请填写渠道名称");
    if (!draft.baseUrl.trim()) return saving.fail("请填写接口地址");
    setNotice("");
    void saving.run(async () => {
      const checked = await checkedModels(draft);
      // The form keeps what was typed, with each refusal at its field.
      setDraft((d) => (d && d.id === draft.id ? checked.draft : d));
      if (!checked.ok) throw new Error("模型设置未通过校验，渠道未保存");
      const stored = channels.find((c) => text(c.id) === draft.id) ?? null;
      const next = applyDraft(stored, checked.draft);
      const list = stored ? channels.map((c) => (text(c.id) === draft.id ? next : c)) : [...channels, next];
      const done = await write(withChannels(loaded.config, list), "已保存");
      setEditing(null);
      setDraft(null);
      // The form is gone: the page says the channel was saved.
      setNotice(`渠道“${draft.name.trim()}”已保存`);
      return done;
    });
  };

  const toggle = (id: string) =>
    void listAction.run(() =>
      write(
        withChannels(
          loaded?.config ?? null,
          channels.map((c) => (text(c.id) === id ? { ...c, enabled: c.enabled === false } : c)),
        ),
        "已保存",
      ),
    );

  const remove = (id: string) =>
    void listAction.run(async () => {
      const done = await write(
        withChannels(
          loaded?.config ?? null,
          channels.filter((c) => text(c.id) !== id),
        ),
        "已删除",
      );
      setConfirmRemove("");
      return done;
    });

  const chooseAssistant = (key: string) =>
    void listAction.run(() => {
      const next = withChannels(loaded?.config ?? null, channels);
      if (key) next.assistantModel = key;
      else delete next.assistantModel;
      return write(next, "已保存");
    });

  const startEdit = (channel: JsonObject | null) => {
    saving.clear();
    setNotice("");
    setEditing(channel ? text(channel.id) : "");
    setDraft(draftOf(channel));
  };

  if (!loaded) {
    return loadError ? (
      <p className="zx-error" role="alert">
        {loadError}
      </p>
    ) : (
      <p className="zx-muted">正在读取模型配置…</p>
    );
  }

  return (
    <div className="zx-settings-providers">
      <div className="zx-toolbar">
        <h2>渠道</h2>
        <span className="zx-muted" data-testid="config-revision">
          配置版本 {loaded.revision ?? "-"}
        </span>
        <span className="zx-spacer" />
        <button className="zx-button" onClick={() => void reload()}>
          刷新
        </button>
        <button className="zx-button primary" disabled={editing !== null} onClick={() => startEdit(null)}>
          添加渠道
        </button>
      </div>
      {loadError && <p className="zx-error">{loadError}</p>}
      {notice && (
        <p className="zx-settings-ok" role="status" data-testid="saved-notice">
          {notice}
        </p>
      )}
      <ActionState action={listAction} pendingText="正在保存…" />
      <table className="zx-settings-table" aria-label="渠道列表">
        <thead>
          <tr>
            <th>名称</th>
            <th>协议</th>
            <th>接口地址</th>
            <th>密钥</th>
            <th>状态</th>
            <th>模型</th>
            <th />
          </tr>
        </thead>
        <tbody>
          {channels.map((c) => {
            const id = text(c.id);
            const models = Array.isArray(c.models) ? c.models.map(text).filter(Boolean) : [];
            return (
              <tr key={id} data-channel={id}>
                <td>{text(c.name) || id}</td>
                <td>{text(c.apiFormat) || "openai"}</td>
                <td className="zx-settings-url">{text(c.baseUrl)}</td>
                <td data-testid="key-state">{keyState(c)}</td>
                <td>{c.enabled === false ? "已停用" : "已启用"}</td>
                <td>{models.join("、") || "—"}</td>
                <td className="zx-settings-actions">
                  <button className="zx-button small" disabled={editing !== null} onClick={() => startEdit(c)}>
                    编辑
                  </button>
                  <button className="zx-button small" disabled={listAction.pending} onClick={() => toggle(id)}>
                    {c.enabled === false ? "启用" : "停用"}
                  </button>
                  {confirmRemove === id ? (
                    <button className="zx-button small" disabled={listAction.pending} onClick={() => remove(id)}>
                      确认删除
                    </button>
                  ) : (
                    <button className="zx-button small" onClick={() => setConfirmRemove(id)}>
                      删除
                    </button>
                  )}
                </td>
              </tr>
            );
          })}
        </tbody>
      </table>
      <AssistantModel config={loaded.config} channels={channels} action={listAction} onChoose={chooseAssistant} />
      {draft && editing !== null && (
        <ChannelForm
          stored={channels.find((c) => text(c.id) === draft.id) ?? null}
          draft={draft}
          update={updateDraft}
          onSave={saveDraft}
          onCancel={() => {
            setEditing(null);
            setDraft(null);
            saving.clear();
          }}
          saving={saving}
        />
      )}
      <Routing loaded={loaded} reload={reload} />
    </div>
  );
}
