// Tasks of the board's nodes: a generation into a node (the node stored
// with its operation before the request, then linked to its task), and a
// node's own tasks whose results land in new nodes beside it.
import { ApiError, errorText, newId, tasks, type JsonObject } from "../../api";
import { projectStyleOnce } from "../../drama/useProjectStyle";
import { styleRefusal } from "../../drama/projectStyle";
import { choiceStyleExecution, newOperationId, taskRequest } from "../generation";
import type { Asked } from "../generationState";
import { nodeBox, toFlow, type FlowEdge, type FlowNode } from "../graph";
import { placeNode } from "../placement";
import { rowShotMetadata } from "../storyboardJoins";
import { metadataOf } from "../types/module";
import type { BoardCore } from "./core";
import { ClashError, kClashWords, linkStored, storeBoard } from "./following";
import type { TaskActions } from "./types";

// The words a generation refused for a clash says in its form.
const kClashGenerate = "画布已有新版本，改动了你也修改过的内容：请先在上方加载最新版本，再生成";

export function taskActions(core: BoardCore): TaskActions {
  const { get, set } = core;
  const askedWith = (nodeId: string, to: Asked | "") => {
    const next = { ...get().asked };
    if (to) next[nodeId] = to;
    else delete next[nodeId];
    return next;
  };
  return {
    generate: async (ask) => {
      // The node is busy from the press: a second press, or a press on a
      // node a run holds back, sends nothing.
      if (core.inFlight.has(ask.nodeId) || get().asked[ask.nodeId]) return;
      if (!get().doc || !get().nodes.some((n) => n.id === ask.nodeId)) {
        set({ generateError: "这个节点已不在画布上", generateFor: ask.nodeId });
        return;
      }
      core.inFlight.add(ask.nodeId);
      set({ submitting: true, generateError: "", generateFor: ask.nodeId, asked: askedWith(ask.nodeId, "sending") });
      try {
        // An image of a project's canvas goes with the project's style, as
        // the page read it; a style the model cannot apply sends nothing.
        const first = get().doc;
        const projectId = typeof first?.projectId === "string" ? first.projectId : "";
        const style = ask.parts.mode === "image" ? await projectStyleOnce(projectId) : null;
        const execution = choiceStyleExecution(ask.choice, style);
        if (execution?.status === "blocked") {
          set({ generateError: styleRefusal(execution), generateFor: ask.nodeId });
          return;
        }
        // The node as it stands after the style was read.
        const target = get().nodes.find((n) => n.id === ask.nodeId);
        if (!get().doc || !target) throw new Error("这个节点已不在画布上");
        const metadata = metadataOf(target.data.raw);
        // The stored operation is sent again only while nothing says its
        // request got an answer: a node that shows a task, or one whose
        // task ended, asks for a new generation with a new operation.
        const stored =
          typeof metadata.clientOperationId === "string" && metadata.status === "generating" && !metadata.taskId
            ? metadata.clientOperationId
            : "";
        let op = core.pendingOps.get(ask.nodeId);
        if (!op) op = stored && !core.answeredOps.has(stored) ? stored : newOperationId();
        core.pendingOps.set(ask.nodeId, op);
        const operation = op;
        // A node whose prompt is sent without its template (the user wrote
        // it anew) keeps no template either.
        const templated = typeof ask.parts.metadata?.promptTemplateOperation === "string";
        const mark = (nodes: FlowNode[]) =>
          core.withNodeMetadata(nodes, ask.nodeId, (m) => {
            const next: JsonObject = { ...m, ...ask.draft, prompt: ask.prompt, clientOperationId: operation, status: "generating" };
            if (!templated) {
              delete next.promptTemplateOperation;
              delete next.promptTemplateVariables;
            }
            return next;
          });
        const title = ask.title;
        const titled = (nodes: FlowNode[]): FlowNode[] =>
          title ? nodes.map((n) => (n.id === ask.nodeId ? { ...n, data: { ...n.data, raw: { ...n.data.raw, title } } } : n)) : nodes;
        let parts = ask.parts;
        // The node is stored with its operation before the request, so a
        // reload finds the task and the result has a node to land in. A
        // result bound meanwhile is merged in first; the board it leaves
        // is the stored one, so the request is made of what it shows (a
        // first frame that landed since is sent as the clip's frame).
        await core.exclusive(() =>
          storeBoard(
            core,
            (b) => ({ ...b, nodes: titled(mark(b.nodes)) }),
            (d, editsAt) => {
              const nodes = titled(mark(get().nodes));
              const now = nodes.find((n) => n.id === ask.nodeId);
              if (!now) throw new Error("这个节点已不在画布上");
              // Every step back keeps the node as it now goes to its task
              // (a step before it was made included), so undoing the
              // user's edits never loses the task's node or its result.
              core.history.rebase((b) => ({ ...b, nodes: b.nodes.some((n) => n.id === ask.nodeId) ? titled(mark(b.nodes)) : [...b.nodes, now] }));
              if (core.edits === editsAt) core.history.markClean();
              core.change({ nodes, doc: d, conflict: "" });
              if (ask.rebuild) parts = ask.rebuild({ nodes, edges: get().edges });
            },
          ),
        );
        // A node made for a chapter's row names the row's shot, so its
        // output is filed on that shot when the task succeeds.
        const shot = rowShotMetadata(get().nodes, get().edges, ask.nodeId, parts.mode);
        if (Object.keys(shot).length) parts = { ...parts, metadata: { ...(parts.metadata ?? {}), ...shot } };
        const task = await tasks.create(
          taskRequest({ canvasId: core.id, nodeId: ask.nodeId, operationId: op, choice: ask.choice, prompt: ask.prompt, values: {}, parts, style }),
        );
        core.answeredOps.add(op);
        core.pendingOps.delete(ask.nodeId);
        core.tasks.add(task);
        // A result lands only in a node that shows its task: the link is
        // saved at once (the same answer on a replay links the same task).
        const linked = (nodes: FlowNode[]) =>
          core.withNodeMetadata(nodes, ask.nodeId, (m) => ({ ...m, taskId: task.id, status: "generating" }));
        try {
          await core.exclusive(() =>
            storeBoard(
              core,
              (b) => ({ ...b, nodes: linked(b.nodes) }),
              (d, editsAt) => {
                core.history.rebase((b) => ({ ...b, nodes: linked(b.nodes) }));
                if (core.edits === editsAt) core.history.markClean();
                core.change({ nodes: linked(get().nodes), doc: d });
              },
            ),
          );
        } catch (e) {
          if (!(e instanceof ClashError)) throw e;
          // The board's edits clash with a newer version: the link goes
          // into the stored document as it is now, so the result still
          // lands, and the newer version is offered beside the edits.
          const saved = await linkStored(core, ask.nodeId, task.id);
          if (typeof saved.revision === "number") get().noteRevision(saved.revision);
        }
      } catch (e) {
        // The refusal is said in the node's form, where the press was.
        if (e instanceof ClashError) set({ conflict: kClashWords, generateError: kClashGenerate, generateFor: ask.nodeId });
        else if (e instanceof ApiError && e.status === 409) set({ conflict: e.message, generateError: e.message, generateFor: ask.nodeId });
        else set({ generateError: errorText(e), generateFor: ask.nodeId });
      } finally {
        core.inFlight.delete(ask.nodeId);
        set({ submitting: core.inFlight.size > 0, asked: askedWith(ask.nodeId, "") });
      }
    },

    hold: (nodeIds, on) => {
      const asked = { ...get().asked };
      let changed = false;
      for (const id of nodeIds) {
        if (!id || asked[id] === "sending" || (asked[id] === "held") === on) continue;
        if (on) asked[id] = "held";
        else delete asked[id];
        changed = true;
      }
      if (changed) set({ asked });
    },

    startResultTasks: async (ask) => {
      const from = get().nodes.find((n) => n.id === ask.fromNodeId);
      if (!get().doc || !from || core.inFlight.has(ask.fromNodeId)) return;
      core.inFlight.add(ask.fromNodeId);
      try {
        // Beside the acting node, top to bottom, clear of every other node.
        const box = nodeBox(from);
        const taken = get().nodes.map(nodeBox);
        const area = { x: box.x + box.width + 40, y: box.y - 40, width: 2400, height: 6000 };
        let next = { x: area.x + 40, y: box.y };
        const now = new Date().toISOString();
        const made = ask.results.map(({ raw, size }) => {
          const { position } = placeNode(area, size, taken, next);
          taken.push({ ...position, ...size });
          next = { x: position.x, y: position.y + size.height + 24 };
          const metadata = { ...metadataOf(raw), clientOperationId: newOperationId(), status: "generating" };
          return { ...raw, id: newId(), position: { x: position.x, y: position.y }, createdAt: now, updatedAt: now, metadata };
        });
        const flow = toFlow(made, [], get().kinds);
        const joins: FlowEdge[] = made.map((n) => ({
          id: newId(),
          source: ask.fromNodeId,
          target: n.id as string,
          sourceHandle: "out",
          targetHandle: "in",
          data: { raw: {} },
        }));
        const withActor = (nodes: FlowNode[]) =>
          ask.metadata ? core.withNodeMetadata(nodes, ask.fromNodeId, () => ask.metadata ?? {}) : nodes;
        const placed = (nodes: FlowNode[]) => [...withActor(nodes), ...flow.nodes];
        await core.exclusive(() =>
          storeBoard(
            core,
            (b) => ({ ...b, nodes: placed(b.nodes), edges: [...b.edges, ...joins] }),
            (d, editsAt) => {
              // The result nodes stand in every step back, so undoing the
              // user's edits leaves them and the results they receive.
              const joined = (b: { nodes: FlowNode[]; edges: FlowEdge[] }) => {
                const ids = new Set(b.nodes.map((n) => n.id));
                const nodes = [...withActor(b.nodes), ...flow.nodes.filter((n) => !ids.has(n.id))];
                const edgeIds = new Set(b.edges.map((e) => e.id));
                const edges = [...b.edges, ...joins.filter((e) => !edgeIds.has(e.id) && (ids.has(e.source) || e.source === ask.fromNodeId))];
                return { nodes, edges };
              };
              core.history.rebase((b) => ({ ...b, ...joined(b) }));
              if (core.edits === editsAt) core.history.markClean();
              core.change({ ...joined(get()), doc: d, conflict: "" });
            },
          ),
        );
        const linked = new Map<string, string>();
        let refusal: unknown = null;
        for (const [i, n] of made.entries()) {
          const op = String(metadataOf(n).clientOperationId);
          try {
            const task = await ask.create(n.id as string, op, i);
            core.answeredOps.add(op);
            core.tasks.add(task);
            linked.set(n.id as string, task.id);
          } catch (e) {
            refusal = e;
            break;
          }
        }
        if (linked.size > 0) {
          const link = (list: FlowNode[]) =>
            list.map((n) => {
              const taskId = linked.get(n.id);
              return taskId ? { ...n, data: { raw: { ...n.data.raw, metadata: { ...metadataOf(n.data.raw), taskId, status: "generating" } } } } : n;
            });
          try {
            await core.exclusive(() =>
              storeBoard(
                core,
                (b) => ({ ...b, nodes: link(b.nodes) }),
                (d, editsAt) => {
                  core.history.rebase((b) => ({ ...b, nodes: link(b.nodes) }));
                  if (core.edits === editsAt) core.history.markClean();
                  core.change({ nodes: link(get().nodes), doc: d });
                },
              ),
            );
          } catch (e) {
            if (!(e instanceof ClashError)) throw e;
            // The board's edits clash with a newer version: each link goes
            // into the stored document as it is now, so every result lands.
            for (const [nodeId, taskId] of linked) {
              const saved = await linkStored(core, nodeId, taskId);
              if (typeof saved.revision === "number") get().noteRevision(saved.revision);
            }
          }
        }
        // The nodes whose request was refused are taken away again, and
        // the board without them stored.
        const unsent = made.filter((n) => !linked.has(n.id as string)).map((n) => n.id as string);
        if (unsent.length > 0 && refusal) {
          const gone = new Set(unsent);
          const without = (b: { nodes: FlowNode[]; edges: FlowEdge[] }) => ({
            nodes: b.nodes.filter((n) => !gone.has(n.id)),
            edges: b.edges.filter((e) => !gone.has(e.target)),
          });
          await core.exclusive(() =>
            storeBoard(
              core,
              (b) => ({ ...b, ...without(b) }),
              (d, editsAt) => {
                core.history.rebase((b) => ({ ...b, ...without(b) }));
                if (core.edits === editsAt) core.history.markClean();
                core.change({ ...without(get()), doc: d });
              },
            ),
          );
        }
        if (refusal) throw refusal;
      } finally {
        core.inFlight.delete(ask.fromNodeId);
      }
    },
  };
}
