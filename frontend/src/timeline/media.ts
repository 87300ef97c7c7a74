// Where the timeline's media come from: the board's video, image and
// audio nodes and the library's assets, each measured once in the page
// (a media element reads the file's length) before it becomes a clip. A
// voice names the shot it belongs to: its storyboard row's (the row's
// "audioNodeId", or a join from the row, `storyboardJoins.ts`), else the
// video or picture it is joined to. A shot that brings nothing is named
// with the reason, and its voices stay off with it.
import { resourceFileUrl, resourceIdOf, type Asset, type Json, type JsonObject } from "../api";
import { docNodeType, type FlowEdge, type FlowNode } from "../canvas/graph";
import { joinedRow } from "../canvas/storyboardJoins";
import type { MediaPick, ShotLines } from "./model";

const kMediaKinds = new Set(["video", "image", "audio"]);

function metadataOf(raw: JsonObject): JsonObject {
  const m = raw.metadata;
  return typeof m === "object" && m !== null && !Array.isArray(m) ? m : {};
}

// A node's medium, or null when the node holds none the timeline takes.
export function nodeMedium(node: FlowNode): Omit<MediaPick, "durationMs"> | null {
  const raw = node.data.raw;
  const kind = docNodeType(raw);
  if (!kMediaKinds.has(kind)) return null;
  const m = metadataOf(raw);
  const rid = resourceIdOf(m.storageKey) ?? resourceIdOf(raw.storageKey) ?? resourceIdOf(m.content);
  if (!rid) return null;
  const title = typeof raw.title === "string" ? raw.title : "";
  const assetId = typeof m.assetId === "string" ? m.assetId : undefined;
  return { kind: kind as MediaPick["kind"], resourceId: rid, assetId, nodeId: node.id, title };
}

export function assetMedium(a: Asset): Omit<MediaPick, "durationMs"> | null {
  if (!kMediaKinds.has(a.kind)) return null;
  const rid = resourceIdOf(a.data?.storageKey);
  if (!rid) return null;
  return { kind: a.kind as MediaPick["kind"], resourceId: rid, assetId: a.id, title: a.title };
}

const isRow = (r: Json): r is JsonObject => typeof r === "object" && r !== null && !Array.isArray(r);

interface StoryboardRow {
  shotNumber: number;
  shot: FlowNode | null;
  voices: FlowNode[];
  // The row's spoken lines, as written.
  dialogue: string;
  // Why the row's clip is not what it brings ("" when it is): the state
  // of its video node, or of its first frame without one.
  missing: string;
}

// What a row's node holds in words, when it holds no medium.
function missingWords(row: JsonObject, byId: Map<string, FlowNode>): string {
  const video = typeof row.videoNodeId === "string" && row.videoNodeId ? row.videoNodeId : "";
  const image = typeof row.imageNodeId === "string" && row.imageNodeId ? row.imageNodeId : "";
  const id = video || image;
  const what = video ? "视频" : "首帧";
  if (!id) return "还没有准备首帧与视频";
  const n = byId.get(id);
  if (!n) return `${what}节点已删除`;
  if (nodeMedium(n)) return "";
  const status = metadataOf(n.data.raw).status;
  if (status === "generating") return `${what}仍在生成`;
  if (status === "error") return `${what}生成失败`;
  return `${what}尚未生成`;
}

// A storyboard's rows in shot order, each with the node made for its shot
// (the video when there is one, else the picture) and its voices (linked
// to the row, or joined to its clip); [] for a node without a storyboard
// table.
function storyboardRows(node: FlowNode, all: FlowNode[], edges: FlowEdge[]): StoryboardRow[] {
  const board = metadataOf(node.data.raw).storyboard;
  if (typeof board !== "object" || board === null || Array.isArray(board) || !Array.isArray(board.rows)) return [];
  const byId = new Map(all.map((n) => [n.id, n]));
  const rows = board.rows
    .filter(isRow)
    .map((r, i) => ({ r, i, shot: typeof r.shotNumber === "number" ? r.shotNumber : Number.MAX_SAFE_INTEGER }))
    .sort((a, b) => a.shot - b.shot || a.i - b.i);
  return rows.map(({ r, i }) => {
    let shot: FlowNode | null = null;
    for (const key of ["videoNodeId", "imageNodeId"]) {
      const n = typeof r[key] === "string" ? byId.get(r[key] as string) : undefined;
      if (n && nodeMedium(n)) {
        shot = n;
        break;
      }
    }
    const ids = new Set<string>();
    if (typeof r.audioNodeId === "string") ids.add(r.audioNodeId);
    for (const e of edges) {
      if (joinedRow(e, node.id) === r.id && r.id !== "") ids.add(e.target);
      // A sound joined to the shot's clip is the shot's voice too.
      else if (shot && e.source === shot.id) ids.add(e.target);
      else if (shot && e.target === shot.id) ids.add(e.source);
    }
    const voices = [...ids].map((id) => byId.get(id)).filter((n): n is FlowNode => n !== undefined && nodeMedium(n)?.kind === "audio");
    const dialogue = typeof r.dialogue === "string" ? r.dialogue : "";
    return { shotNumber: typeof r.shotNumber === "number" ? r.shotNumber : i + 1, shot, voices, dialogue, missing: missingWords(r, byId) };
  });
}

export function hasStoryboardRows(node: FlowNode): boolean {
  return storyboardRows(node, [], []).length > 0;
}

