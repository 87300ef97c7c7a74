import { useState } from "react";
import { errorText, type JsonObject } from "../api";
import { keys } from "../keys";
import { useServerData } from "../serverData";
import { useSettled } from "../useSettled";
import { ActionState, useAction } from "./action";
import { kRedacted, settings, type CatalogItem } from "./api";
import { documentFor, picked, text, withModel, type Draft, type PickedModel } from "./channelDraft";
import { pluginApi } from "../plugins/pluginApi";
import { documentText, interfacesFor, kCapabilities, kindHasDocument, pluginInterfaces, priceFieldOf } from "./modelSettings";

// One channel's form: its address, key and models, each model with its
// kind, capability document and price.

const kFormats = [
  { value: "openai", label: "OpenAI 兼容" },
  { value: "gemini", label: "Google Gemini" },
  { value: "claude", label: "Anthropic Claude" },
];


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

export function ChannelForm({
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
  // The installed plug-ins' interfaces, offered beside the built-in ones.
  const installed = useServerData(keys.pluginList, () => pluginApi.list());
  const plugins = pluginInterfaces(installed.data);
  const [catalog, setCatalog] = useState<CatalogItem[] | null>(null);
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
          // Typed, re-kinded or sent elsewhere since: that wins.
          if (!now || now.configText !== null || now.capability !== m.capability || now.protocol !== m.protocol) return d;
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

  // Another interface has other defaults (its durations, ratios and
  // sizes); a document typed here stays as typed.
  const chooseInterface = (m: PickedModel, protocol: string) => {
    if (m.configText !== null) return setModel(m.model, { protocol, protocolError: "" });
    // The old interface's defaults are not kept meanwhile: a save before
    // the new ones arrive asks for them itself.
    setModel(m.model, { protocol, protocolError: "", capabilityConfig: undefined, setHere: true });
    fillDefaults({ ...m, protocol });
  };

  // Where the model list will be read from, as the route words it: asked
  // once the address has rested a moment.
  const base = useSettled(draft.baseUrl.trim(), 300);
  const urls = useServerData(
    [...keys.settings("request-urls"), base, draft.apiFormat],
    () => settings.requestUrls(base, draft.apiFormat),
    { enabled: base !== "", keepPrevious: true },
  );
  const catalogUrl = draft.baseUrl.trim() && !urls.error ? (urls.data?.catalog ?? "") : "";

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
        接口类型
        <select
          aria-label="渠道接口类型"
          aria-invalid={draft.interfaceError !== ""}
          value={draft.interfaceType}
          onChange={(e) => set({ interfaceType: e.target.value, interfaceError: "" })}
        >
          <option value="">按协议默认</option>
          {plugins.map((f) => (
            <option key={f.value} value={f.value}>
              {f.label}
            </option>
          ))}
          {draft.interfaceType && !plugins.some((f) => f.value === draft.interfaceType) && (
            <option value={draft.interfaceType}>{draft.interfaceType}</option>
          )}
        </select>
      </label>
      {draft.interfaceError && (
        <p className="zx-error" role="alert" data-testid="interface-error">
          {draft.interfaceError}
        </p>
      )}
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
                {(interfacesFor(m.capability, plugins).length > 0 || m.protocol) && (
                  <select
                    aria-label={`${m.model} 的接口`}
                    aria-invalid={m.protocolError !== ""}
                    value={m.protocol}
                    onChange={(e) => chooseInterface(m, e.target.value)}
                  >
                    <option value="">渠道默认接口</option>
                    {interfacesFor(m.capability, plugins).map((f) => (
                      <option key={f.value} value={f.value}>
                        {f.label}
                      </option>
                    ))}
                    {m.protocol && !interfacesFor(m.capability, plugins).some((f) => f.value === m.protocol) && (
                      <option value={m.protocol}>{m.protocol}</option>
                    )}
                  </select>
                )}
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
              {m.protocolError && (
                <p className="zx-error" role="alert" data-testid="protocol-error">
                  {m.protocolError}
                </p>
              )}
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

