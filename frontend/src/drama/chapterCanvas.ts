// A chapter's storyboard taken to a canvas without planning it again: each
// applied shot becomes a row of one script node (written through the
// storyboard row operations, at most 32 rows a write; a new script node is
// made by the preparation operation with its first 8 rows and no media
// nodes), and the characters the shots name stand beside it as character
// nodes holding their current picture, which preparation joins to the
// rows' first frames. A row remembers its shot ("chapterShot"), so taking
// the chapter again changes only the rows whose shot changed and adds the
// shots that are new; nothing is duplicated. No model is asked.
import { api, canvases, newId, resourceIdOf, type CanvasDocument, type Json, type JsonObject, type Schemas } from "../api";
import { planShotOfRevision } from "./storyboardPlan";

export type RowDraft = Schemas["StoryboardRowDraft"];
type RowPatch = Schemas["StoryboardRowPatch"];

const kRowBatch = 32;

// A shot's revision as the workspace gives it (more keys than its schema
// lists).
export interface RevisionFields {
  id: string;
  version: number;
  plotDescription: string;
  action?: string;
  dialogue?: string;
  shotSize?: string;
  cameraAngle?: string;
  cameraMovement?: string;
  durationMs?: number;
  imagePrompt?: string;
  videoPrompt?: string;
  negativePrompt?: string;
  continuityNotes?: string;
  actionBeatsJson?: string;
}

export interface ChapterShot {
  id: string;
  title: string;
  description: string;
  durationMs: number;
  position: number;
  currentRevisionId?: string;
}

// A version of a project asset that a shot uses.
export interface ShotReference {
  shotId: string;
  assetVersionId: string;
  role: string;
  asset?: { id: string; title: string; category: string } | null;
  referencedVersion: { assetId: string; version: number };
}

// A character as its node shows it: its current version and picture.
export interface CharacterPicture {
  assetId: string;
  name: string;
  versionId: string;
  version: number;
  // The three-view sheet where one is bound, else the card's main picture;
  // "" when it has neither.
  resourceId: string;
}

export function characterPictureOf(asset: {
  id: string;
  title: string;
  character?: { versionId: string; version: number; representations: { role: string; resourceId: string }[] };
}): CharacterPicture | null {
  const card = asset.character;
  if (!card) return null;
  const pick = (role: string) => card.representations.find((r) => r.role === role)?.resourceId ?? "";
  return {
    assetId: asset.id,
    name: asset.title,
    versionId: card.versionId,
    version: card.version,
    resourceId: pick("turnaround_sheet") || pick("primary"),
  };
}

const text = (v: unknown) => (typeof v === "string" ? v : "");

function seconds(ms: number): number | undefined {
  if (!(ms > 0)) return undefined;
  return Math.min(60, Math.max(1, Math.round(ms / 100) / 10));
}

// The row one shot becomes: the revision's own fields, the rest of the
// planned shot it keeps, who is in it and which shot it is.
export function shotRowDraft(
  projectId: string,
  unitId: string,
  shot: ChapterShot,
  revision: RevisionFields | undefined,
  refs: ShotReference[],
): RowDraft {
  const plan = planShotOfRevision(revision?.actionBeatsJson);
  const own = (v: string | undefined, planned: string | undefined) => text(v).trim() || text(planned);
  const characters: JsonObject[] = [];
  const assetBindings: JsonObject[] = [];
  for (const r of refs) {
    const assetId = r.asset?.id ?? r.referencedVersion.assetId;
    const item: JsonObject = { assetId, assetVersionId: r.assetVersionId, version: r.referencedVersion.version, role: r.role };
    if (r.asset?.category === "character") {
      characters.push({ characterAssetId: assetId, name: r.asset.title, versionId: r.assetVersionId, version: r.referencedVersion.version });
    } else {
      assetBindings.push({ ...item, title: r.asset?.title ?? "" });
    }
  }
  const draft: RowDraft = {
    plotDescription: own(revision?.plotDescription, shot.description),
    dialogue: own(revision?.dialogue, plan?.dialogue),
    imageGenerationPrompt: own(revision?.imagePrompt, plan?.visualPrompt),
    videoMotionPrompt: own(revision?.videoPrompt, plan?.videoPrompt),
    performanceBlocking: own(revision?.action, plan?.performanceBlocking),
    shotSize: own(revision?.shotSize, plan?.shotSize),
    viewerPOV: own(revision?.cameraAngle, plan?.viewerPOV),
    camera: own(revision?.cameraMovement, plan?.camera),
    negativePrompt: own(revision?.negativePrompt, plan?.negativePrompt),
    continuityOut: own(revision?.continuityNotes, plan?.continuityOut),
    narrativeIntent: plan?.narrativeIntent ?? "",
    emotion: plan?.emotion ?? "",
    lightingAndAtmosphere: plan?.lightingAndAtmosphere ?? "",
    audioEffects: plan?.audioEffects ?? "",
    motion: plan?.motion ?? "",
    timeBeats: plan?.timeBeats ?? "",
    mustHave: plan?.mustHave ?? [],
    optionalDetails: plan?.optionalDetails ?? [],
    characters,
    assetBindings,
    chapterShot: {
      projectId,
      unitId,
      shotId: shot.id,
      shotRevisionId: revision?.id ?? shot.currentRevisionId ?? "",
      version: revision?.version ?? 0,
      title: shot.title,
    },
  };
  const d = seconds(revision?.durationMs || shot.durationMs);
  if (d !== undefined) draft.durationSeconds = d;
  return draft;
}

