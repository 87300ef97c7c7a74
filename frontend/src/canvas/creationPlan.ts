// An assisted-creation run from the page's side, as pure functions: the
// planning request a text model answers with a canvas plan, the plan read
// from its answer, the proposal's canvas operations made of it, the
// document those operations make of the run's canvas (exactly the nodes
// the server expects them to add), one image request per planned picture
// within what was approved, the result written back into its node, the
// page's own state kept in the run, and which step the run stands at.
import { resourceFileUrl, type CreationCanvasOp, type CreationRun, type CreationSubmission, type CreationTaskRequest, type Json, type JsonObject, type TaskView } from "../api";
import { defaultValues, imageConfig, parameterFields, type ModelChoice } from "./generation";

export type PlanNodeType = "text" | "image";

export interface PlanNode {
  key: string;
  type: PlanNodeType;
  title: string;
  // A text node's words; a picture's prompt.
  content: string;
  prompt: string;
}

export interface PlanLink {
  from: string;
  to: string;
}

export interface CanvasPlan {
  title: string;
  summary: string;
  nodes: PlanNode[];
  connections: PlanLink[];
}

export const kPlanMaxNodes = 12;

function isObject(v: Json | undefined): v is JsonObject {
  return typeof v === "object" && v !== null && !Array.isArray(v);
}

function text(v: Json | undefined): string {
  return typeof v === "string" ? v.trim() : "";
}

function num(v: Json | undefined): number {
  return typeof v === "number" && Number.isFinite(v) ? v : 0;
}

// What the text model is asked: the user's request, and the one JSON shape
// the page can turn into canvas operations.
export function planPrompt(goal: string): string {
  return [
    "你是短剧与影像创作的策划助手。请根据下面的创作要求，规划一块创作画布：用文本节点写出剧情、角色或旁白，用图片节点给出需要生成的画面。",
    "只输出一个 JSON 对象，不要输出 markdown 代码块或其他文字，格式如下：",
    '{"title":"方案标题","summary":"一句话说明方案","nodes":[{"key":"story","type":"text","title":"节点标题","content":"文本节点的文字"},{"key":"shot-1","type":"image","title":"节点标题","prompt":"图片节点的画面提示词"}],"connections":[{"from":"story","to":"shot-1"}]}',
    `要求：nodes 为 1 到 ${kPlanMaxNodes} 个；type 只能是 text 或 image；key 由小写字母、数字和连字符组成且互不相同；图片节点必须有 prompt；connections 只连接 nodes 中的 key。`,
    "",
    "【创作要求】",
    goal.trim(),
  ].join("\n");
}

const kKey = /^[a-z0-9][a-z0-9-]{0,31}$/;

// The index of the bracket closing the value opened at `start` (-1 when
// it does not close), and how far the scan looked.
function closingBracket(text: string, start: number): { end: number; scanned: number } {
  const stack: string[] = [];
  let inString = false;
  let escaped = false;
  for (let i = start; i < text.length; i++) {
    const c = text[i];
    if (inString) {
      if (escaped) escaped = false;
      else if (c === "\\") escaped = true;
      else if (c === '"') inString = false;
      continue;
    }
    if (c === '"') inString = true;
    else if (c === "{" || c === "[") stack.push(c);
    else if (c === "}" || c === "]") {
      if (stack.length === 0 || stack[stack.length - 1] !== (c === "}" ? "{" : "[")) return { end: -1, scanned: i - start + 1 };
      if (stack.length === 1) return { end: i, scanned: i - start + 1 };
      stack.pop();
    }
  }
  return { end: -1, scanned: text.length - start };
}

// A planning task is no prompt operation, so no check on the server reads
// its answer: the plan is found here, as the first object with "nodes"
// (else the first JSON value) among every "{" or "[" that closes and
// parses, past the prose and fences models put around it. The walk is
// bounded in failed candidates and bytes looked at, so an answer of
// unmatched brackets cannot hold the page.
function planJson(answer: string): Json | null {
  const budget = 16 * answer.length + (1 << 20);
  let spent = 0;
  let failed = 0;
  let first: Json | null = null;
  for (let i = 0; i < answer.length; i++) {
    if (answer[i] !== "{" && answer[i] !== "[") continue;
    const scan = closingBracket(answer, i);
    spent += scan.scanned;
    let parsed = false;
    if (scan.end >= 0) {
      spent += scan.end + 1 - i;
      try {
        const value = JSON.parse(answer.slice(i, scan.end + 1)) as Json;
        parsed = true;
        if (isObject(value) && Object.prototype.hasOwnProperty.call(value, "nodes")) return value;
        if (first === null) first = value;
      } catch {
        parsed = false;
      }
    }
    if (!parsed && ++failed >= 4096) break;
    if (spent >= budget) break;
  }
  return first;
}

