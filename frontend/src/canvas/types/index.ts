// The canvas's node types: one module per type (or family), keyed by the
// node registry's type. The editor draws, sizes, creates and generates a
// node only through its entry here; a type without one is shown read-only
// by the fallback. Adding a type is adding a module and its line below.
//
// The table is read only at the top, by the editor, as React Flow's own
// examples hand their `nodeTypes` to the board: the store and the board's
// helpers get what they need of it (`boardKinds`, a node maker) from the
// editor, and the modules never import it.
import type { JsonObject } from "../../api";
import { docNodeType } from "../graph";
import type { MadeNode, NodeKinds } from "../kinds";
import { nodeTypeLabel, type NodeTypeTable } from "../nodeTypes";
import type { NodeModule, PaletteGroup } from "./module";
import { audioModule } from "./audio";
import { imageModule } from "./image";
import { pluginModule } from "./plugin";
import { markdownModule, textModule } from "./text";
import { videoModule } from "./video";
import { scriptModule } from "./script";
import { frameModule } from "./frame";
import { batchModule } from "./batch";
import { upscaleModule } from "./upscale";

export const nodeModules: Readonly<Record<string, NodeModule>> = {
  text: textModule,
  markdown: markdownModule,
  image: imageModule,
  video: videoModule,
  audio: audioModule,
  script: scriptModule,
  frame: frameModule,
  "batch-table": batchModule,
  upscale: upscaleModule,
};

// The key of the fallback view, for a type no module draws (a plug-in's).
export const kOtherView = "other";

function key(type: string): string {
  return type.trim().toLowerCase();
}

// The view a node of `type` is drawn with: its module's key, or the fallback.
export function viewOf(type: string): string {
  const k = key(type);
  return Object.prototype.hasOwnProperty.call(nodeModules, k) ? k : kOtherView;
}

// Each type as written is looked up once: an opened board asks for the
// module of each of its nodes, and holds few types.
const modulesByType = new Map<string, NodeModule>();

export function moduleOf(type: string): NodeModule {
  let m = modulesByType.get(type);
  if (m === undefined) {
    const k = key(type);
    m = Object.prototype.hasOwnProperty.call(nodeModules, k) ? nodeModules[k] : pluginModule;
    modulesByType.set(type, m);
  }
  return m;
}

// React Flow's table of node views, made once from the modules.
export const flowNodeTypes = Object.fromEntries([
  ...Object.entries(nodeModules).map(([k, m]) => [k, m.view]),
  [kOtherView, pluginModule.view],
]);

// The board's view of the table: the view, first box and own joins of a
// node by its type.
export const boardKinds: NodeKinds = {
  viewOf,
  look: (raw) => moduleOf(docNodeType(raw)).look(raw),
  takes: (type) => moduleOf(type).takes ?? [],
};

// The types the palette offers, in table order.
export const creatableTypes: readonly string[] = Object.entries(nodeModules)
  .filter(([, m]) => m.creatable)
  .map(([k]) => k);

export interface PaletteEntry {
  type: string;
  label: string;
  // A plug-in's type (one the registry serves and no module draws) is
  // offered under "plugin".
  group: PaletteGroup | "plugin";
}

// Every type a node can be made of: the modules' creatable types, then
// the registry's types no module draws (the plug-ins'), by their labels.
export function paletteOf(types: NodeTypeTable): PaletteEntry[] {
  const own = creatableTypes.map((t) => ({ type: t, label: creationLabel(t, types), group: nodeModules[t].creatable!.group }));
  const plugins = [...types.values()]
    .filter((t) => !Object.prototype.hasOwnProperty.call(nodeModules, key(t.type)))
    .map((t) => ({ type: key(t.type), label: nodeTypeLabel(types, t.type), group: "plugin" as const }));
  return [...own, ...plugins];
}

// The label a creatable type is offered under: the registry's, or the
// module's own before the registry has answered.
export function creationLabel(type: string, types: NodeTypeTable): string {
  const own = moduleOf(type).creatable?.label ?? type;
  return types.has(key(type)) ? nodeTypeLabel(types, type) : own;
}

// A new node of `type` as the registry makes one (its label as the title,
// its size and its new-node metadata), and the box it is drawn with.
export function newNodeOf(type: string, types: NodeTypeTable, filled = false): MadeNode {
  const shape = moduleOf(type).creatable;
  const t = types.get(key(type));
  const raw: JsonObject = {
    type: key(type),
    title: creationLabel(type, types),
    width: t?.defaultWidth || shape?.width || 0,
    height: t?.defaultHeight || shape?.height || 0,
    metadata: { ...(t?.newNodeMetadata ?? shape?.metadata ?? {}) },
  };
  return { raw, drawn: (filled ? shape?.filled : undefined) ?? shape?.drawn ?? { width: 200, height: 80 } };
}

export type { NodeModule } from "./module";
