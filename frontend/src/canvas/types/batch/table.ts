// The batch table's rules, pure functions of a node's metadata and the
// board: its reference columns, rows, global prompt, operation and
// concurrency, and what a run makes of them (one image task per row, its
// prompt, its reference pictures and the reasons a row cannot go).
import { newId, type Json, type JsonObject } from "../../../api";
import { isObject, metadataOf, text } from "../module";

export const kMaxReferenceColumns = 6;
export const kMinConcurrency = 1;
export const kMaxConcurrency = 20;
export const kDefaultConcurrency = 10;

export const kOperations: readonly { value: string; label: string }[] = [
  { value: "try_on", label: "批量换装" },
  { value: "creative", label: "创意生图" },
];

export interface ReferenceColumn {
  id: string;
  label: string;
}

export interface BatchRow {
  id: string;
  prompt: string;
  // The image node each column holds, by column id.
  references: Record<string, string>;
  // The image node the row's result is generated into; "" before its first run.
  resultNodeId: string;
}

export interface BatchTable {
  operation: string;
  concurrency: number;
  columns: ReferenceColumn[];
  rows: BatchRow[];
  globalPrompt: string;
  // The global prompt stands in for every row's own; otherwise it comes
  // before each row's.
  overridePrompts: boolean;
  // The image model's key in the page's model list.
  modelKey: string;
}

function stored(raw: JsonObject): JsonObject {
  const t = metadataOf(raw).batchTable;
  return isObject(t) ? t : {};
}

export function clampConcurrency(v: Json | undefined): number {
  const n = typeof v === "number" ? v : typeof v === "string" && v.trim() !== "" ? Number(v) : NaN;
  if (!Number.isFinite(n)) return kDefaultConcurrency;
  return Math.min(kMaxConcurrency, Math.max(kMinConcurrency, Math.floor(n)));
}

export function batchTableOf(raw: JsonObject): BatchTable {
  const t = stored(raw);
  const columns: ReferenceColumn[] = [];
  for (const c of Array.isArray(t.referenceColumns) ? t.referenceColumns : []) {
    if (!isObject(c) || !text(c.id) || columns.some((x) => x.id === text(c.id))) continue;
    columns.push({ id: text(c.id), label: text(c.label) || `参考图 ${columns.length + 1}` });
  }
  const rows: BatchRow[] = [];
  for (const r of Array.isArray(t.rows) ? t.rows : []) {
    if (!isObject(r) || !text(r.id)) continue;
    const refs: Record<string, string> = {};
    if (isObject(r.references)) for (const [k, v] of Object.entries(r.references)) if (text(v)) refs[k] = text(v);
    rows.push({ id: text(r.id), prompt: typeof r.prompt === "string" ? r.prompt : "", references: refs, resultNodeId: text(r.resultNodeId) });
  }
  return {
    operation: kOperations.some((o) => o.value === text(t.operation)) ? text(t.operation) : "try_on",
    concurrency: clampConcurrency(t.concurrency),
    columns,
    rows,
    globalPrompt: typeof t.globalPrompt === "string" ? t.globalPrompt : "",
    overridePrompts: t.overridePrompts === true,
    modelKey: text(t.modelKey),
  };
}

// The metadata with the table changed by `more`; keys the page does not
// know (of the table and of each row) are kept.
export function withBatchTable(raw: JsonObject, more: (t: BatchTable) => BatchTable): JsonObject {
  const metadata = metadataOf(raw);
  const before = stored(raw);
  const next = more(batchTableOf(raw));
  const oldRows = new Map((Array.isArray(before.rows) ? before.rows : []).filter(isObject).map((r) => [text(r.id), r]));
  return {
    ...metadata,
    batchTable: {
      ...before,
      operation: next.operation,
      concurrency: next.concurrency,
      referenceColumns: next.columns.map((c) => ({ id: c.id, label: c.label })),
      rows: next.rows.map((r) => ({
        ...(oldRows.get(r.id) ?? {}),
        id: r.id,
        prompt: r.prompt,
        references: { ...r.references },
        ...(r.resultNodeId ? { resultNodeId: r.resultNodeId } : {}),
      })),
      globalPrompt: next.globalPrompt,
      overridePrompts: next.overridePrompts,
      modelKey: next.modelKey,
    },
  };
}