// What the chosen nodes bring, in the order given: a storyboard its shots
// and their voices, a medium itself; each voice with the shot it belongs to.
export function picksOf(chosen: FlowNode[], all: FlowNode[], edges: FlowEdge[]): Omit<MediaPick, "durationMs">[] {
  const shotOfVoice = new Map<string, string>();
  for (const n of all) {
    for (const row of storyboardRows(n, all, edges)) {
      for (const v of row.voices) if (row.shot && !shotOfVoice.has(v.id)) shotOfVoice.set(v.id, row.shot.id);
    }
  }
  const byId = new Map(all.map((n) => [n.id, n]));
  const chosenIds = new Set(chosen.map((n) => n.id));
  // Joined to a video or picture: a chosen one first, a video before a picture.
  const joinedShot = (voice: string): string | undefined => {
    const ends = edges
      .map((e) => (e.source === voice ? e.target : e.target === voice ? e.source : ""))
      .map((id) => byId.get(id))
      .filter((n): n is FlowNode => n !== undefined && ["video", "image"].includes(nodeMedium(n)?.kind ?? ""));
    const rank = (n: FlowNode) => (chosenIds.has(n.id) ? 0 : 2) + (nodeMedium(n)?.kind === "video" ? 0 : 1);
    return ends.sort((a, b) => rank(a) - rank(b))[0]?.id;
  };
  const out: Omit<MediaPick, "durationMs">[] = [];
  const seen = new Set<string>();
  const add = (n: FlowNode) => {
    const m = nodeMedium(n);
    if (!m || seen.has(n.id)) return;
    seen.add(n.id);
    const under = m.kind === "audio" ? (shotOfVoice.get(n.id) ?? joinedShot(n.id)) : undefined;
    out.push(under ? { ...m, underNodeId: under } : m);
  };
  for (const n of chosen) {
    const rows = storyboardRows(n, all, edges);
    if (rows.length === 0) {
      add(n);
      continue;
    }
    for (const r of rows) if (r.shot) add(r.shot);
    // A voice goes with its shot: none of a shot left out.
    for (const r of rows) if (r.shot) r.voices.forEach(add);
  }
  return out;
}

// The lines of the board's rows whose shot the picks bring (the script
// node chosen, or the row's outputs), with the voices that speak them.
export function linesOf(picks: Omit<MediaPick, "durationMs">[], all: FlowNode[], edges: FlowEdge[]): ShotLines[] {
  const brought = new Set(picks.filter((p) => p.kind !== "audio" && p.nodeId).map((p) => p.nodeId));
  const out: ShotLines[] = [];
  const seen = new Set<string>();
  for (const n of all) {
    for (const r of storyboardRows(n, all, edges)) {
      if (!r.shot || !brought.has(r.shot.id) || !r.dialogue.trim() || seen.has(r.shot.id)) continue;
      seen.add(r.shot.id);
      out.push({ shotNodeId: r.shot.id, voiceNodeIds: r.voices.map((v) => v.id), text: r.dialogue });
    }
  }
  return out;
}

// The shot of each voice node the board joins to one (its row's, or the
// clip it is joined to), for voices a timeline holds without their shot.
export function voiceShots(all: FlowNode[], edges: FlowEdge[]): Map<string, string> {
  const voices = all.filter((n) => nodeMedium(n)?.kind === "audio");
  return new Map(picksOf(voices, all, edges).flatMap((p) => (p.nodeId && p.underNodeId ? [[p.nodeId, p.underNodeId] as [string, string]] : [])));
}

// What the chosen storyboards leave out or bring only as their first
// frame, shot by shot with the reason, in the page's words; "" when every
// shot brings its clip.
export function shotsLeftOut(chosen: FlowNode[], all: FlowNode[], edges: FlowEdge[]): string {
  const out: string[] = [];
  const asPicture: string[] = [];
  for (const n of chosen) {
    for (const r of storyboardRows(n, all, edges)) {
      if (!r.missing) continue;
      if (r.shot) asPicture.push(`镜头 ${r.shotNumber}（${r.missing}）`);
      else out.push(`镜头 ${r.shotNumber}（${r.missing}${r.voices.length > 0 ? "，台词配音一并未加入" : ""}）`);
    }
  }
  return [
    ...(out.length > 0 ? [`未加入时间线：${out.join("；")}`] : []),
    ...(asPicture.length > 0 ? [`以首帧图片加入：${asPicture.join("；")}`] : []),
  ].join("。");
}

// The board's order of reading: left to right, then top to bottom.
export function inBoardOrder(nodes: FlowNode[]): FlowNode[] {
  return [...nodes].sort((a, b) => a.position.x - b.position.x || a.position.y - b.position.y);
}

const lengths = new Map<string, Promise<number>>();

// The medium's length in ms, 0 when it cannot be read (or is a picture).
export function mediumLength(kind: MediaPick["kind"], resourceId: string): Promise<number> {
  if (kind === "image") return Promise.resolve(0);
  const known = lengths.get(resourceId);
  if (known) return known;
  const read = new Promise<number>((resolve) => {
    const el = document.createElement(kind === "audio" ? "audio" : "video");
    const done = (ms: number) => {
      clearTimeout(timer);
      el.removeAttribute("src");
      el.load();
      resolve(ms);
    };
    const timer = setTimeout(() => done(0), 15000);
    el.preload = "metadata";
    el.onloadedmetadata = () => done(Number.isFinite(el.duration) ? Math.round(el.duration * 1000) : 0);
    el.onerror = () => done(0);
    el.src = resourceFileUrl(resourceId);
  });
  lengths.set(resourceId, read);
  return read;
}

export async function measured(picks: Omit<MediaPick, "durationMs">[]): Promise<MediaPick[]> {
  return Promise.all(picks.map(async (p) => ({ ...p, durationMs: await mediumLength(p.kind, p.resourceId) })));
}