// The plan in a model's answer (prose and fences around it allowed), or
// the words for what it lacks.
export function planOf(answer: string): { plan: CanvasPlan | null; problem: string } {
  const value = planJson(answer);
  if (value === null) return { plan: null, problem: "模型没有返回可用的方案，请调整要求后重新规划" };
  if (!isObject(value) || !Array.isArray(value.nodes)) return { plan: null, problem: "方案缺少 nodes 列表" };
  const nodes: PlanNode[] = [];
  const seen = new Set<string>();
  for (const [i, raw] of value.nodes.entries()) {
    if (!isObject(raw)) return { plan: null, problem: `方案第 ${i + 1} 个节点格式无效` };
    const type = text(raw.type).toLowerCase();
    if (type !== "text" && type !== "image") return { plan: null, problem: `方案第 ${i + 1} 个节点的类型只能是文本或图片` };
    let key = text(raw.key).toLowerCase();
    if (!kKey.test(key) || seen.has(key)) key = `node-${i + 1}`;
    while (seen.has(key)) key += "x";
    seen.add(key);
    const prompt = text(raw.prompt);
    if (type === "image" && !prompt) return { plan: null, problem: `方案第 ${i + 1} 个图片节点缺少画面提示词` };
    const title = Array.from(text(raw.title)).slice(0, 60).join("") || (type === "image" ? `画面 ${i + 1}` : `文本 ${i + 1}`);
    nodes.push({ key, type, title, content: type === "text" ? text(raw.content) : "", prompt: type === "image" ? prompt : "" });
  }
  if (nodes.length === 0) return { plan: null, problem: "方案没有任何节点" };
  if (nodes.length > kPlanMaxNodes) return { plan: null, problem: `方案最多 ${kPlanMaxNodes} 个节点` };
  // The model's own keys, as it wrote them, name the ends of its links.
  const byRaw = new Map<string, string>();
  for (const [i, raw] of (value.nodes as Json[]).entries()) if (isObject(raw)) byRaw.set(text(raw.key).toLowerCase(), nodes[i].key);
  const connections: PlanLink[] = [];
  for (const raw of Array.isArray(value.connections) ? value.connections : []) {
    if (!isObject(raw)) continue;
    const from = byRaw.get(text(raw.from).toLowerCase());
    const to = byRaw.get(text(raw.to).toLowerCase());
    if (from && to && from !== to && !connections.some((c) => c.from === from && c.to === to)) connections.push({ from, to });
  }
  return { plan: { title: text(value.title) || "创作方案", summary: text(value.summary), nodes, connections }, problem: "" };
}

// The planning task of a run: a text task on the run's canvas.
export function planRequest(goal: string, choice: ModelChoice, zadavuId: string): CreationTaskRequest {
  const prompt = planPrompt(goal);
  const request: CreationTaskRequest = {
    projectId: zadavuId,
    type: "zadavu_text",
    prompt,
    model: choice.model,
    input: { mode: "text", prompt, config: modelConfig(choice) },
  };
  if (choice.logicalModelId) request.logicalModelId = choice.logicalModelId;
  return request;
}

// A channel of the user's configuration is named by its id (the server
// takes its address and key from the sealed configuration); a logical
// model by its own id on the request.
function modelConfig(choice: ModelChoice): JsonObject {
  const config: JsonObject = { model: choice.model };
  const ch = choice.channel;
  if (ch) {
    for (const key of ["id", "apiFormat", "interfaceType"]) {
      const v = text(ch[key]);
      if (v) config[key === "id" ? "channelId" : key] = v;
    }
  }
  return config;
}

