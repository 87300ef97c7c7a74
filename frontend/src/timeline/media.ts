// Where the timeline's media come from: the board's video, image and
// audio nodes and the library's assets, each measured once in the page
// (a media element reads the file's length) before it becomes a clip.
import { resourceFileUrl, resourceIdOf, type Asset, type JsonObject } from "../api";
import { docNodeType, type FlowNode } from "../canvas/graph";
import type { MediaPick } from "./model";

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

// A storyboard's shots in their order, each as the node made for it: the
// video when there is one, else the picture; [] for a node without a
// storyboard table.
export function storyboardShots(node: FlowNode, all: FlowNode[]): FlowNode[] {
  const board = metadataOf(node.data.raw).storyboard;
  if (typeof board !== "object" || board === null || Array.isArray(board) || !Array.isArray(board.rows)) return [];
  const byId = new Map(all.map((n) => [n.id, n]));
  const rows = board.rows
    .filter((r): r is JsonObject => typeof r === "object" && r !== null && !Array.isArray(r))
    .map((r, i) => ({ r, i, shot: typeof r.shotNumber === "number" ? r.shotNumber : Number.MAX_SAFE_INTEGER }))
    .sort((a, b) => a.shot - b.shot || a.i - b.i);
  const shots: FlowNode[] = [];
  for (const { r } of rows) {
    for (const key of ["videoNodeId", "imageNodeId"]) {
      const n = typeof r[key] === "string" ? byId.get(r[key] as string) : undefined;
      if (n && nodeMedium(n)) {
        shots.push(n);
        break;
      }
    }
  }
  return shots;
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
