// "生成全部" of a storyboard: its prepared shots' first frames, then the
// clips made from them, then the voices of the rows that have lines (an
// audio node per row, joined from the row), each sent as its own node's
// form would send it
// (the model and parameters the node stores, its joined references), with
// no more running at once than the concurrency the user confirmed. A clip
// whose row has a first frame goes only once that frame holds its
// picture: never as text-to-video without it.
import { resourceIdOf, type JsonObject } from "../../../api";
import { choiceOfStored, formStart, generationAsk } from "../../formStart";
import type { GenerationAsk, ModelChoice } from "../../generation";
import { docNodeType, type FlowEdge, type FlowNode } from "../../graph";
import { draftOrder, type NodeTypeTable } from "../../nodeTypes";
import { joinedReferences } from "../../references";
import type { BoardState } from "../../store/types";
import { imageModule } from "../image";
import { metadataOf, text, type FormOptions, type GenerationModule, type JoinedReference } from "../module";
import { videoModule } from "../video";
import { audioModule } from "../audio";
import { rowsOf } from "./columns";
import { joinedRow } from "../../storyboardJoins";

export interface ShotTask {
  rowId: string;
  shotNumber: number;
  kind: "image" | "video" | "audio";
  // "" for a voice whose node is made at the confirmation.
  nodeId: string;
  // A voice's line.
  line: string;
  // The first frame a clip is made from, when it is still to be made.
  after: string;
}

const modules: Record<string, GenerationModule | undefined> = {
  image: imageModule.generation,
  video: videoModule.generation,
  audio: audioModule.generation,
};

// The audio node a row's line is voiced in: joined from the row.
export function voiceNodeOf(scriptId: string, rowId: string, nodes: FlowNode[], edges: FlowEdge[]): FlowNode | undefined {
  const ids = new Set(edges.filter((e) => joinedRow(e, scriptId) === rowId).map((e) => e.target));
  return nodes.find((n) => ids.has(n.id) && docNodeType(n.data.raw) === "audio");
}

// A node holds its result, or one is on its way into it.
function madeOrComing(node: FlowNode): boolean {
  const m = metadataOf(node.data.raw);
  return resourceIdOf(m.storageKey ?? node.data.raw.storageKey) !== null || m.status === "generating";
}

// What "生成全部" makes of the script's rows: each prepared row's first
// frame that has no picture yet, then each clip with none, then each
// prepared row's line not yet voiced, in row order.
export function shotTasks(script: FlowNode, nodes: FlowNode[], edges: FlowEdge[]): ShotTask[] {
  const byId = new Map(nodes.map((n) => [n.id, n]));
  const frames: ShotTask[] = [];
  const clips: ShotTask[] = [];
  const voices: ShotTask[] = [];
  rowsOf(script.data.raw).forEach((row, i) => {
    const rowId = text(row.id);
    const shotNumber = typeof row.shotNumber === "number" ? row.shotNumber : i + 1;
    const image = byId.get(text(row.imageNodeId));
    const video = byId.get(text(row.videoNodeId));
    const frameToMake = image !== undefined && docNodeType(image.data.raw) === "image" && !madeOrComing(image);
    if (frameToMake) frames.push({ rowId, shotNumber, kind: "image", nodeId: image.id, line: "", after: "" });
    if (video && docNodeType(video.data.raw) === "video" && !madeOrComing(video)) {
      // A frame on its way is waited for as one being made now.
      const waits = image !== undefined && resourceIdOf(metadataOf(image.data.raw).storageKey) === null;
      clips.push({ rowId, shotNumber, kind: "video", nodeId: video.id, line: "", after: waits ? image.id : "" });
    }
    const line = text(row.dialogue);
    if (line && (image || video)) {
      const voice = voiceNodeOf(script.id, rowId, nodes, edges);
      if (!voice || !madeOrComing(voice)) voices.push({ rowId, shotNumber, kind: "audio", nodeId: voice?.id ?? "", line, after: "" });
    }
  });
  return [...frames, ...clips, ...voices];
}

export interface ShotForm {
  choice: ModelChoice;
  ask: GenerationAsk;
  refusals: string[];
  // The quote route's target for it.
  quote: JsonObject | null;
  // A clip's row length the model does not offer, and the length it is
  // made with instead; null when the model takes the row's.
  length: { from: string; to: string } | null;
}

// A node's form as it would open, filled from what it stores: its model,
// its parameters, its joined references and its prompt. `pending` is a
// first frame still to be made, counted as a picture for the checks.
export function shotForm(
  nodeId: string,
  board: Pick<BoardState, "nodes" | "edges">,
  choices: ModelChoice[],
  types: NodeTypeTable,
  pending = "",
): ShotForm | string {
  const node = board.nodes.find((n) => n.id === nodeId);
  if (!node) return "节点已删除";
  const type = docNodeType(node.data.raw);
  const module = modules[type];
  if (!module) return "节点不能生成";
  const stored = metadataOf(node.data.raw);
  const mine = choices.filter((c) => c.kind === module.kind);
  const choice = choiceOfStored(mine, text(stored.model)) ?? mine[0];
  if (!choice) return module.kind === "video" ? "没有可用的视频模型" : module.kind === "audio" ? "没有可用的声音模型" : "没有可用的图片模型";
  // A voice the node was given (its character's, or the one the
  // confirmation chose) stays offered, as the node's own form offers its
  // project's character voices.
  const voice = type === "audio" ? text(stored.audioVoice) : "";
  const options: FormOptions = voice ? { characterVoices: [{ value: voice, label: voice }] } : {};
  const start = formStart(module, choice, options, draftOrder(types, type), stored, node.data.raw);
  const references: JoinedReference[] = joinedReferences(node, board.nodes, board.edges as FlowEdge[]).map((r) =>
    r.nodeId === pending && !r.storageKey ? { ...r, storageKey: "resource:pending" } : r,
  );
  const state = { choice, values: start.values, references, raw: node.data.raw };
  const prompt = text(stored.prompt);
  const refusals = Object.values(module.refusals ? module.refusals(state) : {}).filter((t) => t !== "");
  const ask = generationAsk({ nodeId, module, choice, fields: start.fields, values: start.values, references, prompt, stored, raw: node.data.raw });
  if ((ask.parts.prompt ?? ask.prompt) === "") refusals.push("提示词为空");
  const target = module.quote ? module.quote(state, prompt) : { kind: module.kind, parameters: {} };
  const length = start.notes.seconds ? { from: String(stored.seconds ?? ""), to: String(start.values.seconds ?? "") } : null;
  return { choice, ask, refusals, quote: target ? { ...target } : null, length };
}