// The size a picture of `choice` is made at: the model's default, sent
// only where the model offers one.
export function imageSizeOf(choice: ModelChoice): string {
  const size = imageConfig(choice, defaultValues(parameterFields(choice))).size;
  return typeof size === "string" ? size : "";
}

// A new node's form as the node registry makes one of its type.
export interface NodeShape {
  width: number;
  height: number;
  metadata: JsonObject;
}

export interface ProposalInput {
  // Makes the run's node ids its own on the canvas: no two proposals of
  // one run, nor two runs, add the same id.
  prefix: string;
  // Where the first node goes: beside what the canvas already shows.
  origin: { x: number; y: number };
  shapes: Record<PlanNodeType, NodeShape>;
  image: ModelChoice;
}

const kGap = 60;

export function nodeIdOf(prefix: string, key: string): string {
  return `${prefix}-${key}`;
}

// The proposal's canvas operations: every planned node added with its
// title, place, size and metadata written out (so the node a commit adds
// is exactly the one approved), a picture with the prompt and the model
// it will be made with, then the planned links.
export function proposalOps(plan: CanvasPlan, p: ProposalInput): CreationCanvasOp[] {
  const ops: CreationCanvasOp[] = [];
  const size = imageSizeOf(p.image);
  const column = { text: 0, image: 0 };
  const textWidth = p.shapes.text.width;
  for (const n of plan.nodes) {
    const shape = p.shapes[n.type];
    const x = p.origin.x + (n.type === "image" ? textWidth + kGap : 0);
    const y = p.origin.y + column[n.type];
    column[n.type] += shape.height + kGap;
    const metadata: JsonObject =
      n.type === "text"
        ? { ...shape.metadata, content: n.content }
        : { ...shape.metadata, prompt: n.prompt, model: p.image.model, ...(size ? { size } : {}) };
    ops.push({ type: "add_node", id: nodeIdOf(p.prefix, n.key), nodeType: n.type, title: n.title, position: { x, y }, width: shape.width, height: shape.height, metadata });
  }
  plan.connections.forEach((c, i) => {
    ops.push({ type: "connect_nodes", id: `${p.prefix}-link-${i + 1}`, fromNodeId: nodeIdOf(p.prefix, c.from), toNodeId: nodeIdOf(p.prefix, c.to) });
  });
  return ops;
}

// Beside the nodes the canvas shows, level with the highest of them.
export function originBeside(doc: JsonObject): { x: number; y: number } {
  const nodes = Array.isArray(doc.nodes) ? doc.nodes.filter(isObject) : [];
  if (nodes.length === 0) return { x: 0, y: 0 };
  let right = -Infinity;
  let top = Infinity;
  for (const n of nodes) {
    const pos = isObject(n.position) ? n.position : {};
    right = Math.max(right, num(pos.x) + (num(n.width) || 340));
    top = Math.min(top, num(pos.y));
  }
  return { x: Math.round(right + 120), y: Math.round(top) };
}

// The node an add operation makes, as the server builds it to compare.
export function addedNode(op: CreationCanvasOp): JsonObject {
  return {
    id: op.id ?? "",
    type: op.nodeType ?? "",
    title: op.title || "Note",
    position: op.position ? { x: op.position.x, y: op.position.y } : { x: op.x ?? 0, y: op.y ?? 0 },
    width: op.width ?? 340,
    height: op.height ?? 240,
    metadata: { content: "", status: "idle", ...(op.metadata ?? {}) },
  };
}

function idsOf(list: Json | undefined): Set<string> {
  return new Set((Array.isArray(list) ? list : []).filter(isObject).map((o) => text(o.id)));
}

// The canvas with the approved nodes and links it does not hold yet; the
// same document when it holds them all.
export function applyProposal(doc: JsonObject, ops: CreationCanvasOp[]): { doc: JsonObject; changed: boolean } {
  const nodes = Array.isArray(doc.nodes) ? [...doc.nodes] : [];
  const connections = Array.isArray(doc.connections) ? [...doc.connections] : [];
  const haveNodes = idsOf(nodes);
  const haveLinks = idsOf(connections);
  let changed = false;
  for (const op of ops) {
    if (op.type === "add_node" && op.id && !haveNodes.has(op.id)) {
      nodes.push(addedNode(op));
      haveNodes.add(op.id);
      changed = true;
    }
  }
  for (const op of ops) {
    if (op.type !== "connect_nodes" || !op.id || haveLinks.has(op.id)) continue;
    const link: JsonObject = { id: op.id, fromNodeId: op.fromNodeId ?? "", toNodeId: op.toNodeId ?? "" };
    if (op.fromHandleId) link.fromHandleId = op.fromHandleId;
    if (op.toHandleId) link.toHandleId = op.toHandleId;
    connections.push(link);
    haveLinks.add(op.id);
    changed = true;
  }
  return changed ? { doc: { ...doc, nodes, connections }, changed } : { doc, changed };
}

