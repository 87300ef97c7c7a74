// Routing in the settings: the configuration's logical models, each with
// its routes in the order selection takes them (priority, then the order
// of the list), their weights and blocked state, the health the router
// reports for them, and which channel serves the model first. Edits go to
// the configuration route with the revision read: a stale revision gets
// the conflict text and keeps the draft; a refusal shows the server's text
// at its field and changes nothing.
import { useState } from "react";
import { ApiError, errorText, newId, type Answer, type Json, type JsonObject } from "../api";
import { keys } from "../keys";
import { useServerData } from "../serverData";
import { ActionState, useAction } from "./action";
import { settings, type RouteHealthModel, type RouteHealthRow } from "./api";

function isObject(v: Json | undefined): v is JsonObject {
  return typeof v === "object" && v !== null && !Array.isArray(v);
}

function text(v: Json | undefined): string {
  return typeof v === "string" ? v.trim() : "";
}

function integer(v: Json | undefined, fallback: number): number {
  return typeof v === "number" && Number.isFinite(v) ? v : fallback;
}

const kKinds: Record<string, string> = { text: "文本", image: "图片", video: "视频", audio: "音频" };

interface RouteDraft {
  channelId: string;
  model: string;
  // As typed: the server decides what it accepts.
  priority: string;
  weight: string;
  enabled: boolean;
}

interface ModelDraft {
  id: string;
  name: string;
  capability: string;
  routes: RouteDraft[];
}

// The provider configuration as the settings read it.
export type Loaded = Answer<"/settings/model-config", "get">;

function modelsOf(config: JsonObject | null): JsonObject[] {
  return config && Array.isArray(config.logicalModels) ? config.logicalModels.filter(isObject) : [];
}

function channelsOf(config: JsonObject | null): JsonObject[] {
  return config && Array.isArray(config.channels) ? config.channels.filter(isObject) : [];
}

// The routes in the order selection takes them: priority descending, the
// list's order among equals.
function ordered(routes: RouteDraft[]): RouteDraft[] {
  return routes
    .map((r, i) => ({ r, i }))
    .sort((a, b) => Number(b.r.priority) - Number(a.r.priority) || a.i - b.i)
    .map((x) => x.r);
}

function draftOf(m: JsonObject): ModelDraft {
  const routes = (Array.isArray(m.routes) ? m.routes.filter(isObject) : []).map((r) => ({
    channelId: text(r.channelId),
    model: text(r.model),
    priority: String(integer(r.priority, 0)),
    weight: String(integer(r.weight, 1)),
    enabled: r.enabled !== false,
  }));
  return { id: text(m.id), name: text(m.name), capability: text(m.capability), routes: ordered(routes) };
}

// A typed number goes as the number it reads as; anything else goes as
// typed, for the server to refuse in its words.
function numberOrText(s: string): Json {
  const t = s.trim();
  return t !== "" && Number.isFinite(Number(t)) ? Number(t) : t;
}

function applyDraft(stored: JsonObject | undefined, d: ModelDraft): JsonObject {
  return {
    ...(stored ?? {}),
    id: d.id,
    name: d.name,
    capability: d.capability,
    routes: d.routes.map((r) => ({
      channelId: r.channelId,
      model: r.model,
      priority: numberOrText(r.priority),
      weight: numberOrText(r.weight),
      enabled: r.enabled,
    })),
  };
}

function channelName(config: JsonObject | null, id: string): string {
  const ch = channelsOf(config).find((c) => text(c.id) === id);
  return (ch && text(ch.name)) || id;
}

// The managed account's channel serves its own catalogue; the route
// refuses it as a route.
const kManagedChannel = "zolvex";

// The channel models of a kind the configuration offers for routes.
function targetsOf(config: JsonObject | null, capability: string): { channelId: string; model: string; label: string }[] {
  const out: { channelId: string; model: string; label: string }[] = [];
  for (const ch of channelsOf(config)) {
    const id = text(ch.id);
    if (!id || id === kManagedChannel) continue;
    for (const p of Array.isArray(ch.modelProfiles) ? ch.modelProfiles.filter(isObject) : []) {
      const model = text(p.model);
      if (model && text(p.capability).toLowerCase() === capability) {
        out.push({ channelId: id, model, label: `${text(ch.name) || id} · ${model}` });
      }
    }
  }
  return out;
}

