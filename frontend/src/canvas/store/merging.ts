// A write the server made of the stored canvas (a result bound into its
// node, a cancelled node marked, another writer's save) laid over the
// board the user has been editing since the stored version it started
// from: a three-way merge of nodes and joins by id, and of their values
// key by key. What only the server changed comes in, what only the board
// changed stays (so an unsaved draft survives a result landing beside
// it), and where both changed one value differently the board's stands
// and the value is a clash, which the page then leaves to the user.
//
// Pure functions of documents in their stored form; no state.
import type { Json, JsonObject } from "../../api";

export interface DocShape {
  nodes: readonly JsonObject[];
  connections: readonly JsonObject[];
  // The stored timeline, or undefined where there is none.
  timeline: Json | undefined;
}

export interface MergedShape {
  nodes: JsonObject[];
  connections: JsonObject[];
  timeline: Json | undefined;
  // The ids of the nodes (or "connection:<id>", "timeline") whose values
  // both sides changed differently.
  clashes: string[];
}

function isObject(v: Json | undefined): v is JsonObject {
  return typeof v === "object" && v !== null && !Array.isArray(v);
}

// Deep equality of JSON values; a missing value equals only a missing one.
export function sameJson(a: Json | undefined, b: Json | undefined): boolean {
  if (a === b) return true;
  if (a === undefined || b === undefined || a === null || b === null) return false;
  if (typeof a !== "object" || typeof b !== "object") return false;
  if (Array.isArray(a) || Array.isArray(b)) {
    if (!Array.isArray(a) || !Array.isArray(b) || a.length !== b.length) return false;
    for (let i = 0; i < a.length; i++) if (!sameJson(a[i], b[i])) return false;
    return true;
  }
  const ka = Object.keys(a).filter((k) => a[k] !== undefined);
  const kb = Object.keys(b).filter((k) => b[k] !== undefined);
  if (ka.length !== kb.length) return false;
  for (const k of ka) if (!sameJson(a[k], b[k])) return false;
  return true;
}

// One value of both sides against the value they started from: objects
// key by key (at any depth), anything else whole. `clash` is told of a
// value both changed differently; the board's (`mine`) is kept.
function mergeValue(base: Json | undefined, mine: Json | undefined, theirs: Json | undefined, clash: () => void): Json | undefined {
  if (sameJson(mine, theirs)) return mine;
  if (sameJson(mine, base)) return theirs;
  if (sameJson(theirs, base)) return mine;
  if (isObject(base) && isObject(mine) && isObject(theirs)) {
    const out: JsonObject = {};
    const keys = new Set([...Object.keys(mine), ...Object.keys(theirs), ...Object.keys(base)]);
    for (const k of keys) {
      const v = mergeValue(base[k], mine[k], theirs[k], clash);
      if (v !== undefined) out[k] = v;
    }
    return out;
  }
  clash();
  return mine;
}

// One value (a timeline) merged whole: `clash` when both changed it differently.
export function mergeJson(base: Json | undefined, mine: Json | undefined, theirs: Json | undefined): { value: Json | undefined; clash: boolean } {
  let clash = false;
  const value = mergeValue(base, mine, theirs, () => (clash = true));
  return { value, clash };
}

const idOf = (v: JsonObject): string => (typeof v.id === "string" ? v.id : "");

// Each list's index by id, made once for all the steps merged over it.
const indexes = new WeakMap<readonly JsonObject[], Map<string, JsonObject>>();

function byId(list: readonly JsonObject[]): Map<string, JsonObject> {
  let m = indexes.get(list);
  if (m) return m;
  m = new Map<string, JsonObject>();
  for (const v of list) {
    const id = idOf(v);
    if (id) m.set(id, v);
  }
  indexes.set(list, m);
  return m;
}

// What one entity of the board came to, kept for the steps of the edit
// history that share it.
export type MergeMemo = Map<JsonObject, { value: JsonObject | null; clash: boolean }>;

// One entity of the board against its stored form before (`was`) and now
// (`now`): null where it goes. One the server removed stays only where the
// board changed it, as the user's draft.
function mergeEntity(m: JsonObject, was: JsonObject | undefined, now: JsonObject | undefined): { value: JsonObject | null; clash: boolean } {
  if (!now) return { value: !was || !sameJson(m, was) ? m : null, clash: false };
  // Made on both sides (an id the board and the server share by chance):
  // the board's stands.
  if (!was) return { value: m, clash: !sameJson(m, now) };
  let clash = false;
  const merged = mergeValue(was, m, now, () => (clash = true));
  if (!isObject(merged)) return { value: null, clash };
  return { value: merged === m || sameJson(merged, m) ? m : merged, clash };
}

// Entities by id: the board's order, with what only the server added
// after it in the server's order. An entity the user removed stays
// removed (a result that landed in it since included). An entity kept as
// the board had it is the board's own object.
export function mergeList(
  base: readonly JsonObject[],
  mine: readonly JsonObject[],
  theirs: readonly JsonObject[],
  clashed: (id: string) => void,
  memo: MergeMemo = new Map(),
): JsonObject[] {
  const b = byId(base);
  const t = byId(theirs);
  const out: JsonObject[] = [];
  const seen = new Set<string>();
  for (const m of mine) {
    const id = idOf(m);
    if (!id) {
      out.push(m);
      continue;
    }
    seen.add(id);
    let r = memo.get(m);
    if (!r) {
      r = mergeEntity(m, b.get(id), t.get(id));
      memo.set(m, r);
    }
    if (r.clash) clashed(id);
    if (r.value) out.push(r.value);
  }
  for (const n of theirs) {
    const id = idOf(n);
    // Made on the server since (a placeholder, a prepared node).
    if (id && !seen.has(id) && !b.has(id)) out.push(n);
  }
  return out;
}

export function mergeBoards(base: DocShape, mine: DocShape, theirs: DocShape): MergedShape {
  const clashes: string[] = [];
  const nodes = mergeList(base.nodes, mine.nodes, theirs.nodes, (id) => clashes.push(id));
  const connections = mergeList(base.connections, mine.connections, theirs.connections, (id) => clashes.push(`connection:${id}`));
  const timeline = mergeValue(base.timeline, mine.timeline, theirs.timeline, () => clashes.push("timeline"));
  return { nodes, connections, timeline, clashes };
}
