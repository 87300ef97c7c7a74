// A canvas selection as a workflow definition, and its save as a
// template: what the editor's "保存为工作流" needs, apart from the
// workflows page, which the first page and the editor do not load.
import { api, resourceIdOf, type Json, type JsonObject, type Schemas } from "./api";
import { docNodeType } from "./canvas/graph";

export type WorkflowNode = Schemas["WorkflowNode"] & JsonObject;
export type WorkflowDefinition = Schemas["WorkflowDefinition"];
export type WorkflowEdge = Schemas["WorkflowEdge"];
export type WorkflowTemplate = Schemas["WorkflowTemplate"];

const kReferenceSlots: Record<string, string> = { image: "referenceImages", video: "referenceVideos", audio: "referenceAudios" };

function isObject(v: Json | undefined): v is JsonObject {
  return typeof v === "object" && v !== null && !Array.isArray(v);
}

function mediaOf(raw: JsonObject): string {
  const type = docNodeType(raw);
  if (type === "video") return "video";
  if (type === "audio") return "audio";
  if (type === "text") return "text";
  return "image";
}

// A definition of the selected canvas nodes: stored media become inputs,
// texts constants, nodes whose generation finished generation steps, and
// the joins between selected nodes edges; nodes nothing selected reads
// from are the outputs.
export function definitionFromSelection(nodes: JsonObject[], connections: JsonObject[]): WorkflowDefinition {
  const ids = new Set(nodes.map((n) => String(n.id)));
  const out: WorkflowNode[] = [];
  for (const raw of nodes) {
    const meta = isObject(raw.metadata) ? raw.metadata : {};
    const media = mediaOf(raw);
    const title = typeof raw.title === "string" && raw.title.trim() !== "" ? raw.title : String(raw.id);
    const taskId = typeof meta.taskId === "string" ? meta.taskId : "";
    const resourceId = resourceIdOf(meta.storageKey ?? raw.storageKey);
    const base = { id: String(raw.id), title, mediaType: media };
    if (taskId !== "" && meta.status !== "generating" && meta.status !== "failed") {
      out.push({ ...base, role: "generation", sourceTaskId: taskId });
    } else if (media === "text") {
      const text = typeof raw.content === "string" ? raw.content : typeof meta.text === "string" ? meta.text : "";
      out.push({ ...base, role: "constant", text });
    } else {
      out.push({ ...base, role: "input", resourceId: resourceId ?? "" });
    }
  }
  const byId = new Map(out.map((n) => [n.id, n]));
  const edges: WorkflowEdge[] = [];
  const feeds = new Set<string>();
  // A medium joined to a generation becomes one of its reference slots, in
  // the order of the joins, so the run hands it over as a reference.
  const slots = new Map<string, number>();
  connections.forEach((c, i) => {
    const from = String(c.fromNodeId ?? "");
    const to = String(c.toNodeId ?? "");
    if (!ids.has(from) || !ids.has(to)) return;
    const source = byId.get(from);
    const slot = source ? kReferenceSlots[source.mediaType] : undefined;
    if (byId.get(to)?.role === "generation" && slot) {
      const key = `${to}:${slot}`;
      const order = slots.get(key) ?? 0;
      slots.set(key, order + 1);
      edges.push({ fromNodeId: from, toNodeId: to, fromPort: "output", toPort: slot, order });
    } else {
      edges.push({ fromNodeId: from, toNodeId: to, fromPort: "output", toPort: "", order: i });
    }
    feeds.add(from);
  });
  return { version: 1, nodes: out, edges, outputNodeIds: out.filter((n) => !feeds.has(n.id)).map((n) => n.id) };
}

// "保存为工作流" of the editor: checked first, the refusal shown as it comes.
export async function saveSelectionAsWorkflow(name: string, nodes: JsonObject[], connections: JsonObject[]) {
  const definition = definitionFromSelection(nodes, connections);
  await api.post("/zadavu-workflows/validate", { body: { definition, templateId: "", templateRevision: 0 } });
  return api.post("/zadavu-workflows", { body: { name, description: "", definition } });
}