// `null` while the router's health has not been read yet.
function healthOf(health: RouteHealthModel[] | null, modelId: string, r: RouteDraft): RouteHealthRow | undefined {
  return health?.find((m) => m.id === modelId)?.routes.find((x) => x.channelId === r.channelId && x.model === r.model);
}

function clock(iso: string): string {
  const d = new Date(iso);
  return Number.isNaN(d.getTime()) ? iso : d.toLocaleTimeString("zh-CN", { hour12: false });
}

// Until the router's health is read, or when it could not be, a route's
// health is not guessed.
function healthText(r: RouteDraft, h: RouteHealthRow | undefined, known: { read: boolean; failed: boolean }): string {
  if (!r.enabled) return "已屏蔽";
  if (!known.read) return known.failed ? "状态未知" : "读取中…";
  if (h?.blockedUntil) return `暂停至 ${clock(h.blockedUntil)}（${h.blockedBy === "channel" ? "渠道" : "模型"}请求失败）`;
  if (h && !h.usable) return "不可用（渠道已停用或已删除）";
  if (!h) return "未生效";
  return "正常";
}

// Who serves the model first: the top priority among the routes that can
// serve now, shared by weight when there are several.
function effectText(config: JsonObject | null, modelId: string, routes: RouteDraft[], health: RouteHealthModel[] | null): string {
  const serving = routes.filter((r) => {
    const h = healthOf(health, modelId, r);
    return r.enabled && Number(r.weight) > 0 && (!h || (h.usable && !h.blockedUntil));
  });
  if (serving.length === 0) return "这个模型现在没有可用的供应线路";
  const top = Math.max(...serving.map((r) => Number(r.priority)));
  const tier = serving.filter((r) => Number(r.priority) === top);
  const name = (r: RouteDraft) => `${channelName(config, r.channelId)} · ${r.model}`;
  if (tier.length === 1) return `这个模型首先由 ${name(tier[0])} 提供`;
  const sum = tier.reduce((s, r) => s + Number(r.weight), 0);
  return `这个模型首先由 ${tier.map((r) => `${name(r)}（${Math.round((Number(r.weight) / sum) * 100)}%）`).join("、")} 按权重分担`;
}

interface FieldError {
  field: string;
  message: string;
}

function fieldOf(e: unknown): string {
  if (e instanceof ApiError && e.details && typeof e.details.field === "string") return e.details.field;
  return "";
}

function FieldNote({ error, field }: { error: FieldError | null; field: string }) {
  if (!error || error.field !== field) return null;
  return (
    <span className="zx-error" role="alert" data-field={field}>
      {error.message}
    </span>
  );
}

