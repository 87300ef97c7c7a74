import { memo, useContext, useState } from "react";
import { Handle, Position, useNodeConnections, useNodesData, type NodeProps } from "@xyflow/react";
import { errorText, tasks, upscales, type JsonObject, type UpscaleEstimate, type UpscaleMode, type UpscaleRequest } from "../../../api";
import { keys } from "../../../keys";
import { useServerData } from "../../../serverData";
import type { FlowNode } from "../../graph";
import { guessedLook } from "../../look";
import { BoardAccessContext, NodeEditContext } from "../../parts/contexts";
import { isObject, metadataOf, text, type JoinedReference, type NodeModule } from "../module";
import { moneyText } from "../../../money";

// The upscale runs only on the managed service.
const kChannel = "zolvex";
const kModeWords: Record<string, string> = { precision: "精准放大", generative: "生成式增强" };
const kKindWords: Record<string, string> = { image: "图片", video: "视频" };
// What the service offers is read once per page.
const kOfferedFor = Infinity;


// The node's choices, kept in its metadata under "upscale" (the board's
// own edits, so a step back undoes them).
interface Settings {
  mode: string;
  scale: number;
  outputFormat: string;
  models: Record<string, string>;
}

function settingsOf(metadata: JsonObject): Settings {
  const u = isObject(metadata.upscale) ? metadata.upscale : {};
  const models = isObject(u.models) ? u.models : {};
  return {
    mode: text(u.mode) || "precision",
    scale: typeof u.scale === "number" ? u.scale : 2,
    outputFormat: text(u.outputFormat),
    models: Object.fromEntries(Object.entries(models).map(([k, v]) => [k, text(v)])),
  };
}

function toJson(s: Settings): JsonObject {
  return { mode: s.mode, scale: s.scale, outputFormat: s.outputFormat, models: { ...s.models } };
}

// The mode of a kind the settings pick: the chosen one where the kind has
// it, else the kind's first.
function modeFor(modes: UpscaleMode[], kind: string, mode: string): UpscaleMode | undefined {
  return modes.find((m) => m.mediaType === kind && m.mode === mode) ?? modes.find((m) => m.mediaType === kind);
}

function modelsOf(m: UpscaleMode | undefined): { id: string; label: string }[] {
  if (!m) return [];
  if (m.modelOptions && m.modelOptions.length > 0) return m.modelOptions.map((o) => ({ id: o.id, label: o.label || o.id }));
  return m.models.map((id) => ({ id, label: id }));
}

function scalesOf(m: UpscaleMode | undefined): number[] {
  if (!m) return [];
  return m.fixedScale ? [m.fixedScale] : m.scales;
}

// A source joined on the left: an image or video node holding a file.
function kindOf(r: JoinedReference): string {
  return r.type === "image" || r.type === "video" ? r.type : "";
}

function resourceOf(r: JoinedReference): string {
  return r.storageKey.slice("resource:".length);
}

// The request of one source under the settings; null when the service
// offers nothing for its kind.
function requestOf(r: JoinedReference, modes: UpscaleMode[], s: Settings): UpscaleRequest | null {
  const kind = kindOf(r);
  const mode = modeFor(modes, kind, s.mode);
  const models = modelsOf(mode);
  if (!mode || models.length === 0) return null;
  const model = models.some((m) => m.id === s.models[kind]) ? s.models[kind] : models[0].id;
  const scales = scalesOf(mode);
  const scale = scales.includes(s.scale) ? s.scale : (scales[0] ?? 1);
  const req: UpscaleRequest = { resourceId: resourceOf(r), channelId: kChannel, mode: mode.mode, model, scale };
  if (kind === "image") {
    const formats = mode.outputFormats;
    req.outputFormat = formats.includes(s.outputFormat) ? s.outputFormat : (formats[0] ?? "png");
  }
  return req;
}

function money(n: number): string {
  return (Math.round(n * 100) / 100).toFixed(2);
}

interface Priced {
  nodeId: string;
  estimate?: UpscaleEstimate;
  refusal?: string;
}

