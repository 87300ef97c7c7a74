import { api, type Schemas } from "../api";

// The node types of the workspace as its node registry serves them: each
// type's label and the rule of which joins it takes. The page holds no
// rule of its own; a type the registry does not know takes no join.
export type NodeType = Schemas["NodeType"];

export type DraftField = Schemas["DraftField"];

export type NodeTypeTable = ReadonlyMap<string, NodeType>;

export const kNoNodeTypes: NodeTypeTable = new Map();

function key(type: string): string {
  return type.trim().toLowerCase();
}

export function nodeTypeTable(list: readonly NodeType[]): NodeTypeTable {
  return new Map(list.map((t) => [key(t.type), t]));
}

export async function loadNodeTypes(signal?: AbortSignal): Promise<NodeTypeTable> {
  const d = await api.get("/zadavu-node-types", { signal });
  return nodeTypeTable(d.nodeTypes ?? []);
}

// A source's output goes into a target that takes its kind: one the target
// lists, or with no list any kind the target does not refuse.
export function canConnect(types: NodeTypeTable, sourceType: string, targetType: string): boolean {
  const s = types.get(key(sourceType));
  const t = types.get(key(targetType));
  if (!s || !t || !s.canSource || s.inputKind === "" || !t.canTarget) return false;
  const kind = key(s.inputKind);
  if (t.rejectedInputKinds.some((k) => key(k) === kind)) return false;
  return t.acceptedInputKinds.length === 0 || t.acceptedInputKinds.some((k) => key(k) === kind);
}

// Why `sourceType`'s output does not go into `targetType`, in the
// registry's words; "" when it does.
export function joinRefusal(types: NodeTypeTable, sourceType: string, targetType: string): string {
  if (canConnect(types, sourceType, targetType)) return "";
  const t = types.get(key(targetType));
  return t?.refusedSources?.[key(sourceType)] ?? "";
}

// The draft keys of `type` in the registry's order ("metadata.<key>").
export function draftOrder(types: NodeTypeTable, type: string): string[] {
  return (types.get(key(type))?.draftFields ?? []).filter((f) => f.path.startsWith("metadata.")).map((f) => f.path.slice("metadata.".length));
}

// The most inputs `targetType` takes; 0 for no limit.
export function inputLimit(types: NodeTypeTable, targetType: string): number {
  return types.get(key(targetType))?.maxInputCount ?? 0;
}

export function nodeTypeLabel(types: NodeTypeTable, type: string): string {
  return types.get(key(type))?.label || type;
}