const isObject = (v: unknown): v is JsonObject => typeof v === "object" && v !== null && !Array.isArray(v);

function nodesOf(doc: JsonObject): JsonObject[] {
  return Array.isArray(doc.nodes) ? doc.nodes.filter(isObject) : [];
}

function metadataOf(node: JsonObject): JsonObject {
  return isObject(node.metadata) ? node.metadata : {};
}

function rowsOfNode(node: JsonObject): JsonObject[] {
  const board = metadataOf(node).storyboard;
  const rows = isObject(board) ? board.rows : undefined;
  return Array.isArray(rows) ? rows.filter(isObject) : [];
}

export function chapterShotOf(row: JsonObject): JsonObject | null {
  return isObject(row.chapterShot) ? row.chapterShot : null;
}

// The chapter's script node on the canvas: the one made for the chapter,
// or one whose rows came from its shots.
export function chapterScriptNode(doc: JsonObject, unitId: string): JsonObject | null {
  const scripts = nodesOf(doc).filter((n) => n.type === "script");
  const made = scripts.find((n) => isObject(metadataOf(n).chapter) && (metadataOf(n).chapter as JsonObject).unitId === unitId);
  return made ?? scripts.find((n) => rowsOfNode(n).some((r) => chapterShotOf(r)?.unitId === unitId)) ?? null;
}

// What a take writes: the new shots' rows, the patches of the rows whose
// shot changed (another revision, other characters or assets), and how
// many rows were already as their shot.
export interface TakePlan {
  append: RowDraft[];
  patches: RowPatch[];
  unchanged: number;
}

// JSON text with object keys in order: a stored document need not keep
// the order the page wrote them in.
function canonical(v: unknown): string {
  if (Array.isArray(v)) return `[${v.map(canonical).join(",")}]`;
  if (isObject(v)) return `{${Object.keys(v).sort().map((k) => `${JSON.stringify(k)}:${canonical(v[k])}`).join(",")}}`;
  return JSON.stringify(v ?? null);
}

const sameJson = (a: unknown, b: unknown) => canonical(a ?? []) === canonical(b ?? []);

export function takePlan(rows: JsonObject[], drafts: RowDraft[]): TakePlan {
  const byShot = new Map<string, JsonObject>();
  for (const r of rows) {
    const id = text(chapterShotOf(r)?.shotId);
    if (id && !byShot.has(id)) byShot.set(id, r);
  }
  const out: TakePlan = { append: [], patches: [], unchanged: 0 };
  for (const d of drafts) {
    const row = byShot.get(text(d.chapterShot?.shotId));
    if (!row) {
      out.append.push(d);
      continue;
    }
    const was = chapterShotOf(row);
    const same =
      text(was?.shotRevisionId) === text(d.chapterShot?.shotRevisionId) &&
      sameJson(row.characters, d.characters) &&
      sameJson(row.assetBindings, d.assetBindings);
    if (same) out.unchanged++;
    else out.patches.push({ ...d, rowId: text(row.id) });
  }
  return out;
}