export function newRow(): BatchRow {
  return { id: "row-" + newId(), prompt: "", references: {}, resultNodeId: "" };
}

// "@参考图N" in a prompt: N counts the table's columns from 1.
const kReference = /@参考图(\d+)/g;

// A new column after the others, numbered by the first free label.
export function withNewColumn(t: BatchTable): BatchTable {
  if (t.columns.length >= kMaxReferenceColumns) return t;
  let n = t.columns.length + 1;
  while (t.columns.some((c) => c.id === `reference-${n}`)) n += 1;
  return { ...t, columns: [...t.columns, { id: `reference-${n}`, label: `参考图 ${t.columns.length + 1}` }] };
}

// The column and what the rows held in it go; the others are labelled by
// their new place, as the prompts' "@参考图N" count them.
export function withoutColumn(t: BatchTable, columnId: string): BatchTable {
  const gone = t.columns.findIndex((c) => c.id === columnId) + 1;
  if (gone === 0) return t;
  const columns = t.columns.filter((c) => c.id !== columnId).map((c, i) => ({ ...c, label: `参考图 ${i + 1}` }));
  // A prompt's later references move down with their columns.
  const shift = (p: string) => p.replace(kReference, (all, n: string) => (Number(n) > gone ? `@参考图${Number(n) - 1}` : all));
  const rows = t.rows.map((r) => {
    const { [columnId]: _gone, ...rest } = r.references;
    return { ...r, prompt: shift(r.prompt), references: rest };
  });
  return { ...t, columns, rows, globalPrompt: shift(t.globalPrompt) };
}

export function referencedColumns(prompt: string): number[] {
  const out: number[] = [];
  for (const m of prompt.matchAll(kReference)) {
    const n = Number(m[1]);
    if (!out.includes(n)) out.push(n);
  }
  return out;
}

// The words a row's task sends: the global prompt over or before its own.
export function rowPrompt(t: BatchTable, row: BatchRow): string {
  const global = t.globalPrompt.trim();
  const own = row.prompt.trim();
  if (t.overridePrompts && global) return global;
  return [global, own].filter((p) => p !== "").join("\n");
}

// The pictures a row sends, in column order, and its prompt with each
// "@参考图N" renumbered to the picture's place among those sent (a row
// may leave a column empty; the provider counts only what it is given).
export function rowRequest(
  t: BatchTable,
  row: BatchRow,
  pictureOf: (nodeId: string) => string,
): { prompt: string; storageKeys: string[]; nodeIds: string[] } {
  const storageKeys: string[] = [];
  const nodeIds: string[] = [];
  const place = new Map<number, number>();
  t.columns.forEach((c, i) => {
    const nodeId = row.references[c.id];
    const key = nodeId ? pictureOf(nodeId) : "";
    if (!key) return;
    storageKeys.push(key);
    nodeIds.push(nodeId);
    place.set(i + 1, storageKeys.length);
  });
  const prompt = rowPrompt(t, row).replace(kReference, (all, n: string) => {
    const to = place.get(Number(n));
    return to === undefined ? all : `@参考图${to}`;
  });
  return { prompt, storageKeys, nodeIds };
}

// Why a row cannot be sent, in the user's words; "" when it can.
export function rowRefusal(t: BatchTable, row: BatchRow, index: number, pictureOf: (nodeId: string) => string): string {
  const name = `第 ${index + 1} 行`;
  for (const c of t.columns) {
    const nodeId = row.references[c.id];
    if (nodeId && !pictureOf(nodeId)) return `${name}的${c.label}不是画布上已有图片的图片节点`;
  }
  const prompt = rowPrompt(t, row);
  for (const n of referencedColumns(prompt)) {
    const column = t.columns[n - 1];
    if (!column) return `${name}的提示词引用了参考图${n}，但表中没有这一列`;
    if (!row.references[column.id]) return `${name}的提示词引用了参考图${n}，但这一格还没有图片`;
  }
  if (prompt === "") return `${name}还没有提示词`;
  return "";
}