export function Routing({ loaded }: { loaded: Loaded }) {
  const models = modelsOf(loaded.config);
  const [drafts, setDrafts] = useState<Record<string, ModelDraft>>({});
  // Read again with the configuration: every save changes both.
  const healthRead = useServerData(keys.modelRoutes, () => settings.modelRoutes().then((r) => r.models));
  const health: RouteHealthModel[] | null = healthRead.data;
  const healthError = healthRead.error;
  const [fieldError, setFieldError] = useState<FieldError | null>(null);
  const [adding, setAdding] = useState<{ name: string; capability: string } | null>(null);
  const action = useAction();

  // The draft of a model once edited, else what is stored.
  const current = (m: JsonObject): ModelDraft => drafts[text(m.id)] ?? draftOf(m);
  const edit = (id: string, fn: (d: ModelDraft) => ModelDraft) => {
    const stored = models.find((m) => text(m.id) === id);
    const base = drafts[id] ?? (stored ? draftOf(stored) : null);
    if (!base) return;
    setDrafts({ ...drafts, [id]: fn(base) });
  };

  const save = (next: JsonObject[], done: string, saved: () => void) =>
    void action.run(async () => {
      setFieldError(null);
      try {
        await settings.saveModelConfig({ ...(loaded.config ?? {}), logicalModels: next }, loaded.revision);
      } catch (e) {
        // The refusal is said at the field it names.
        const field = fieldOf(e);
        if (field) setFieldError({ field, message: errorText(e) });
        throw e;
      }
      saved();
      return done;
      // A stale revision reads the other write in; the draft stays for the
      // user to save again over it.
    }, [keys.modelConfig, keys.modelRoutes], { refreshRefused: true });

  const saveModel = (id: string) => {
    const d = drafts[id];
    if (!d) return;
    const next = models.map((m) => (text(m.id) === id ? applyDraft(m, d) : m));
    save(next, "路由已保存", () => {
      const rest = { ...drafts };
      delete rest[id];
      setDrafts(rest);
    });
  };

  const removeModel = (id: string) =>
    save(
      models.filter((m) => text(m.id) !== id),
      "逻辑模型已删除",
      () => {
        const rest = { ...drafts };
        delete rest[id];
        setDrafts(rest);
      },
    );

  const addModel = () => {
    if (!adding) return;
    const first = targetsOf(loaded.config, adding.capability)[0];
    const model: JsonObject = {
      id: newId(),
      name: adding.name.trim(),
      capability: adding.capability,
      routes: first ? [{ channelId: first.channelId, model: first.model, priority: 0, weight: 1, enabled: true }] : [],
    };
    save([...models, model], "逻辑模型已添加", () => setAdding(null));
  };

  const move = (id: string, from: number, to: number) =>
    edit(id, (d) => {
      if (to < 0 || to >= d.routes.length) return d;
      const routes = d.routes.map((r) => ({ ...r }));
      // The two swap places and priorities, so the order holds whatever
      // the numbers were.
      const a = routes[from];
      const b = routes[to];
      [a.priority, b.priority] = [b.priority, a.priority];
      routes[from] = b;
      routes[to] = a;
      return { ...d, routes };
    });

  return (
    <section className="zx-settings-section" aria-label="逻辑模型">
      <div className="zx-toolbar">
        <h3>逻辑模型与路由</h3>
        <span className="zx-spacer" />
        <button type="button" className="zx-button" disabled={adding !== null} onClick={() => setAdding({ name: "", capability: "image" })}>
          添加逻辑模型
        </button>
      </div>
      <p className="zx-muted">
        生成时选用逻辑模型，由下面的供应线路按优先级（大者先）和权重分担；一条线路失败且服务商未建任务时，换下一条。
      </p>
      {healthError && <p className="zx-error">线路状态读取失败：{healthError}</p>}
      <ActionState action={action} pendingText="正在保存…" />
      {adding && (
        <form
          className="zx-card zx-settings-logical"
          aria-label="新逻辑模型"
          onSubmit={(e) => {
            e.preventDefault();
            addModel();
          }}
        >
          <label>
            名称
            <input value={adding.name} onChange={(e) => setAdding({ ...adding, name: e.target.value })} />
          </label>
          <FieldNote error={fieldError} field={`logicalModels.${models.length}.name`} />
          <label>
            类型
            <select value={adding.capability} onChange={(e) => setAdding({ ...adding, capability: e.target.value })}>
              {Object.entries(kKinds).map(([k, label]) => (
                <option key={k} value={k}>
                  {label}
                </option>
              ))}
            </select>
          </label>
          <FieldNote error={fieldError} field={`logicalModels.${models.length}.routes`} />
          <div className="zx-toolbar">
            <button type="submit" className="zx-button primary" disabled={action.pending}>
              添加
            </button>
            <button type="button" className="zx-button" onClick={() => setAdding(null)}>
              取消
            </button>
          </div>
        </form>
      )}
      {models.length === 0 && !adding && <p className="zx-muted">配置中没有逻辑模型</p>}
      {models.map((m, i) => {
        const id = text(m.id);
        const d = current(m);
        const dirty = drafts[id] !== undefined;
        const targets = targetsOf(loaded.config, d.capability);
        const unused = targets.filter((t) => !d.routes.some((r) => r.channelId === t.channelId && r.model === t.model));
        const stored = draftOf(m);
        // Index in the list sent: the draft's order.
        const routeField = (j: number, key: string) => `logicalModels.${i}.routes.${j}.${key}`;
        return (
          <div key={id} className="zx-card zx-settings-logical" data-logical-model={id} aria-label={`逻辑模型 ${d.name || id}`} role="group">
            <div className="zx-toolbar">
              <strong>{d.name || id}</strong>
              <span className="zx-muted">{kKinds[d.capability] ?? d.capability}</span>
              <span className="zx-spacer" />
              <button type="button" className="zx-button small" disabled={action.pending} onClick={() => removeModel(id)}>
                删除模型
              </button>
            </div>
            <p className="zx-settings-effect" data-testid="route-effect">
              {effectText(loaded.config, id, stored.routes, health)}
            </p>
            <FieldNote error={fieldError} field={`logicalModels.${i}.routes`} />
            <table className="zx-settings-table" aria-label={`${d.name || id} 的供应线路`}>
              <thead>
                <tr>
                  <th>顺序</th>
                  <th>渠道</th>
                  <th>模型</th>
                  <th>优先级</th>
                  <th>权重</th>
                  <th>状态</th>
                  <th />
                </tr>
              </thead>
              <tbody>
                {d.routes.map((r, j) => {
                  const label = `${channelName(loaded.config, r.channelId)} · ${r.model}`;
                  return (
                    <tr key={`${r.channelId}/${r.model}`} data-route={`${r.channelId}/${r.model}`} className={r.enabled ? undefined : "blocked"}>
                      <td>{j + 1}</td>
                      <td>
                        {channelName(loaded.config, r.channelId)}
                        <FieldNote error={fieldError} field={routeField(j, "channelId")} />
                      </td>
                      <td>
                        {r.model}
                        <FieldNote error={fieldError} field={routeField(j, "model")} />
                      </td>
                      <td>
                        <input
                          className="zx-settings-number"
                          aria-label={`${label} 的优先级`}
                          value={r.priority}
                          onChange={(e) => edit(id, (x) => ({ ...x, routes: x.routes.map((y, k) => (k === j ? { ...y, priority: e.target.value } : y)) }))}
                        />
                        <FieldNote error={fieldError} field={routeField(j, "priority")} />
                      </td>
                      <td>
                        <input
                          className="zx-settings-number"
                          aria-label={`${label} 的权重`}
                          value={r.weight}
                          onChange={(e) => edit(id, (x) => ({ ...x, routes: x.routes.map((y, k) => (k === j ? { ...y, weight: e.target.value } : y)) }))}
                        />
                        <FieldNote error={fieldError} field={routeField(j, "weight")} />
                      </td>
                      <td data-testid="route-health">{healthText(r, healthOf(health, id, r), { read: health !== null, failed: healthError !== "" })}</td>
                      <td className="zx-settings-actions">
                        <button type="button" className="zx-button small" aria-label={`上移 ${label}`} disabled={j === 0} onClick={() => move(id, j, j - 1)}>
                          上移
                        </button>
                        <button
                          type="button"
                          className="zx-button small"
                          aria-label={`下移 ${label}`}
                          disabled={j === d.routes.length - 1}
                          onClick={() => move(id, j, j + 1)}
                        >
                          下移
                        </button>
                        <button
                          type="button"
                          className="zx-button small"
                          aria-label={`${r.enabled ? "屏蔽" : "恢复"} ${label}`}
                          onClick={() => edit(id, (x) => ({ ...x, routes: x.routes.map((y, k) => (k === j ? { ...y, enabled: !y.enabled } : y)) }))}
                        >
                          {r.enabled ? "屏蔽" : "恢复"}
                        </button>
                        <button
                          type="button"
                          className="zx-button small"
                          aria-label={`移除 ${label}`}
                          onClick={() => edit(id, (x) => ({ ...x, routes: x.routes.filter((_, k) => k !== j) }))}
                        >
                          移除
                        </button>
                      </td>
                    </tr>
                  );
                })}
              </tbody>
            </table>
            <div className="zx-toolbar">
              {unused.length > 0 && (
                <select
                  aria-label={`为 ${d.name || id} 添加供应线路`}
                  value=""
                  onChange={(e) => {
                    const t = unused.find((u) => `${u.channelId}/${u.model}` === e.target.value);
                    if (!t) return;
                    const lowest = d.routes.length ? Math.min(...d.routes.map((r) => Number(r.priority) || 0)) : 1;
                    edit(id, (x) => ({
                      ...x,
                      routes: [...x.routes, { channelId: t.channelId, model: t.model, priority: String(lowest - 1), weight: "1", enabled: true }],
                    }));
                  }}
                >
                  <option value="">添加供应线路…</option>
                  {unused.map((t) => (
                    <option key={`${t.channelId}/${t.model}`} value={`${t.channelId}/${t.model}`}>
                      {t.label}
                    </option>
                  ))}
                </select>
              )}
              <span className="zx-spacer" />
              <button type="button" className="zx-button primary" disabled={!dirty || action.pending} onClick={() => saveModel(id)}>
                保存路由
              </button>
              <button
                type="button"
                className="zx-button"
                disabled={!dirty}
                onClick={() => {
                  const rest = { ...drafts };
                  delete rest[id];
                  setDrafts(rest);
                  setFieldError(null);
                }}
              >
                撤销修改
              </button>
            </div>
          </div>
        );
      })}
    </section>
  );
}
