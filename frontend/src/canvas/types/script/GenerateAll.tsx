import { useContext, useEffect, useMemo, useState, useSyncExternalStore } from "react";
import { createPortal } from "react-dom";
import { newId, workspace, type EstimateTarget, type Json, type JsonObject } from "../../../api";
import { storedModelKey } from "../../formStart";
import { nodeBox, toFlow, type FlowNode } from "../../graph";
import type { NodeMaker } from "../../kinds";
import type { BoardState } from "../../store/types";
import { audioModule } from "../audio";
import { perSecondPrice, priceLine, type ModelChoice } from "../../generation";
import { BoardAccessContext, NodeTypesContext } from "../../parts/contexts";
import { quoteModelKey } from "../../parts/PriceLine";
import { metadataOf, text, type FormField } from "../module";
import { clampConcurrency, kDefaultConcurrency, kMaxConcurrency, kMinConcurrency } from "../batch/table";
import { idleView, type BatchRunner } from "../batch/runner";
import { rowsOf } from "./columns";
import { shotForm, shotTasks, type ShotTask } from "./shotTasks";
import { rowJoin } from "../../storyboardJoins";
import { batchJobs, confirmedRunJson, jobMark, shotRunner, takeRun, type ConfirmedJob, type ConfirmedRun } from "./confirmedRun";
import { keys } from "../../../keys";
import { projects } from "../../../projects/projectApi";
import { useServerData } from "../../../serverData";
import { castOf, speakerOf, type Speaker } from "./speakers";

const noSubscribe = () => () => {};

// The canvas's short-drama project ("" for none).
function projectOf(doc: unknown): string {
  const id = (doc as { projectId?: unknown } | null | undefined)?.projectId;
  return typeof id === "string" ? id : "";
}

// A voice as the speech form takes it: one of the model's voices, or
// typed where the model lists none.
function VoiceInput({ field, value, onChange, label }: { field: FormField; value: string; onChange: (v: string) => void; label?: string }) {
  return field.control === "select" ? (
    <select aria-label={label} value={value} onChange={(e) => onChange(e.target.value)}>
      {(field.options ?? []).map((o) => (
        <option key={o.value} value={o.value}>
          {o.label}
        </option>
      ))}
    </select>
  ) : (
    <input aria-label={label} value={value} onChange={(e) => onChange(e.target.value)} />
  );
}

function useShotRunner(scriptId: string): BatchRunner | null {
  const { board, tasks } = useContext(BoardAccessContext);
  return useMemo(() => (board && tasks ? shotRunner(board, tasks, scriptId) : null), [board, tasks, scriptId]);
}

interface Preview {
  tasks: ShotTask[];
  refusals: string[];
  price: string;
  quoted: boolean;
  // The clips whose row length the model does not offer: "第n镜 8 秒改为 10 秒".
  lengths: string[];
}

// The tasks of one model: their count, and each clip's length and
// resolution as its form sends them.
type Group = { choice: ModelChoice; kind: ShotTask["kind"]; count: number; clips: { seconds: number; resolution: string }[] };

const yuan = (n: number) => String(Math.round(n * 10000) / 10000);

// A model priced by the second: each clip's length at its resolution's
// price; null unless the catalogue prices every one of them.
function perSecondLine(g: Group): string | null {
  if (g.kind !== "video" || g.clips.length !== g.count) return null;
  let sum = 0;
  let seconds = 0;
  const rates = new Set<string>();
  for (const c of g.clips) {
    const each = perSecondPrice(g.choice.pricing, c.resolution);
    if (each === null || !(c.seconds > 0)) return null;
    sum += each * c.seconds;
    seconds += c.seconds;
    rates.add(`${c.resolution} ${yuan(each)} 元 / 秒`);
  }
  return `${g.count} 段共 ${yuan(sum)} 元（${[...rates].join("、")}，共 ${yuan(seconds)} 秒）`;
}