export interface MediaItem {
  itemKey: string;
  nodeId: string;
  title: string;
  request: CreationTaskRequest;
}

// One picture per approved image node: its prompt, model and size as the
// node was approved with, so the request stays inside the approval.
export function mediaItems(ops: CreationCanvasOp[], version: number, zadavuId: string, choice: ModelChoice): MediaItem[] {
  const out: MediaItem[] = [];
  for (const op of ops) {
    if (op.type !== "add_node" || op.nodeType !== "image" || !op.id) continue;
    const meta = op.metadata ?? {};
    const prompt = text(meta.prompt);
    const config: JsonObject = { ...modelConfig(choice), model: text(meta.model) || choice.model };
    const size = text(meta.size);
    if (size) config.size = size;
    const request: CreationTaskRequest = {
      projectId: zadavuId,
      type: "zadavu_image",
      prompt,
      model: text(meta.model) || choice.model,
      input: { mode: "image", prompt, nodeId: op.id, config },
    };
    if (choice.logicalModelId) request.logicalModelId = choice.logicalModelId;
    out.push({ itemKey: `image-v${version}-${op.id}`, nodeId: op.id, title: op.title ?? op.id, request });
  }
  return out;
}

// What a finished picture writes into its node: the task, its stored
// resource and the resource's own facts.
export interface NodeResult {
  nodeId: string;
  taskId: string;
  resourceId: string;
  width?: number;
  height?: number;
  mimeType?: string;
  bytes?: number;
}

export function resultMetadata(meta: JsonObject, r: NodeResult): JsonObject {
  const out: JsonObject = {
    ...meta,
    taskId: r.taskId,
    status: "success",
    storageKey: `resource:${r.resourceId}`,
    content: resourceFileUrl(r.resourceId),
  };
  if (r.width) out.naturalWidth = r.width;
  if (r.height) out.naturalHeight = r.height;
  if (r.mimeType) out.mimeType = r.mimeType;
  if (r.bytes) out.bytes = r.bytes;
  return out;
}

// The canvas with each result in its node; nodes that hold it already, or
// are gone, are left as they are.
export function applyResults(doc: JsonObject, results: NodeResult[]): { doc: JsonObject; changed: boolean } {
  const byNode = new Map(results.map((r) => [r.nodeId, r]));
  let changed = false;
  const nodes = (Array.isArray(doc.nodes) ? doc.nodes : []).map((n) => {
    if (!isObject(n)) return n;
    const r = byNode.get(text(n.id));
    if (!r) return n;
    const meta = isObject(n.metadata) ? n.metadata : {};
    if (meta.taskId === r.taskId && meta.storageKey === `resource:${r.resourceId}`) return n;
    changed = true;
    return { ...n, metadata: resultMetadata(meta, r) };
  });
  return changed ? { doc: { ...doc, nodes }, changed } : { doc, changed };
}

// The page's own record of a run, kept in the run's state.
export interface RunState {
  goal: string;
  textModel: string;
  imageModel: string;
  // The item key of the planning task in use.
  planItem: string;
  plan: CanvasPlan | null;
  planProblem: string;
  ops: CreationCanvasOp[];
  // The version the ops are (to be) approved as, and the versions whose
  // nodes and results are on the canvas.
  proposalVersion: number;
  canvasVersion: number;
  resultsVersion: number;
}

