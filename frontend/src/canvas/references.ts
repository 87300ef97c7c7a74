// The nodes joined into a node, as its generation form sends them: each
// source's type, what it holds and its title, in the order the node keeps
// ("referenceNodeIds", set from the reference strip), the rest after in
// the order they were joined.
import type { FlowEdge, FlowNode } from "./graph";
import { docNodeType } from "./graph";
import { metadataOf, strings, text, type JoinedReference } from "./types/module";

export function joinedReferences(target: FlowNode, nodes: FlowNode[], edges: FlowEdge[]): JoinedReference[] {
  const byId = new Map(nodes.map((n) => [n.id, n]));
  const joined: JoinedReference[] = [];
  const seen = new Set<string>();
  for (const e of edges) {
    if (e.target !== target.id || seen.has(e.source)) continue;
    const n = byId.get(e.source);
    if (!n) continue;
    seen.add(e.source);
    const raw = n.data.raw;
    const m = metadataOf(raw);
    const key = text(m.storageKey) || text(raw.storageKey);
    joined.push({
      nodeId: n.id,
      type: docNodeType(raw),
      title: text(raw.title) || docNodeType(raw),
      storageKey: key.startsWith("resource:") ? key : "",
      text: text(m.content),
    });
  }
  const order = strings(metadataOf(target.data.raw).referenceNodeIds);
  const at = (id: string) => {
    const i = order.indexOf(id);
    return i < 0 ? order.length : i;
  };
  return joined.map((r, i) => ({ r, i })).sort((a, b) => at(a.r.nodeId) - at(b.r.nodeId) || a.i - b.i).map((x) => x.r);
}

// The prompt a generation sends: the form's own words, then the words of
// each joined text node in the strip's order, a blank line between.
export function joinedPrompt(prompt: string, references: JoinedReference[]): string {
  const parts = [prompt.trim(), ...references.filter((r) => !r.storageKey && r.text).map((r) => r.text.trim())];
  return parts.filter((p) => p !== "").join("\n\n");
}