function EstimateLines({ sources, priced }: { sources: JoinedReference[]; priced: Priced[] }) {
  const total = priced.reduce((sum, p) => sum + (p.estimate?.reservation ?? 0), 0);
  const currency = priced.find((p) => p.estimate)?.estimate?.currency;
  return (
    <div className="zx-upscale-estimate" data-testid="upscale-estimate">
      <ul>
        {priced.map((p) => {
          const source = sources.find((s) => s.nodeId === p.nodeId);
          const e = p.estimate;
          return (
            <li key={p.nodeId} className={p.refusal ? "zx-error" : undefined}>
              {source?.title ?? p.nodeId}：
              {e
                ? `${e.source.width}×${e.source.height} → ${e.output.width}×${e.output.height}，预计冻结 ${moneyText(money(e.reservation), e.currency)}`
                : p.refusal}
            </li>
          );
        })}
      </ul>
      {priced.every((p) => p.estimate) && (
        <div>
          共 {priced.length} 项，预计冻结 {moneyText(money(total), currency)}
        </div>
      )}
    </div>
  );
}

function UpscaleNode({ id, data }: NodeProps<FlowNode>) {
  const edit = useContext(NodeEditContext);
  const board = useContext(BoardAccessContext);
  // Drawn again as joins come and go and as the joined nodes change (a
  // picture arriving); the list itself is read from the whole board.
  const joins = useNodeConnections({ handleType: "target" });
  useNodesData<FlowNode>(joins.map((c) => c.source));
  const joined = board.joined(id);
  const sources = joined.filter((r) => kindOf(r) !== "" && r.storageKey !== "");
  const empty = joined.filter((r) => kindOf(r) !== "" && r.storageKey === "");
  const metadata = metadataOf(data.raw);
  const settings = settingsOf(metadata);
  // What the service offers, read once for every node and library asset
  // that shows it (a failed read is asked again by the next one drawn).
  const capabilities = useServerData(keys.upscaleCapabilities, () => upscales.capabilities(), { fresh: kOfferedFor });
  const modes: UpscaleMode[] | null = capabilities.data ? (capabilities.data.modes ?? []) : null;
  const readError = capabilities.error;
  const [priced, setPriced] = useState<{ key: string; items: Priced[] } | null>(null);
  const [busy, setBusy] = useState(false);
  const [refusal, setRefusal] = useState("");

  const kinds = [...new Set(sources.map(kindOf))];
  const list = modes ?? [];
  const requests = sources.map((s) => requestOf(s, list, settings));
  // The price shown belongs to these sources under these settings.
  const key = JSON.stringify([sources.map((s) => [s.nodeId, s.storageKey]), requests]);
  const fresh = priced !== null && priced.key === key;
  const ready = modes !== null && sources.length > 0 && requests.every((r) => r !== null);
  const modeChoices = [...new Set(list.filter((m) => kinds.includes(m.mediaType)).map((m) => m.mode))];
  const firstMode = kinds.map((k) => modeFor(list, k, settings.mode)).find(Boolean);
  const scales = scalesOf(firstMode);
  const imageMode = modeFor(list, "image", settings.mode);
  const set = (more: Partial<Settings>) => edit(id, { ...metadata, upscale: toJson({ ...settings, ...more }) });

  const estimate = async () => {
    setBusy(true);
    setRefusal("");
    const items: Priced[] = [];
    for (const [i, s] of sources.entries()) {
      try {
        items.push({ nodeId: s.nodeId, estimate: await upscales.estimate(requests[i]!) });
      } catch (e) {
        items.push({ nodeId: s.nodeId, refusal: errorText(e) });
      }
    }
    setPriced({ key, items });
    setBusy(false);
  };

  const start = async () => {
    setBusy(true);
    setRefusal("");
    const chosen = sources.map((s, i) => ({ source: s, request: requests[i]! }));
    try {
      await board.startResultTasks({
        fromNodeId: id,
        metadata: { ...metadata, upscale: toJson(settings), upscaleBatch: { sourceNodeIds: chosen.map((c) => c.source.nodeId), startedAt: new Date().toISOString() } },
        results: chosen.map(({ source }) => {
          const made = board.newNode(kindOf(source), true);
          const m = metadataOf(made.raw);
          return {
            raw: { ...made.raw, title: `${source.title} · 超分`, metadata: { ...m, prompt: "AI 超分", upscaleSourceNodeId: source.nodeId } },
            size: made.drawn,
          };
        }),
        create: async (nodeId, operationId, i) => {
          const task = await upscales.create({ ...chosen[i].request, clientOperationId: operationId, projectId: board.canvasId, nodeId });
          // The task as the task routes present it, with its node.
          return tasks.get(task.id).catch(() => task);
        },
      });
      setPriced(null);
    } catch (e) {
      setRefusal(errorText(e));
    } finally {
      setBusy(false);
    }
  };

  const title = typeof data.raw.title === "string" && data.raw.title ? data.raw.title : "AI超分";
  return (
    <div className="zx-node zx-node-upscale" data-node-type="upscale">
      <Handle type="target" position={Position.Left} id="in" />
      <div className="zx-node-title">{title}</div>
      {sources.length === 0 ? (
        <div className="zx-muted">把图片或视频节点连到左侧，结果会放在右侧的新节点里。</div>
      ) : (
        <div className="zx-muted" data-testid="upscale-sources">
          待超分：{sources.map((s) => `${kKindWords[kindOf(s)]}「${s.title}」`).join("、")}
        </div>
      )}
      {empty.length > 0 && <div className="zx-muted">{empty.map((s) => s.title).join("、")} 还没有文件，不会处理。</div>}
      {readError && <div className="zx-error">{readError}</div>}
      {sources.length > 0 && modes !== null && (
        <div className="zx-upscale-form nodrag" role="group" aria-label="超分设置">
          <label>
            模式
            <select value={firstMode?.mode ?? settings.mode} onChange={(e) => set({ mode: e.target.value })}>
              {modeChoices.map((m) => (
                <option key={m} value={m}>
                  {kModeWords[m] ?? m}
                </option>
              ))}
            </select>
          </label>
          {kinds.map((k) => {
            const options = modelsOf(modeFor(list, k, settings.mode));
            const value = options.some((o) => o.id === settings.models[k]) ? settings.models[k] : (options[0]?.id ?? "");
            return (
              <label key={k}>
                {kKindWords[k]}模型
                <select value={value} onChange={(e) => set({ models: { ...settings.models, [k]: e.target.value } })}>
                  {options.map((o) => (
                    <option key={o.id} value={o.id}>
                      {o.label}
                    </option>
                  ))}
                </select>
              </label>
            );
          })}
          <label>
            放大倍数
            <select
              value={String(scales.includes(settings.scale) ? settings.scale : (scales[0] ?? ""))}
              onChange={(e) => set({ scale: Number(e.target.value) })}
            >
              {scales.map((n) => (
                <option key={n} value={n}>
                  {n}×
                </option>
              ))}
            </select>
          </label>
          {kinds.includes("image") && imageMode && (
            <label>
              图片格式
              <select
                value={imageMode.outputFormats.includes(settings.outputFormat) ? settings.outputFormat : (imageMode.outputFormats[0] ?? "")}
                onChange={(e) => set({ outputFormat: e.target.value })}
              >
                {imageMode.outputFormats.map((f) => (
                  <option key={f} value={f}>
                    {f.toUpperCase()}
                  </option>
                ))}
              </select>
            </label>
          )}
        </div>
      )}
      {fresh && <EstimateLines sources={sources} priced={priced.items} />}
      {refusal && (
        <div className="zx-error" role="alert" data-testid="upscale-refusal">
          {refusal}
        </div>
      )}
      {sources.length > 0 && (
        <div className="zx-upscale-bar">
          <button className="zx-button small nodrag" disabled={!ready || busy} onClick={() => void estimate()}>
            获取预估费用
          </button>
          {fresh && priced.items.every((p) => p.estimate) && (
            <button className="zx-button small primary nodrag" disabled={busy} onClick={() => void start()}>
              确认超分（{sources.length}）
            </button>
          )}
        </div>
      )}
      <Handle type="source" position={Position.Right} id="out" />
    </div>
  );
}

const kLook = guessedLook(300, 180, ["target", "source"]);

// The upscale node: the pictures and clips joined on its left are made
// larger on the managed service, priced first, each result delivered into
// a media node of its own on the right. A clip's result keeps its sound
// (the service's road puts it back before the result is stored).
export const upscaleModule: NodeModule = {
  view: memo(UpscaleNode),
  look: () => kLook,
  creatable: { label: "AI超分", group: "processing", width: 420, height: 240, metadata: { status: "idle" }, drawn: { width: 300, height: 180 } },
};