export function runStateOf(state: Json | undefined): RunState {
  const s = isObject(state) ? state : {};
  const plan = isObject(s.plan) && Array.isArray(s.plan.nodes) ? (s.plan as unknown as CanvasPlan) : null;
  return {
    goal: typeof s.goal === "string" ? s.goal : "",
    textModel: text(s.textModel),
    imageModel: text(s.imageModel),
    planItem: text(s.planItem),
    plan,
    planProblem: text(s.planProblem),
    ops: Array.isArray(s.ops) ? (s.ops.filter(isObject) as unknown as CreationCanvasOp[]) : [],
    proposalVersion: num(s.proposalVersion),
    canvasVersion: num(s.canvasVersion),
    resultsVersion: num(s.resultsVersion),
  };
}

export function stateJson(s: RunState): JsonObject {
  return JSON.parse(JSON.stringify(s)) as JsonObject;
}

// The next planning item's key: one per planning round.
export function nextPlanItem(submissions: CreationSubmission[]): string {
  const used = submissions.filter((s) => s.itemKey.startsWith("plan-")).length;
  return `plan-${used + 1}`;
}

export type RunPhase = "plan" | "planning" | "proposal" | "canvas" | "media" | "finish" | "completed";

export function approvedNow(run: CreationRun, s: RunState): boolean {
  return !!run.approvedProposalHash && s.proposalVersion > 0 && run.approvedProposalVersion === s.proposalVersion;
}

// Where the run stands, from what the server holds and what the page wrote.
export function runPhase(run: CreationRun, subs: CreationSubmission[], s: RunState): RunPhase {
  if (run.status === "completed") return "completed";
  if (!s.plan) {
    const planning = subs.find((x) => x.itemKey === s.planItem && !x.revokedAt);
    return planning && !s.planProblem ? "planning" : "plan";
  }
  if (!approvedNow(run, s)) return "proposal";
  if (s.canvasVersion !== s.proposalVersion) return "canvas";
  if (s.resultsVersion !== s.proposalVersion) return "media";
  return "finish";
}

export type MediaStep = "prepare" | "approve" | "execute" | "running" | "failed" | "results";

// The next step of the planned pictures: each item prepared, approved,
// executed and finished in turn.
export function mediaStep(items: MediaItem[], subs: CreationSubmission[], taskOf: (id: string) => TaskView | undefined): MediaStep {
  const of = (it: MediaItem) => subs.find((x) => x.itemKey === it.itemKey && !x.revokedAt);
  if (items.some((it) => !of(it))) return "prepare";
  if (items.some((it) => !of(it)?.approvedAt)) return "approve";
  if (items.some((it) => !of(it)?.taskId)) return "execute";
  const views = items.map((it) => taskOf(of(it)?.taskId ?? ""));
  if (views.some((t) => t && ["failed", "cancelled"].includes(t.status))) return "failed";
  if (views.every((t) => t && t.status === "succeeded" && (t.outputs ?? []).some((o) => o.resourceId))) return "results";
  return "running";
}

// The proposal as it is approved: what the user was shown.
export function proposalValue(plan: CanvasPlan): JsonObject {
  return JSON.parse(JSON.stringify(plan)) as JsonObject;
}

// One line per operation, in the user's words.
export function opWords(op: CreationCanvasOp, ops: CreationCanvasOp[]): string {
  const titleOf = (id: string | undefined) => ops.find((o) => o.type === "add_node" && o.id === id)?.title ?? id ?? "";
  if (op.type === "add_node") {
    const kind = op.nodeType === "image" ? "图片" : "文本";
    const body = op.nodeType === "image" ? text(op.metadata?.prompt) : text(op.metadata?.content);
    return `新增${kind}节点「${op.title ?? ""}」${body ? "：" + body : ""}`;
  }
  if (op.type === "connect_nodes") return `连接「${titleOf(op.fromNodeId)}」→「${titleOf(op.toNodeId)}」`;
  if (op.type === "update_node") return `修改节点「${titleOf(op.id)}」`;
  return "选择节点";
}

// An item as the list names it: a planning round, a planned picture, or
// the key an outside caller gave it.
export function itemWords(itemKey: string, ops: CreationCanvasOp[]): string {
  const plan = /^plan-(\d+)$/.exec(itemKey);
  if (plan) return `规划方案 · 第 ${plan[1]} 轮`;
  const image = /^image-v\d+-(.+)$/.exec(itemKey);
  const title = image ? ops.find((o) => o.type === "add_node" && o.id === image[1])?.title : undefined;
  return title ? `图片 · ${title}` : itemKey;
}