// The catalogue's price of each model for its tasks (by the task, or by
// the second for the rows' lengths); a model it does not price is said to
// be charged as its channel charges.
function catalogueWords(groups: Map<string, Group>): string {
  const lines = [...groups.values()].map((g) => {
    const line = priceLine(g.choice.pricing, g.choice.kind, g.count) ?? perSecondLine(g);
    return { known: line !== null, text: `${kKindWords[g.kind]} ${line ?? "暂无价格，按所选渠道实际计费"}` };
  });
  return lines.some((l) => l.known) ? lines.map((l) => l.text).join("；") : "";
}

// The line of a run in the storyboard's bar: how many wait and run, and
// what stopped it.
export function useShotRun(scriptId: string) {
  const runner = useShotRunner(scriptId);
  const view = useSyncExternalStore(runner ? runner.subscribe : noSubscribe, runner ? runner.snapshot : idleView);
  return { runner, view };
}

const kKindWords: Record<ShotTask["kind"], string> = { image: "首帧", video: "视频", audio: "台词" };

// How a line is voiced: its words, the voice and the reading
// instructions.
interface Voicing {
  words: string;
  voice: string;
  instructions: string;
}

// The row a task belongs to.
function rowOf(task: ShotTask, scriptId: string, nodes: FlowNode[]): JsonObject | undefined {
  const script = nodes.find((n) => n.id === scriptId);
  return script ? rowsOf(script.data.raw).find((r) => text(r.id) === task.rowId) : undefined;
}

// The audio node a row's line is voiced in, made at the confirmation:
// beside the row's clip (or its first frame), titled by its row, on the
// voice model the confirmation chose, with its speaker's voice.
function voiceNode(task: ShotTask, scriptId: string, nodes: FlowNode[], make: NodeMaker, choice: ModelChoice, voicing: Voicing): JsonObject {
  const script = nodes.find((n) => n.id === scriptId);
  const row = rowOf(task, scriptId, nodes);
  const beside = nodes.find((n) => n.id === text(row?.videoNodeId)) ?? nodes.find((n) => n.id === text(row?.imageNodeId)) ?? script;
  const box = beside ? nodeBox(beside) : { x: 0, y: 0, width: 0, height: 0 };
  const made = make("audio");
  const now = new Date().toISOString();
  return {
    ...made.raw,
    id: newId(),
    title: `镜头 ${task.shotNumber} · 台词`,
    position: { x: Math.round(box.x + box.width + 40), y: Math.round(box.y) },
    createdAt: now,
    updatedAt: now,
    metadata: {
      ...metadataOf(made.raw),
      prompt: voicing.words,
      composerContent: voicing.words,
      model: storedModelKey(choice),
      audioVoice: voicing.voice,
      ...(voicing.instructions ? { audioInstructions: voicing.instructions } : {}),
      status: "idle",
    },
  };
}