// ---- Character nodes

const kCharacterNodeWidth = 240;
const kCharacterNodeHeight = 240;

export function characterNodeOf(doc: JsonObject, assetId: string): JsonObject | null {
  return nodesOf(doc).find((n) => metadataOf(n).workflowKind === "character" && metadataOf(n).characterAssetId === assetId) ?? null;
}

function characterMetadata(c: CharacterPicture): JsonObject {
  return {
    workflowKind: "character",
    characterAssetId: c.assetId,
    characterVersionId: c.versionId,
    characterVersion: c.version,
    storageKey: `resource:${c.resourceId}`,
  };
}

// Whether the node already shows this version and picture.
function showsVersion(node: JsonObject, c: CharacterPicture): boolean {
  const m = metadataOf(node);
  return m.characterVersionId === c.versionId && resourceIdOf(m.storageKey) === c.resourceId;
}

function numberAt(v: Json | undefined, key: string): number {
  const n = isObject(v) ? v[key] : undefined;
  return typeof n === "number" && Number.isFinite(n) ? n : 0;
}

// Places the characters' cards on the document (or brings a card already
// there to the character's current version and picture) in a column to
// the right of `anchor` (the script node) or, without one, of everything.
// Answers how many nodes it placed and updated; the document is changed in
// place.
export function placeCharacters(
  doc: JsonObject,
  list: CharacterPicture[],
  anchor: JsonObject | null,
  updateOnly = false,
): { placed: number; updated: number } {
  const nodes = nodesOf(doc);
  const widthOf = (n: JsonObject) => (typeof n.width === "number" ? n.width : 400);
  const rightOf = (n: JsonObject) => numberAt(n.position, "x") + widthOf(n);
  const left = (anchor ? rightOf(anchor) : nodes.length ? Math.max(...nodes.map(rightOf)) : 0) + 80;
  const top = anchor ? numberAt(anchor.position, "y") : 0;
  // Below the cards already in that column.
  const column = nodes.filter((n) => metadataOf(n).workflowKind === "character" && numberAt(n.position, "x") === left);
  const below = column.length ? Math.max(...column.map((n) => numberAt(n.position, "y") + kCharacterNodeHeight + 40)) : top;
  let placed = 0;
  let updated = 0;
  const next = Array.isArray(doc.nodes) ? [...doc.nodes] : [];
  for (const c of list) {
    if (!c.resourceId) continue;
    const at = next.findIndex((n) => isObject(n) && metadataOf(n).workflowKind === "character" && metadataOf(n).characterAssetId === c.assetId);
    if (at >= 0) {
      const node = next[at] as JsonObject;
      if (showsVersion(node, c)) continue;
      const metadata = { ...metadataOf(node), ...characterMetadata(c) };
      delete metadata.naturalWidth;
      delete metadata.naturalHeight;
      next[at] = { ...node, metadata };
      updated++;
      continue;
    }
    if (updateOnly) continue;
    next.push({
      id: `character-${newId()}`,
      type: "image",
      title: `角色：${c.name}`,
      position: { x: left, y: below + placed * (kCharacterNodeHeight + 40) },
      width: kCharacterNodeWidth,
      height: kCharacterNodeHeight,
      metadata: { content: "", prompt: "", composerContent: "", status: "idle", ...characterMetadata(c) },
    });
    placed++;
  }
  doc.nodes = next;
  return { placed, updated };
}

// Saves the characters' nodes on the canvas from its newest document
// (with `updateOnly`, only the cards already there are brought up to
// date: one the user removed meanwhile stays removed); a canvas written in
// between is read again once.
export async function saveCharacters(canvasId: string, list: CharacterPicture[], updateOnly = false): Promise<{ placed: number; updated: number }> {
  for (let attempt = 0; ; attempt++) {
    const doc = (await canvases.load(canvasId)) as CanvasDocument;
    const counts = placeCharacters(doc, list, nodesOf(doc).find((n) => n.type === "script") ?? null, updateOnly);
    if (counts.placed === 0 && counts.updated === 0) return counts;
    try {
      await canvases.save(doc);
      return counts;
    } catch (e) {
      if (attempt > 0 || !(e instanceof Error && (e as { status?: number }).status === 409)) throw e;
    }
  }
}

// Whether a canvas document holds the character's card.
export function holdsCharacter(doc: JsonObject, assetId: string): boolean {
  return characterNodeOf(doc, assetId) !== null;
}

// ---- The take

export interface TakeResult {
  canvasId: string;
  scriptNodeId: string;
  added: number;
  changed: number;
  unchanged: number;
  placed: number;
  updated: number;
  // Characters with no picture yet: no card of theirs can be placed.
  withoutPicture: string[];
}

function revisionOf(answer: { revision?: number }): number {
  if (typeof answer.revision !== "number") throw new Error("画布写入没有返回新的版本号");
  return answer.revision;
}

function uniqueTitle(doc: JsonObject, title: string): string {
  const taken = new Set(nodesOf(doc).map((n) => text(n.title)));
  if (!taken.has(title)) return title;
  for (let i = 2; ; i++) if (!taken.has(`${title} ${i}`)) return `${title} ${i}`;
}

// A new script node for the chapter, to the right of everything, with
// the table its type starts with; it names the chapter it serves.
function newScriptNode(doc: JsonObject, title: string, projectId: string, unitId: string): JsonObject {
  const nodes = nodesOf(doc);
  const right = nodes.length ? Math.max(...nodes.map((n) => numberAt(n.position, "x") + (typeof n.width === "number" ? n.width : 400))) + 80 : 0;
  return {
    id: `script-${newId()}`,
    type: "script",
    title: uniqueTitle(doc, title),
    position: { x: right, y: 0 },
    width: 920,
    height: 360,
    metadata: {
      status: "idle",
      workflowKind: "script",
      chapter: { projectId, unitId },
      storyboard: { rows: [], visibleColumns: ["shotNumber", "durationSeconds", "videoMotionPrompt", "dialogue", "assets"], referenceNodeIds: [] },
    },
  };
}

export async function takeChapterToCanvas(input: {
  canvasId: string;
  projectId: string;
  unitId: string;
  scriptTitle: string;
  drafts: RowDraft[];
  characters: CharacterPicture[];
}): Promise<TakeResult> {
  const { canvasId, unitId } = input;
  // The script node and the characters' cards in one save of the
  // document; then the rows through the row writes, each at the revision
  // the one before it answered.
  let plan: TakePlan = { append: [], patches: [], unchanged: 0 };
  let scriptNodeId = "";
  let counts = { placed: 0, updated: 0 };
  let revision = 0;
  for (let attempt = 0; ; attempt++) {
    const doc = (await canvases.load(canvasId)) as CanvasDocument;
    let script = chapterScriptNode(doc, unitId);
    const made = script === null;
    if (!script) {
      script = newScriptNode(doc, input.scriptTitle, input.projectId, unitId);
      doc.nodes = [...(Array.isArray(doc.nodes) ? doc.nodes : []), script];
    }
    scriptNodeId = text(script.id);
    plan = takePlan(rowsOfNode(script), input.drafts);
    counts = placeCharacters(doc, input.characters, script);
    revision = doc.revision;
    if (!made && counts.placed === 0 && counts.updated === 0) break;
    try {
      revision = (await canvases.save(doc)).revision;
      break;
    } catch (e) {
      if (attempt > 0 || !(e instanceof Error && (e as { status?: number }).status === 409)) throw e;
    }
  }
  for (let i = 0; i < plan.append.length; i += kRowBatch) {
    const done = await api.post("/ops/zadavu.script.rows.append", {
      body: { opId: newId(), params: { zadavuId: canvasId, nodeId: scriptNodeId, expectedRevision: revision, rows: plan.append.slice(i, i + kRowBatch) } },
    });
    revision = revisionOf(done);
  }
  for (let i = 0; i < plan.patches.length; i += kRowBatch) {
    const done = await api.post("/ops/zadavu.script.row.update", {
      body: { opId: newId(), params: { zadavuId: canvasId, nodeId: scriptNodeId, expectedRevision: revision, patches: plan.patches.slice(i, i + kRowBatch) } },
    });
    revision = revisionOf(done);
  }
  return {
    canvasId,
    scriptNodeId,
    added: plan.append.length,
    changed: plan.patches.length,
    unchanged: plan.unchanged,
    ...counts,
    withoutPicture: input.characters.filter((c) => !c.resourceId).map((c) => c.name),
  };
}