// "生成全部": the tasks it would send (first frames, then clips, then the
// rows' lines), their price, the concurrency, and nothing sent before
// "确认发送".
export function GenerateAll({ scriptId, onClose }: { scriptId: string; onClose: () => void }) {
  const access = useContext(BoardAccessContext);
  const types = useContext(NodeTypesContext);
  const { runner } = useShotRun(scriptId);
  const [concurrencyText, setConcurrencyText] = useState(String(kDefaultConcurrency));
  const [preview, setPreview] = useState<Preview | null>(null);
  const voices = (access.choices ?? []).filter((c) => c.kind === "audio");
  const [voiceKey, setVoiceKey] = useState("");
  const voiceChoice = voices.find((c) => c.key === voiceKey) ?? voices[0];
  const voiceField = voiceChoice ? audioModule.generation?.fields(voiceChoice, {}, {}).find((f) => f.key === "audioVoice") : undefined;
  const [voiceText, setVoiceText] = useState("");
  const voice = voiceText || String(voiceField?.defaultValue ?? "");
  // The voice chosen for each speaker without one of their own.
  const [chosen, setChosen] = useState<Record<string, string>>({});
  const takesInstructions = voiceChoice ? (audioModule.generation?.fields(voiceChoice, {}, {}) ?? []).some((f) => f.key === "audioInstructions") : false;
  const projectId = projectOf(access.board?.getState().doc);
  const castRead = useServerData([...keys.project(projectId), "cast"], () => projects.detail(projectId), { enabled: projectId !== "" });
  const cast = useMemo(() => castOf(castRead.data?.assets as Json[] | undefined), [castRead.data]);
  // The project's characters are known (or there is no project): only
  // then is what each line is voiced with known.
  const castReady = projectId === "" || castRead.data !== null || castRead.error !== "";

  // A line's speaker and how it is voiced.
  const voicingOf = (t: ShotTask, nodes: FlowNode[]): { speaker: Speaker; voicing: Voicing } => {
    const { speaker, words } = speakerOf(rowOf(t, scriptId, nodes) ?? {}, t.line, cast);
    const own = speaker.member?.voice ?? "";
    return {
      speaker,
      voicing: own
        ? { words, voice: own, instructions: takesInstructions ? (speaker.member?.instructions ?? "") : "" }
        : { words, voice: chosen[speaker.key] || voice, instructions: "" },
    };
  };

  // The voices still without their node, as they will be made.
  const withVoices = (board: Pick<BoardState, "nodes" | "edges">, list: ShotTask[]) => {
    const made = new Map<ShotTask, string>();
    const added: JsonObject[] = [];
    if (voiceChoice) {
      for (const t of list) {
        if (t.kind !== "audio" || t.nodeId) continue;
        const raw = voiceNode(t, scriptId, board.nodes, access.newNode, voiceChoice, voicingOf(t, board.nodes).voicing);
        made.set(t, String(raw.id));
        added.push(raw);
      }
    }
    return { made, added };
  };

  const needsVoices = preview?.tasks.some((t) => t.kind === "audio" && !t.nodeId) ?? false;
  // Each speaker of the lines still to voice, once, in the order of their
  // first line.
  const speakers = useMemo(() => {
    const nodes = access.board?.getState().nodes ?? [];
    const seen = new Map<string, Speaker>();
    for (const t of preview?.tasks ?? []) {
      if (t.kind !== "audio" || t.nodeId) continue;
      const { speaker } = speakerOf(rowOf(t, scriptId, nodes) ?? {}, t.line, cast);
      if (!seen.has(speaker.key)) seen.set(speaker.key, speaker);
    }
    return [...seen.values()];
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [preview, cast]);
  const chosenKey = JSON.stringify(chosen);
  useEffect(() => {
    const board = access.board?.getState();
    const script = board?.nodes.find((n) => n.id === scriptId);
    if (!board || !script || access.choices === null || !castReady) return;
    const list = shotTasks(script, board.nodes, board.edges);
    const { made, added } = withVoices(board, list);
    const shown = { nodes: [...board.nodes, ...toFlow(added, [], board.kinds).nodes], edges: board.edges };
    const refusals: string[] = [];
    const lengths: string[] = [];
    const targets: EstimateTarget[] = [];
    const groups = new Map<string, Group>();
    for (const t of list) {
      const who = `第${t.shotNumber}镜${kKindWords[t.kind]}`;
      const nodeId = t.nodeId || made.get(t) || "";
      const form = nodeId ? shotForm(nodeId, shown, access.choices, types, t.after) : "没有可用的声音模型";
      if (typeof form === "string") {
        refusals.push(`${who}：${form}`);
        continue;
      }
      for (const r of form.refusals) refusals.push(`${who}：${r}`);
      if (t.kind === "video" && form.length) lengths.push(`第${t.shotNumber}镜 ${form.length.from} 秒改为 ${form.length.to} 秒`);
      const key = `${t.kind}/${form.choice.key}`;
      const target = form.quote as Omit<EstimateTarget, "modelKey"> | null;
      if (target) targets.push({ ...target, modelKey: quoteModelKey(form.choice) });
      const g = groups.get(key) ?? { choice: form.choice, kind: t.kind, count: 0, clips: [] };
      g.count += 1;
      const p = target?.parameters ?? {};
      if (t.kind === "video") g.clips.push({ seconds: Number(p.seconds ?? ""), resolution: String(p.vquality ?? "") });
      groups.set(key, g);
    }
    const catalogue = catalogueWords(groups);
    const next: Preview = { tasks: list, refusals, price: catalogue, quoted: false, lengths };
    setPreview(next);
    if (targets.length === 0) return;
    const ctl = new AbortController();
    // The route's total where it priced every task; else the catalogue's
    // wording; only without one the route's word of what it cannot price.
    workspace
      .quote(targets, ctl.signal)
      .then((q) => {
        const sum = q.summary;
        const whole = sum && sum.unknown === 0 && (sum.priced ?? 0) > 0 ? text(sum.text) : "";
        setPreview((p) => (p === next ? { ...p, price: whole || p.price || text(sum?.text), quoted: true } : p));
      })
      .catch(() => setPreview((p) => (p === next ? { ...p, quoted: true } : p)));
    return () => ctl.abort();
    // Read as the window opens and as its voice changes: what it says is
    // what is sent.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [scriptId, access.choices === null, voiceChoice?.key, voice, castReady, cast, chosenKey]);

  // What is confirmed is kept with the script node and saved before
  // anything is sent, so a page that opens the canvas again sends the rest.
  const confirm = () => {
    const store = access.board;
    if (!preview || !store || !runner || !access.tasks || preview.refusals.length > 0 || access.choices === null) return;
    const choices = access.choices;
    const board = store.getState();
    const script = board.nodes.find((n) => n.id === scriptId);
    if (!script) return;
    const { made, added } = withVoices(board, preview.tasks);
    const shown = [...board.nodes, ...toFlow(added, [], board.kinds).nodes];
    const byId = new Map(shown.map((n) => [n.id, n]));
    const jobs: ConfirmedJob[] = preview.tasks.map((t) => {
      const nodeId = t.nodeId || made.get(t) || "";
      const form = shotForm(nodeId, { nodes: shown, edges: board.edges }, choices, types, t.after);
      return {
        rowId: t.rowId,
        shotNumber: t.shotNumber,
        kind: t.kind,
        nodeId,
        after: t.after,
        model: typeof form === "string" ? "" : storedModelKey(form.choice),
        ...jobMark(byId.get(nodeId)),
      };
    });
    const concurrency = clampConcurrency(concurrencyText);
    const run: ConfirmedRun = {
      confirmedAt: new Date().toISOString(),
      concurrency,
      price: preview.price,
      voices: { model: voiceChoice ? storedModelKey(voiceChoice) : "", voice, speakers: { ...chosen } },
      jobs,
    };
    takeRun(access.tasks, scriptId, run);
    const joins = preview.tasks.filter((t) => made.has(t)).map((t) => rowJoin(newId(), scriptId, t.rowId, made.get(t) ?? ""));
    board.addJoined(added, joins, { nodeId: scriptId, metadata: { ...metadataOf(script.data.raw), generateAll: confirmedRunJson(run) } });
    void store.getState().save();
    // Each made when it goes: a clip then carries the first frame just made.
    runner.enqueue(batchJobs(jobs, store, choices, types), concurrency);
    onClose();
  };

  const count = (kind: ShotTask["kind"]) => preview?.tasks.filter((t) => t.kind === kind).length ?? 0;
  const kinds = [`${count("image")} 张首帧`, `${count("video")} 段视频`, ...(count("audio") > 0 ? [`${count("audio")} 段台词配音`] : [])];
  return createPortal(
    <div className="zx-dialog-backdrop">
      <div className="zx-draft-dialog zx-generate-all" role="dialog" aria-label="生成全部">
        <strong>生成全部</strong>
        {preview === null ? (
          <div className="zx-muted">正在读取模型…</div>
        ) : preview.tasks.length === 0 ? (
          <div className="zx-muted">已准备的镜头都已生成或正在生成，没有要发送的任务。</div>
        ) : (
          <>
            <div data-testid="generate-all-count">
              将发送 {preview.tasks.length} 个任务：{kinds.join("，")}
            </div>
            <div className="zx-muted">先生成首帧，每段视频等它的首帧生成后再用它发送；有台词的镜头再生成配音。</div>
            {needsVoices && (
              <>
                <label className="zx-field-inline">
                  配音模型
                  <select value={voiceChoice?.key ?? ""} onChange={(e) => setVoiceKey(e.target.value)}>
                    {voices.length === 0 && <option value="">没有可用的声音模型</option>}
                    {voices.map((c) => (
                      <option key={c.key} value={c.key}>
                        {c.label}
                      </option>
                    ))}
                  </select>
                </label>
                {voiceField && (
                  <label className="zx-field-inline">
                    音色
                    <VoiceInput field={voiceField} value={voice} onChange={setVoiceText} />
                  </label>
                )}
                {speakers.some((p) => p.key !== "") && <div className="zx-muted">各角色的声音（未绑定声音的角色默认用上面的音色）：</div>}
                {speakers.some((p) => p.key !== "") && (
                  <ul className="zx-speaker-voices" aria-label="角色配音" data-testid="generate-all-voices">
                    {speakers.filter((p) => p.key !== "").map((p) => (
                      <li key={p.key}>
                        {p.member?.voice ? (
                          <span>
                            {p.name}：{p.member.voiceName || p.member.voice}
                            {p.member.instructions && (takesInstructions ? `（${p.member.instructions}）` : "（所选配音模型不接受朗读要求，不发送）")}
                          </span>
                        ) : (
                          <label className="zx-field-inline">
                            {`${p.name}（未绑定声音）`}
                            {voiceField && (
                              <VoiceInput
                                field={voiceField}
                                label={`${p.name}的声音`}
                                value={chosen[p.key] || voice}
                                onChange={(v) => setChosen((c) => ({ ...c, [p.key]: v }))}
                              />
                            )}
                          </label>
                        )}
                      </li>
                    ))}
                  </ul>
                )}
              </>
            )}
            {preview.lengths.length > 0 && (
              <div className="zx-field-note" role="status" data-testid="generate-all-lengths">
                所选视频模型不提供这些镜头的时长，将按它提供的时长生成：{preview.lengths.join("；")}
              </div>
            )}
            <div className="zx-muted" data-testid="generate-all-price" data-quoted={preview.quoted ? "true" : "false"}>
              {!preview.quoted
                ? "正在估算价格…"
                : preview.price.startsWith("预计费用")
                  ? preview.price
                  : `价格：${preview.price || "暂无价格，按所选渠道实际计费"}`}
            </div>
            <label className="zx-field-inline">
              并发数
              <input
                type="number"
                min={kMinConcurrency}
                max={kMaxConcurrency}
                value={concurrencyText}
                onChange={(e) => setConcurrencyText(e.target.value)}
                onBlur={() => setConcurrencyText(String(clampConcurrency(concurrencyText)))}
              />
            </label>
          </>
        )}
        {preview && preview.refusals.length > 0 && (
          <ul className="zx-error" role="alert" data-testid="generate-all-refusals">
            {preview.refusals.map((r) => (
              <li key={r}>{r}</li>
            ))}
          </ul>
        )}
        <div className="zx-script-bar">
          <button
            className="zx-button small primary"
            disabled={!preview || !preview.quoted || preview.tasks.length === 0 || preview.refusals.length > 0}
            onClick={confirm}
          >
            确认发送
          </button>
          <button className="zx-button small" onClick={onClose}>
            取消
          </button>
        </div>
      </div>
    </div>,
    document.body,
  );
}
